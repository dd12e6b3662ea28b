#pragma once
// The process-wide levelled logger: a key=value (or coloured) line on standard
// error and a JSON line in the day's log file for every entry.

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "frame/core/result.h"

namespace frame {

// The longest value a log line shows whole. Peers can make values of any
// size (a form body, a header, a backend body, a WebSocket message); a longer
// one is cut here and followed by its full length.
inline constexpr std::size_t MAX_LOGGED_VALUE_BYTES = 64 << 10;

// The value itself, or its first MAX_LOGGED_VALUE_BYTES (never splitting a
// UTF-8 sequence) followed by "…(10000300 bytes)". The logger applies it to
// every message piece and field; outputs that bypass the logger call it for
// each value they write.
std::string CutLogValue(std::string_view value);

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// A field value: text, integer, duration or error text (written as its text).
struct ErrorValue {
  std::string text;
};
using FieldValue = std::variant<std::string, std::int64_t, std::chrono::nanoseconds, ErrorValue>;
using Fields = std::map<std::string, FieldValue>;  // byte order of names

class RotatingFileWriter;

struct LoggerOptions {
  // Threshold; see ParseLevel for how LOG_LEVEL maps onto it.
  Level threshold = Level::Info;
  // Where the text lines go (standard error in the process).
  std::function<bool(std::string_view)> textSink;
  bool textSinkIsTerminal = false;
  // Directory and link name of the log files; empty directory disables files.
  std::string logDir;
  std::string linkName;
  // Bound on the log files together, in bytes; 0 means none.
  std::uint64_t logMaxBytes = 0;
  // The write(2) call for the log files (tests stand in a failing disk).
  std::function<ssize_t(int, const void*, std::size_t)> fileWriteCall;
  // Clock used for entries and file periods (tests inject their own).
  std::function<std::chrono::system_clock::time_point()> clock;
  // Where rotation and hook failures go (standard error in the process).
  std::function<void(std::string_view)> errorSink;
  // Where the log files' clean-up runs; see RotatingFileOptions::runAside.
  std::function<Error(std::function<void()>)> runAside;
  // Writes on a thread of the logger's own, so that logging threads only
  // format and queue (the process); else the logging thread writes itself.
  bool writeInBackground = false;
  // How long the background writer lets entries gather after it wakes, so
  // that a burst costs one wake-up and one write per sink instead of one per
  // entry. Entries reach the sinks that much later; zero writes at once.
  std::chrono::microseconds writeLinger{0};
};

// LOG_LEVEL rule: unset -> info; a known name (any case) -> that level;
// anything else, an empty value included -> debug.
Level ParseLevel(const char* envValue);

// The log files' bound in bytes from a count of MB (2^20 bytes) in the
// environment variable name, whose value is envValue: unset -> defaultMb; a
// positive whole number -> that; anything else is refused with one line to
// complain, and defaultMb applies.
std::uint64_t ParseLogMaxBytes(std::string_view name, const char* envValue, std::uint64_t defaultMb,
                               const std::function<void(std::string_view)>& complain);

class Logger {
 public:
  explicit Logger(LoggerOptions options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(threshold_); }

  // Returns once every entry logged before the call has been written.
  void Flush();

  template <class... P>
  void Log(Level level, const P&... pieces) {
    if (!Enabled(level)) return;
    Scratch scratch;
    AppendPieces(scratch.Get().msg, pieces...);
    Write(level, NoFields(), scratch);
  }
  template <class... P>
  void LogFields(Level level, const Fields& fields, const P&... pieces) {
    if (!Enabled(level)) return;
    Scratch scratch;
    AppendPieces(scratch.Get().msg, pieces...);
    Write(level, fields, scratch);
  }
  template <class... P>
  void Error(const P&... p) {
    Log(Level::Error, p...);
  }
  template <class... P>
  void Warning(const P&... p) {
    Log(Level::Warning, p...);
  }
  template <class... P>
  void Info(const P&... p) {
    Log(Level::Info, p...);
  }
  template <class... P>
  void Debug(const P&... p) {
    Log(Level::Debug, p...);
  }
  template <class... P>
  void Trace(const P&... p) {
    Log(Level::Trace, p...);
  }

  // The message of pieces: a space goes only between two neighbouring pieces
  // that are both not texts.
  template <class... P>
  static std::string Compose(const P&... pieces) {
    std::string out;
    AppendPieces(out, pieces...);
    return out;
  }

 private:
  // The calling thread's buffers for one entry (message, file line, text
  // line), kept from entry to entry so that logging allocates nothing once
  // they have grown. An entry logged while the thread's buffers are in use
  // (by a sink that logs) gets buffers of its own.
  class Scratch {
   public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    struct Buffers {
      std::string msg, file, text;
      bool inUse = false;
    };
    Buffers& Get() { return *buffers_; }

   private:
    static Buffers& threadBuffers();
    Buffers* buffers_;
    bool owned_;
  };

  static const Fields& NoFields();

  template <class... P>
  static void AppendPieces(std::string& out, const P&... pieces) {
    [[maybe_unused]] bool lastText = true;
    (appendPiece(out, lastText, pieces), ...);
  }

  // Each piece is cut on its own, so a long value never costs a whole copy
  // and the length shown is that of the value.
  template <class T>
  static void appendPiece(std::string& out, bool& lastText, const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      appendCut(out, std::string_view(v));
      lastText = true;
      return;
    } else {
      if (!lastText) out.push_back(' ');
      lastText = false;
      if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
      } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                           !std::is_same_v<T, unsigned char> && !std::is_same_v<T, char8_t> &&
                           !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                           !std::is_same_v<T, wchar_t>) {
        appendInteger(out, static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
      } else if constexpr (std::is_same_v<T, ErrorValue>) {
        appendCut(out, v.text);
      } else {
        std::ostringstream os;
        os << v;
        appendCut(out, os.str());
      }
    }
  }
  static void appendCut(std::string& out, std::string_view value);
  static void appendInteger(std::string& out, long long v);
  static void appendInteger(std::string& out, unsigned long long v);

  // Writes one entry: the message is composed of cut pieces, the fields'
  // texts are cut here.
  void Write(Level level, const Fields& fields, Scratch& scratch);

  // Lines formatted and waiting for a write, in entry order per sink.
  struct Batch {
    std::string file;
    std::string text;
    bool Empty() const { return file.empty() && text.empty(); }
  };
  void submit(std::string_view fileLine, std::string_view textLine);
  void writeBatch(const Batch& batch);
  void writeInBackground();

  Level threshold_;
  LoggerOptions options_;
  std::unique_ptr<RotatingFileWriter> file_;
  // Group commit: the thread that finds no write under way writes what is
  // pending, and goes on writing what others add meanwhile; the others only
  // append. Under load, entries of many requests share one write per sink.
  // With a background writer, that thread is the only one that writes.
  std::mutex mu_;
  std::condition_variable drained_;
  std::condition_variable ready_;  // the background writer waits here
  Batch pending_;
  bool writing_ = false;
  bool stopping_ = false;
  // The background writer waits for entries: the next entry wakes it.
  bool writerAsleep_ = false;
  std::thread writer_;
  std::chrono::steady_clock::time_point start_;
};

// The process logger. InitLogger is called once at start-up, before any other
// task exists; GetLogger returns that logger (or a stderr-only one when the
// process never initialised it, as in unit tests).
void InitLogger(LoggerOptions options);
Logger& GetLogger();

}  // namespace frame
