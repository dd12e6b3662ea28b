#pragma once
// URL text helpers: query escaping, path decoding and forms.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frame {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Escapes a query component: unreserved characters stay, a space becomes
// "+", everything else %XX.
std::string QueryEscape(std::string_view s);

// A path segment as a relative reference: bytes that would end the path or
// be read as a scheme, query or fragment are escaped as %XX.
std::string PathSegmentEscape(std::string_view segment);

// A decoded path made fit for a Location: each segment as by
// PathSegmentEscape, the slashes kept.
std::string PathEscape(std::string_view path);

// Decodes %XX escapes of a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

// Decodes a query component ("+" is a space); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// The rooted, cleaned form of a path: "." and ".." resolved (".." at the top
// stays at the top), repeated and trailing slashes dropped; "a/../../b"
// gives "/b", "" gives "/".
std::string CleanRootedPath(std::string_view path);

// Parses "a=1&b=2" into pairs in order; malformed pairs are skipped.
FormValues ParseForm(std::string_view text);

// "a=1&b=2" with names in byte order, values of one name in their order.
std::string EncodeForm(const FormValues& values);

}  // namespace frame
