// Runs a fuzz target once on each input named on the command line (files,
// or directories read recursively in name order), in builds without
// libFuzzer: the seed corpora and findings become ordinary tests.
//
//   TARGET_fuzz PATH...
//
// A broken property aborts; before the process dies, the input at fault is
// named on standard error. Exits 0 when every input passed.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present only in a sanitized build: called when a sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The line naming the input that runs, ready to be written from a signal
// handler or a sanitizer's death callback.
char failureLine[4096];

void nameFailure() {
  const ssize_t ignored = ::write(STDERR_FILENO, failureLine, std::strlen(failureLine));
  (void)ignored;
}

void onFatalSignal(int sig) {
  nameFailure();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watchForFailures() {
  if (__sanitizer_set_death_callback) {
    // The sanitizer reports faults itself and then calls back; a handler of
    // ours for SIGSEGV would take its place.
    __sanitizer_set_death_callback(nameFailure);
    ::signal(SIGABRT, onFatalSignal);
    return;
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onFatalSignal);
}

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) found.push_back(it->path());
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), ec.message().c_str());
      return false;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
  }
  if (fs::is_regular_file(path, ec)) {
    inputs.push_back(path);
    return true;
  }
  std::fprintf(stderr, "no such input: %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i)
    if (!collect(argv[i], inputs)) return 2;

  watchForFailures();
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 2;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::snprintf(failureLine, sizeof failureLine, "FAILED on input %s\n", input.c_str());
    // An allocation of the input's exact size, as libFuzzer makes, so that
    // the sanitizers catch a read past its end.
    auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  failureLine[0] = '\0';
  std::printf("%zu input(s) passed\n", inputs.size());
  return 0;
}
