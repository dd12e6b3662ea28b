#pragma once
// Errors as values: an operation that can fail returns its value together
// with an optional error text ("getGatexFwVersion: httpErr ...").

#include <optional>
#include <string>
#include <utility>

namespace frame {

template <class T>
struct Result {
  T value{};
  std::optional<std::string> error;

  bool Ok() const { return !error.has_value(); }

  static Result Success(T v) { return Result{std::move(v), std::nullopt}; }
  static Result Failure(std::string e, T v = T{}) { return Result{std::move(v), std::move(e)}; }
};

// For operations that return nothing but may fail.
using Error = std::optional<std::string>;

}  // namespace frame
