#pragma once
// The three renderings of a log entry: the key=value line and the coloured
// line for standard error, and the JSON line for the log file.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "frame/log/logger.h"

namespace frame {

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string msg;
  Fields fields;
};

// An entry by reference: what the logger formats without copying it.
struct EntryRef {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view msg;
  const Fields& fields;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// time=... level=... msg=... then the fields by name; ends in a line end.
std::string FormatText(const Entry& entry);

// Coloured line for a terminal; secondsSinceStart is printed as [0000].
std::string FormatTerminal(const Entry& entry, std::int64_t secondsSinceStart);

// One JSON object with the fields plus time, msg and level, keys in byte order;
// ends in a line end.
std::string FormatJson(const Entry& entry);

// The same renderings appended to out, so that a buffer kept from entry to
// entry makes them allocate nothing. `local` is entry.time in the local zone
// (LocalTime), worked out once for all the lines of an entry.
std::tm LocalTime(std::chrono::system_clock::time_point t);
void AppendText(std::string& out, const EntryRef& entry, const std::tm& local);
void AppendTerminal(std::string& out, const EntryRef& entry, std::int64_t secondsSinceStart);
void AppendJson(std::string& out, const EntryRef& entry, const std::tm& local);

}  // namespace frame
