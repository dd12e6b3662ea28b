#pragma once
// The three renderings of a log entry: the key=value line and the coloured
// line for standard error, and the JSON line for the log file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/logger.h"

namespace frame {

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string msg;
  Fields fields;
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

}  // namespace frame
