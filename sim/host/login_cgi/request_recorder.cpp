/*
 * Turns each received request into one line of JSON and appends it to a file. RecordLine builds
 * the line from plain members, then writes the decoded form twice, as ordered pairs and as an
 * object. All text passes through appendJsonString, which escapes what JSON forbids and uses
 * utf8Length to tell real UTF-8 from stray bytes. RequestRecorder keeps only the path, so no file
 * stays open between requests.
 */
#include "request_recorder.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <utility>

namespace loginsim {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they are
  // not accepted as lead bytes.
  if (lead >= 0xC2 && lead <= 0xDF)
    len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    len = 4;
  else
    return 0;
  // Must come before the loop, which reads up to len - 1 bytes past the lead.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
  // For example, ED A0 80 would decode to the surrogate U+D800.
  if (lead == 0xED && byte(i + 1) > 0x9F) return 0;
  if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(i + 1) > 0x8F) return 0;
  return len;
}

// Bytes that are not UTF-8 are written as the code point of the same value,
// so every line stays valid JSON whatever the caller sent.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Room for a backslash, "u", four hex digits and the terminating null: 7 bytes.
    char esc[8];
    switch (c) {
      // The continue belongs to the for loop, so characters with a short escape skip everything
      // after the switch.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out.append(esc);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (const auto len = utf8Length(text, i); len > 0) {
      out.append(text.substr(i, len));
      // The loop adds the last step itself. For a three-byte character i moves by 2 here and by 1
      // there.
      i += len - 1;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out.append(esc);
    }
  }
  out.push_back('"');
}

// Needs out to hold at least the opening brace: the comma is left out only directly after "{".
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  if (out.back() != '{') out.push_back(',');
  appendJsonString(out, name);
  out.push_back(':');
  appendJsonString(out, value);
}

}  // namespace

std::string RecordLine(const RecordedRequest& request) {
  std::string out = "{";
  appendMember(out, "scheme", request.scheme);
  appendMember(out, "peer", request.peer);
  appendMember(out, "method", request.method);
  appendMember(out, "target", request.target);
  appendMember(out, "content_type", request.contentType);
  appendMember(out, "body", request.body);

  // Ordered pairs keep order and duplicates; the object is for quick lookup.
  out.append(",\"fields\":[");
  // The views own no text, so the strings behind Fields() must stay alive until the second loop is
  // done.
  std::map<std::string_view, std::string_view> last;
  bool first = true;
  for (const auto& [key, value] : request.form.Fields()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    appendJsonString(out, key);
    out.push_back(',');
    appendJsonString(out, value);
    out.push_back(']');
    // A later duplicate overwrites the earlier one: a=1&a=2 gives fields [["a","1"],["a","2"]] but
    // form {"a":"2"}. The map also sorts the object by key.
    last[key] = value;
  }
  out.append("],\"form\":{");
  first = true;
  for (const auto& [key, value] : last) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.append("}}");
  return out;
}

RequestRecorder::RequestRecorder(std::string path) : path_(std::move(path)) {}

std::string RequestRecorder::Append(const RecordedRequest& request) const {
  if (path_.empty()) return {};
  // Opened anew for each request in append mode, so earlier lines stay and a file removed in
  // between is created again.
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  if (!out) return "cannot open record file " + path_;
  out << RecordLine(request) << '\n';
  // Flushed before the check, because a buffered write may not show its failure until then.
  out.flush();
  if (!out) return "cannot write record file " + path_;
  return {};
}

}  // namespace loginsim
