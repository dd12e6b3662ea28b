#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace routersim {

struct SplitTarget {
  std::string_view path;
  std::string_view query;  // without the "?"
};

SplitTarget Split(std::string_view target);

// The raw value of the first query parameter of that name.
std::optional<std::string_view> QueryParam(std::string_view query, std::string_view name);

// The path below "/<device>/api/", such as "v1/firmware", for any device
// segment, since the router answers whatever segment its callers put there.
std::optional<std::string_view> ApiPath(std::string_view path);

}  // namespace routersim
