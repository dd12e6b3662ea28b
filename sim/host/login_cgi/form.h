#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loginsim {

/// One decoded key/value pair of a URL-encoded form.
using FormField = std::pair<std::string, std::string>;

/// A URL-encoded form in the order the caller sent it; duplicates kept.
class Form {
 public:
  /// Decodes "k=v&k2=v2" ("+" as space, %XX escapes). Malformed escapes
  /// are kept literally so that a sloppy caller still shows up in records.
  static Form Parse(std::string_view body);

  const std::vector<FormField>& Fields() const { return fields_; }

  /// Value of the last field named key, or empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;

 private:
  std::vector<FormField> fields_;
};

/// Decodes one query component: "+" to space, %XX to the byte.
std::string DecodeComponent(std::string_view text);

}  // namespace loginsim
