// The three renderings of a log entry with fuzzed message and fields: each is
// one line, the JSON line is a JSON object holding every field as given.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <boost/json.hpp>

#include "frame/log/log_format.h"
#include "fuzz_check.h"
#include "relay/json_codec.h"

namespace json = boost::json;
using fuzzcheck::Expect;
using fuzzcheck::ValidUtf8;

namespace {

// The line must end in one newline and hold no CR or LF before it: "a\n" passes, "a\r\n" and
// "a\nb\n" fail. The emptiness test comes first because back() on an empty view is undefined.
void expectOneLine(std::string_view line, std::string_view property) {
  Expect(!line.empty() && line.back() == '\n', property, line);
  Expect(line.substr(0, line.size() - 1).find_first_of("\r\n") == std::string_view::npos, property, line);
}

// Three picks in five give a name the JSON line uses for its own members, so clashes with them
// come up often instead of waiting for the fuzzer to spell one.
std::string fieldName(fuzzcheck::FuzzInput& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return "time";
    case 1: return "msg";
    case 2: return "level";
    default: break;
  }
  std::string name;
  // The remainder by 28 keeps the index inside the 28 letters: the byte 'a' is 97, and 97 % 28 =
  // 13 gives 'n'. The dot is among them, so a name such as "fields.msg" can arise as well.
  for (char c : in.ConsumeRandomLengthString(12))
    name.push_back("abcdefghijklmnopqrstuvwxyz_."[static_cast<unsigned char>(c) % 28]);
  return name.empty() ? "x" : name;
}

frame::FieldValue fieldValue(fuzzcheck::FuzzInput& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegral<std::int64_t>();
    case 1: return std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>());
    case 2: return frame::ErrorValue{in.ConsumeRandomLengthString(100)};
    default: return in.ConsumeRandomLengthString(100);
  }
}

// Where a field must appear in the JSON line: one named like a fixed member moves under a prefix,
// so "msg" is looked up as "fields.msg" and cannot replace the message.
std::string outputName(const std::string& name) {
  return name == "time" || name == "msg" || name == "level" ? "fields." + name : name;
}

void checkJson(const frame::Entry& e, std::string_view line) {
  expectOneLine(line, "the JSON rendering is one line");
  auto decoded = relay::Decode(line);
  Expect(decoded.Ok() && decoded.value.is_object(), "the JSON rendering is a JSON object", line);
  const json::object& o = decoded.value.get_object();
  // Fetches a fixed member and fails if it is absent or not a string, so calling it is a check
  // even where the result is dropped, as for "time" below.
  auto str = [&](std::string_view key) {
    const json::value* v = o.if_contains(key);
    Expect(v && v->is_string(), "fixed members are texts", key);
    return std::string(v->get_string());
  };
  Expect(str("level") == frame::LevelName(e.level), "level", line);
  // Text that is not valid UTF-8 cannot stand unchanged in JSON, so only the other checks apply to
  // it.
  if (ValidUtf8(e.msg)) Expect(str("msg") == e.msg, "msg as given", line);
  str("time");
  // Two fields can end up under one output name: "msg" moves to "fields.msg", where a field of
  // that very name may already be. Such names are counted first and then skipped, as either value
  // could be the one found.
  std::map<std::string, int> uses;
  for (const auto& [name, value] : e.fields) ++uses[outputName(name)];
  for (const auto& [name, value] : e.fields) {
    std::string key = outputName(name);
    if (uses[key] > 1) continue;
    const json::value* v = o.if_contains(key);
    Expect(v != nullptr, "every field is a member", key);
    // Decoded numbers are doubles, which hold each integer below 2^53 in magnitude exactly. Beyond
    // that neighbours merge: 2^53 + 1 reads back as 2^53, so larger values are not compared.
    constexpr std::int64_t EXACT = std::int64_t{1} << 53;
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      if (*i > -EXACT && *i < EXACT) Expect(v->is_double() && v->get_double() == *i, "integers as numbers", key);
    } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&value)) {
      if (d->count() > -EXACT && d->count() < EXACT)
        Expect(v->is_double() && v->get_double() == d->count(), "durations as nanoseconds", key);
    } else {
      // Only the two text alternatives are left here; std::get would throw on another one.
      const std::string& s = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                                                                        : std::get<frame::ErrorValue>(value).text;
      if (ValidUtf8(s)) Expect(v->is_string() && v->get_string() == s, "texts as given", key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  frame::Entry e;
  e.time = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 42)));
  e.level = static_cast<frame::Level>(in.ConsumeIntegralInRange(0, 6));
  e.msg = in.ConsumeRandomLengthString(200);
  // A name drawn twice overwrites the earlier value, so the entry may hold fewer fields than were
  // drawn.
  for (int n = in.ConsumeIntegralInRange(0, 6); n; --n) {
    std::string name = fieldName(in);
    e.fields[name] = fieldValue(in);
  }

  expectOneLine(frame::FormatText(e), "the text rendering is one line");
  checkJson(e, frame::FormatJson(e));
  expectOneLine(frame::FormatTerminal(e, in.ConsumeIntegralInRange<std::int64_t>(0, 100000)),
                "the terminal rendering is one line");
  return 0;
}
