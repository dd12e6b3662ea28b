#pragma once
// Text form of a duration as the logs write it: 0s, 850ns, 850µs, 1.234567ms,
// 2.5s, 1m5s, 1h2m3.5s.

#include <chrono>
#include <string>

namespace frame {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace frame
