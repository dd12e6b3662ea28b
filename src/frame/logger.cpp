#include "frame/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "frame/log_format.h"
#include "frame/rotating_file_writer.h"
#include "frame/text.h"

namespace frame {
namespace {

bool writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string CutLogValue(std::string_view value) {
  if (value.size() <= MAX_LOGGED_VALUE_BYTES) return std::string(value);
  std::size_t cut = MAX_LOGGED_VALUE_BYTES;
  // Back off to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(value.substr(0, cut));
  out += "\u2026(";
  out += std::to_string(value.size());
  out += " bytes)";
  return out;
}

Level ParseLevel(const char* envValue) {
  if (envValue == nullptr) return Level::Info;
  std::string name = ToLower(envValue);
  if (name == "warn") return Level::Warning;
  for (int i = static_cast<int>(Level::Panic); i <= static_cast<int>(Level::Trace); ++i) {
    if (name == LevelName(static_cast<Level>(i))) return static_cast<Level>(i);
  }
  return Level::Debug;
}

std::string Logger::Join(const Piece* pieces, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !pieces[i - 1].isText && !pieces[i].isText) out.push_back(' ');
    out += pieces[i].text;
  }
  return out;
}

Logger::Logger(LoggerOptions options)
    : threshold_(options.threshold), options_(std::move(options)), start_(std::chrono::steady_clock::now()) {
  if (!options_.textSink) options_.textSink = writeStderr;
  if (!options_.errorSink) options_.errorSink = [](std::string_view s) { writeStderr(s); };
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.logDir.empty()) {
    // A failure here is not fatal: the file writer retries for every new file.
    (void)CreateDirectories(options_.logDir);
    file_ = std::make_unique<RotatingFileWriter>(
        options_.logDir + "/" + options_.linkName, RotatingFileWriter::DEFAULT_MAX_AGE,
        RotatingFileWriter::DEFAULT_PERIOD, options_.clock, options_.errorSink);
  }
  if (options_.writeInBackground) {
    try {
      writer_ = std::thread([this] { writeInBackground(); });
    } catch (const std::system_error&) {
      // Without the thread, logging threads write themselves.
    }
  }
}

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  writer_.join();
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return pending_.Empty() && !writing_; });
}

namespace {

// Takes everything pending into batch and writes it with the lock released;
// entries held at the pending bound may go on meanwhile.
template <class Batch, class Write>
void takeAndWrite(std::unique_lock<std::mutex>& lock, Batch& batch, Batch& pending, std::condition_variable& drained,
                  Write&& write) {
  std::swap(batch, pending);
  drained.notify_all();
  lock.unlock();
  write(batch);
  batch.file.clear();
  batch.text.clear();
  lock.lock();
}

}  // namespace

// Pending lines beyond which an entry waits for the write under way, so
// that a stalled disk holds up logging threads instead of filling memory.
constexpr std::size_t MAX_PENDING_LOG_BYTES = 4 << 20;

void Logger::Write(Level level, const Fields& fields, std::string message) {
  if (!Enabled(level)) return;
  Entry entry{options_.clock(), level, std::move(message), {}};
  for (const auto& [name, value] : fields) {
    FieldValue& kept = entry.fields[name];
    if (const auto* text = std::get_if<std::string>(&value))
      kept = CutLogValue(*text);
    else if (const auto* err = std::get_if<ErrorValue>(&value))
      kept = ErrorValue{CutLogValue(err->text)};
    else
      kept = value;
  }

  // Formatting needs no lock.
  std::string fileLine;
  // Trace entries never reach the file.
  if (file_ && static_cast<int>(level) <= static_cast<int>(Level::Debug)) {
    try {
      fileLine = FormatJson(entry);
    } catch (const std::exception& e) {
      options_.errorSink(std::string("Failed to fire hook: ") + e.what() + "\n");
    }
  }
  std::string textLine;
  try {
    if (options_.textSinkIsTerminal) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
      textLine = FormatTerminal(entry, elapsed.count());
    } else {
      textLine = FormatText(entry);
    }
  } catch (const std::exception& e) {
    options_.errorSink(std::string("Failed to obtain reader, ") + e.what() + "\n");
  }
  submit(fileLine, textLine);
}

void Logger::submit(std::string_view fileLine, std::string_view textLine) {
  if (fileLine.empty() && textLine.empty()) return;
  std::unique_lock lock(mu_);
  const bool background = writer_.joinable();
  drained_.wait(lock, [&] {
    return (!background && !writing_) || pending_.file.size() + pending_.text.size() < MAX_PENDING_LOG_BYTES;
  });
  const bool wasEmpty = pending_.Empty();
  pending_.file += fileLine;
  pending_.text += textLine;
  if (background) {
    // Only a sleeping writer needs the (costly) wake-up; an awake one takes
    // these along with its next batch.
    if (wasEmpty && writerAsleep_) {
      writerAsleep_ = false;
      ready_.notify_one();
    }
    return;
  }
  if (writing_) return;  // the writing thread takes these along
  writing_ = true;
  Batch batch;
  while (!pending_.Empty()) takeAndWrite(lock, batch, pending_, drained_, [&](const Batch& b) { writeBatch(b); });
  writing_ = false;
  drained_.notify_all();
}

void Logger::writeInBackground() {
  std::unique_lock lock(mu_);
  Batch batch;
  for (;;) {
    if (!stopping_ && pending_.Empty()) {
      writerAsleep_ = true;
      ready_.wait(lock, [&] { return stopping_ || !pending_.Empty(); });
      writerAsleep_ = false;
    }
    if (pending_.Empty()) return;  // stopping, and everything written
    if (options_.writeLinger.count() > 0 && !stopping_) {
      lock.unlock();
      std::this_thread::sleep_for(options_.writeLinger);
      lock.lock();
    }
    writing_ = true;
    takeAndWrite(lock, batch, pending_, drained_, [&](const Batch& b) { writeBatch(b); });
    writing_ = false;
    drained_.notify_all();
  }
}

void Logger::writeBatch(const Batch& batch) {
  if (!batch.file.empty()) {
    frame::Error err;
    try {
      err = file_->Write(batch.file);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (err) options_.errorSink("Failed to fire hook: " + *err + "\n");
  }
  if (batch.text.empty()) return;
  errno = 0;
  if (!options_.textSink(batch.text)) {
    int err = errno;
    options_.errorSink(std::string("Failed to write to log, ") + (err != 0 ? std::strerror(err) : "write failed") +
                       "\n");
  }
}

namespace {

// The process logger. InitLogger runs before any other task exists; the lock
// only guards the lazy fallback that unit tests may reach from several threads.
struct ProcessLogger {
  std::mutex mu;
  std::vector<std::unique_ptr<Logger>> owned;  // earlier ones stay alive for holders of references
  std::atomic<Logger*> current{nullptr};
};

ProcessLogger& processLogger() {
  static ProcessLogger p;
  return p;
}

}  // namespace

void InitLogger(LoggerOptions options) {
  auto& p = processLogger();
  std::lock_guard lock(p.mu);
  p.owned.push_back(std::make_unique<Logger>(std::move(options)));
  p.current.store(p.owned.back().get());
}

Logger& GetLogger() {
  auto& p = processLogger();
  if (Logger* l = p.current.load()) return *l;
  std::lock_guard lock(p.mu);
  if (Logger* l = p.current.load()) return *l;
  LoggerOptions options;
  options.threshold = Level::Info;
  options.textSinkIsTerminal = ::isatty(STDERR_FILENO) == 1;
  p.owned.push_back(std::make_unique<Logger>(std::move(options)));
  p.current.store(p.owned.back().get());
  return *p.current.load();
}

}  // namespace frame
