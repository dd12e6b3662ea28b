#pragma once
// Log output kept in memory for tests: what sinks were handed (access log,
// fault recovery, debug lines) and a logger whose text lines are kept. Safe
// to read while other threads write.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/log/logger.h"

namespace testsupport {

// Everything written to Sink() (or Append), in the order written.
class CapturedLines {
 public:
  CapturedLines() = default;
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // For outputs that take whole lines and report nothing back.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view s) { Append(s); };
  }
  void Append(std::string_view s) {
    std::lock_guard lock(mutex_);
    text_.append(s);
  }

  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The text cut at line breaks: one sink write may carry several lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string text = Text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The value of key in a key=value text line, unquoted and unescaped; empty
// when the line has no such key.
inline std::string FieldOf(std::string_view line, std::string_view key) {
  const std::string keyEq = std::string(key) + "=";
  std::size_t at = line.substr(0, keyEq.size()) == keyEq ? 0 : line.find(" " + keyEq);
  if (at == std::string_view::npos) return {};
  at += at == 0 ? keyEq.size() : keyEq.size() + 1;
  if (at >= line.size() || line[at] != '"') {
    const std::size_t end = line.find_first_of(" \n", at);
    return std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  }
  std::string value;
  for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      value += line[i];
      continue;
    }
    switch (const char c = line[++i]) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      default: value += c;
    }
  }
  return value;
}

// The JSON lines of every log file in dir (the link to the current one is
// skipped, so no line shows twice).
inline std::vector<std::string> LogFileLines(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

// A logger whose text lines are kept here; its failure reports too.
class CapturedLog : public CapturedLines {
 public:
  explicit CapturedLog(frame::Level threshold = frame::Level::Debug) : CapturedLog(at(threshold)) {}
  // The options as given, with the text lines (and the failure reports,
  // unless a sink for them is given) kept here.
  explicit CapturedLog(frame::LoggerOptions options) : logger_(capturing(std::move(options))) {}

  frame::Logger& Logger() { return logger_; }

  // Every entry as "<level>: <message>".
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) out.push_back(FieldOf(line, "level") + ": " + FieldOf(line, "msg"));
    return out;
  }
  std::size_t Count(const std::string& entry) const {
    std::size_t n = 0;
    for (const auto& e : Entries()) n += e == entry;
    return n;
  }
  // Waits (generously, for slow machines) until entry has been logged `times` times.
  bool WaitFor(const std::string& entry, std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(entry) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // What the logger reported about its own failures (files, hooks).
  std::vector<std::string> Errors() const {
    std::lock_guard lock(errorsMutex_);
    return errors_;
  }

 private:
  static frame::LoggerOptions at(frame::Level threshold) {
    frame::LoggerOptions o;
    o.threshold = threshold;
    return o;  // no log directory: no files
  }
  frame::LoggerOptions capturing(frame::LoggerOptions o) {
    o.textSink = [this](std::string_view s) {
      Append(s);
      return true;
    };
    if (!o.errorSink) {
      o.errorSink = [this](std::string_view s) {
        std::lock_guard lock(errorsMutex_);
        errors_.emplace_back(s);
      };
    }
    return o;
  }

  mutable std::mutex errorsMutex_;
  std::vector<std::string> errors_;
  // Last: the logger writes its pending lines into the members above when
  // it goes.
  frame::Logger logger_;
};

}  // namespace testsupport
