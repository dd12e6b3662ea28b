/*
 * Formats log entries on the calling thread and hands them to the sinks in batches. Write cuts
 * long field values, renders the file and text lines into the thread's Scratch buffers and passes
 * them to submit, which appends both to pending_ under mu_. From there a logging thread that finds
 * writing_ false, or the background thread if there is one, swaps pending_ out and runs writeBatch
 * with the lock released. Flush and threads held at the size bound wait on drained_, the
 * background thread on ready_. InitLogger and GetLogger keep the process-wide instance.
 */
#include "frame/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "frame/core/text.h"
#include "frame/log/log_format.h"
#include "frame/log/rotating_file_writer.h"

namespace frame {
namespace {

// Goes on after a short write or a signal until all of s is out. On false, errno is still that of
// the failed write, which writeBatch puts into its message.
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
  // The value is longer than the limit here, so value[cut], the first byte dropped, exists. If a
  // three-byte character starts at 65535, value[65536] is a continuation byte, and one step back
  // leaves the whole character out.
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
  // LevelName spells this level "warning", so the loop below would miss the short form.
  if (name == "warn") return Level::Warning;
  for (int i = static_cast<int>(Level::Panic); i <= static_cast<int>(Level::Trace); ++i) {
    if (name == LevelName(static_cast<Level>(i))) return static_cast<Level>(i);
  }
  return Level::Debug;
}

std::uint64_t ParseLogMaxBytes(std::string_view name, const char* envValue, std::uint64_t defaultMb,
                               const std::function<void(std::string_view)>& complain) {
  constexpr int MB_SHIFT = 20;
  if (envValue == nullptr) return defaultMb << MB_SHIFT;
  std::string_view text = envValue;
  std::uint64_t mb = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  // The test on end refuses trailing text such as "12MB", and the upper bound of 2^44 - 1 keeps
  // the shift from losing high bits. "5" gives 5242880. The default is shifted without such a
  // test, so callers must keep it below 2^44.
  if (!text.empty() && text[0] != '-' && text[0] != '+' && ec == std::errc() && end == text.data() + text.size() &&
      mb > 0 && mb <= (UINT64_MAX >> MB_SHIFT))
    return mb << MB_SHIFT;
  complain(std::string(name) + "=\"" + std::string(text.substr(0, 64)) + "\" is not a positive whole number of MB; " +
           "the log files are kept within " + std::to_string(defaultMb) + " MB\n");
  return defaultMb << MB_SHIFT;
}

void Logger::appendCut(std::string& out, std::string_view value) {
  if (value.size() <= MAX_LOGGED_VALUE_BYTES)
    out += value;
  else
    out += CutLogValue(value);
}

void Logger::appendInteger(std::string& out, long long v) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its result needs no check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void Logger::appendInteger(std::string& out, unsigned long long v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// One static object, because EntryRef keeps a reference to the fields and a temporary would not
// do.
const Fields& Logger::NoFields() {
  static const Fields none;
  return none;
}

Logger::Scratch::Buffers& Logger::Scratch::threadBuffers() {
  thread_local Buffers buffers;
  return buffers;
}

// The initialisers depend on buffers_ being declared before owned_: owned_ reads inUse through it.
// Clearing keeps the capacity, which is what saves the allocations.
Logger::Scratch::Scratch() : buffers_(&threadBuffers()), owned_(buffers_->inUse) {
  if (owned_) buffers_ = new Buffers;
  buffers_->inUse = true;
  buffers_->msg.clear();
  buffers_->file.clear();
  buffers_->text.clear();
}

Logger::Scratch::~Scratch() {
  if (owned_) {
    // The thread's own buffers, and their inUse mark, still belong to the outer entry and are left
    // alone.
    delete buffers_;
    return;
  }
  buffers_->inUse = false;
  // A huge entry's buffers are not kept for the thread's lifetime.
  constexpr std::size_t KEEP = 256 << 10;
  // Swapping with an empty string releases the memory; clear() would keep it.
  for (std::string* b : {&buffers_->msg, &buffers_->file, &buffers_->text})
    if (b->capacity() > KEEP) std::string().swap(*b);
}

Logger::Logger(LoggerOptions options)
    : threshold_(options.threshold), options_(std::move(options)), start_(std::chrono::steady_clock::now()) {
  if (!options_.textSink) options_.textSink = writeStderr;
  if (!options_.errorSink) options_.errorSink = [](std::string_view s) { writeStderr(s); };
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.logDir.empty()) {
    // A failure here is not fatal: the file writer retries for every new file.
    (void)CreateDirectories(options_.logDir);
    RotatingFileOptions files;
    files.linkPath = options_.logDir + "/" + options_.linkName;
    files.maxTotalBytes = options_.logMaxBytes;
    files.clock = options_.clock;
    files.errorSink = options_.errorSink;
    files.writeCall = options_.fileWriteCall;
    files.runAside = options_.runAside;
    file_ = std::make_unique<RotatingFileWriter>(std::move(files));
  }
  // Started last, since the thread uses options_ and file_ at once. If it cannot start, writer_
  // stays unjoinable, and that is how submit knows to write by itself.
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
    // Set under the lock so that the writer cannot test stopping_, miss the change and then sleep
    // through the notification. The join returns after the writer has emptied pending_.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  writer_.join();
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  // Both conditions are needed, as a batch being written has already left pending_. A sink must
  // not call this: writing_ stays true until the sink returns.
  drained_.wait(lock, [&] { return pending_.Empty() && !writing_; });
}

namespace {

// Takes everything pending into batch and writes it with the lock released;
// entries held at the pending bound may go on meanwhile.
template <class Batch, class Write>
void takeAndWrite(std::unique_lock<std::mutex>& lock, Batch& batch, Batch& pending, std::condition_variable& drained,
                  Write&& write) {
  // The batch comes in empty, so pending gets empty strings that keep their capacity. Threads held
  // at the bound can go on from here, before the slow write begins.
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

namespace {

bool needsCut(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size() > MAX_LOGGED_VALUE_BYTES;
  if (const auto* err = std::get_if<ErrorValue>(&value)) return err->text.size() > MAX_LOGGED_VALUE_BYTES;
  return false;
}

}  // namespace

void Logger::Write(Level level, const Fields& fields, Scratch& scratch) {
  if (!Enabled(level)) return;
  auto& buffers = scratch.Get();
  // Fields are formatted where they are, unless one of them must be cut.
  std::optional<Fields> cut;
  // One long value is enough to copy the whole map, because an entry refers to a single Fields
  // object. In the usual case nothing is copied.
  for (const auto& [name, value] : fields) {
    if (!needsCut(value)) continue;
    cut.emplace();
    for (const auto& [n, v] : fields) {
      FieldValue& kept = (*cut)[n];
      if (const auto* text = std::get_if<std::string>(&v))
        kept = CutLogValue(*text);
      else if (const auto* err = std::get_if<ErrorValue>(&v))
        kept = ErrorValue{CutLogValue(err->text)};
      else
        kept = v;
    }
    break;
  }
  const auto now = options_.clock();
  // Both arms of the conditional are lvalues, so the entry binds to the map itself; cut must
  // outlive the formatting below.
  const EntryRef entry{now, level, buffers.msg, cut ? *cut : fields};
  // Worked out on first use and shared by both lines; a trace entry on a terminal needs no local
  // time at all.
  std::optional<std::tm> local;
  auto localTime = [&]() -> const std::tm& {
    if (!local) local = LocalTime(now);
    return *local;
  };

  // Formatting needs no lock.
  // Trace entries never reach the file.
  if (file_ && static_cast<int>(level) <= static_cast<int>(Level::Debug)) {
    try {
      AppendJson(buffers.file, entry, localTime());
    } catch (const std::exception& e) {
      // Drops a half-built line so that it cannot join the batch; the text line is still made and
      // submitted.
      buffers.file.clear();
      options_.errorSink(std::string("Failed to fire hook: ") + e.what() + "\n");
    }
  }
  try {
    if (options_.textSinkIsTerminal) {
      // The steady clock keeps the elapsed seconds right when the wall clock is set.
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
      AppendTerminal(buffers.text, entry, elapsed.count());
    } else {
      AppendText(buffers.text, entry, localTime());
    }
  } catch (const std::exception& e) {
    buffers.text.clear();
    options_.errorSink(std::string("Failed to obtain reader, ") + e.what() + "\n");
  }
  submit(buffers.file, buffers.text);
}

void Logger::submit(std::string_view fileLine, std::string_view textLine) {
  if (fileLine.empty() && textLine.empty()) return;
  std::unique_lock lock(mu_);
  const bool background = writer_.joinable();
  // Without a background writer, a thread that finds no write under way passes even at the bound,
  // because it will do the draining itself. The size is tested before appending, so pending_ may
  // exceed the bound by one entry.
  drained_.wait(lock, [&] {
    return (!background && !writing_) || pending_.file.size() + pending_.text.size() < MAX_PENDING_LOG_BYTES;
  });
  // Must be read before the appends. If lines were already waiting, the entry that put them there
  // has dealt with the wake-up.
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
  // Stays true while the lock is released for writing, so other threads, and a sink that logs,
  // append and return instead of starting a second write. The loop picks up their lines.
  writing_ = true;
  Batch batch;
  while (!pending_.Empty()) takeAndWrite(lock, batch, pending_, drained_, [&](const Batch& b) { writeBatch(b); });
  writing_ = false;
  // takeAndWrite notified while writing_ was still true, so Flush needs this second notice.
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
    // The lock is released so that entries can gather meanwhile. Shutdown skips the delay, and
    // pending_ cannot become empty here since no other thread takes from it.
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

// Runs without the lock; writing_ ensures one call at a time, which keeps batches in order. A
// failed file write does not hold back the text lines.
void Logger::writeBatch(const Batch& batch) {
  if (!batch.file.empty()) {
    Result<std::size_t> written;
    try {
      written = file_->Write(batch.file);
    } catch (const std::exception& e) {
      written = Result<std::size_t>::Failure(e.what());
    }
    if (!written.Ok()) {
      // One line for every entry that missed the file, however many shared
      // the write.
      std::string_view missed = std::string_view(batch.file).substr(std::min(written.value, batch.file.size()));
      std::string line = "Failed to fire hook: " + *written.error + "\n";
      std::string lines;
      for (auto n = std::count(missed.begin(), missed.end(), '\n'); n > 0; --n) lines += line;
      options_.errorSink(lines);
    }
  }
  if (batch.text.empty()) return;
  // Cleared so that an old error is not blamed on a sink that fails without setting errno.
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
  // Read without the lock by GetLogger, and stored only after owned holds the logger.
  std::atomic<Logger*> current{nullptr};
};

ProcessLogger& processLogger() {
  // Built on first use and destroyed at exit, when the loggers' destructors finish any background
  // writing.
  static ProcessLogger p;
  return p;
}

}  // namespace

void InitLogger(LoggerOptions options) {
  auto& p = processLogger();
  std::lock_guard lock(p.mu);
  // A repeated call replaces the current logger, while references to the earlier one stay valid.
  p.owned.push_back(std::make_unique<Logger>(std::move(options)));
  p.current.store(p.owned.back().get());
}

Logger& GetLogger() {
  auto& p = processLogger();
  if (Logger* l = p.current.load()) return *l;
  std::lock_guard lock(p.mu);
  // Another thread may have made the logger while this one waited for the lock; without this
  // second look there would be two.
  if (Logger* l = p.current.load()) return *l;
  LoggerOptions options;
  options.threshold = Level::Info;
  options.textSinkIsTerminal = ::isatty(STDERR_FILENO) == 1;
  p.owned.push_back(std::make_unique<Logger>(std::move(options)));
  p.current.store(p.owned.back().get());
  return *p.current.load();
}

}  // namespace frame
