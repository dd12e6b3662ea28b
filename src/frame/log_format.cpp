#include "frame/log_format.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "frame/duration.h"
#include "frame/json_text.h"

namespace frame {
namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; floor so a time just before a second boundary stays in it.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string formatTm(const std::tm& tm, const char* layout) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// 2024-01-31T13:45:09+08:00, or ...Z when the offset is zero.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  std::string out = formatTm(tm, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
  return out + buf;
}

// Field names that would collide with the fixed keys move to "fields.<name>".
std::string outputName(const std::string& name) {
  if (name == "time" || name == "msg" || name == "level") return "fields." + name;
  return name;
}

// Fields under their output names, in byte order of those names.
std::map<std::string, const FieldValue*> renamedFields(const Fields& fields) {
  std::map<std::string, const FieldValue*> out;
  for (const auto& [name, value] : fields) out[outputName(name)] = &value;
  return out;
}

std::string valueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const ErrorValue& e) const { return e.text; }
  };
  return std::visit(Visitor{}, v);
}

bool needsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!bare) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!cont(i + k)) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Printable in the sense of the quoting rule: graphic characters and the ASCII
// space. Outside ASCII the known controls, separators, format characters,
// private-use and non-characters are excluded; everything else counts as
// graphic, which keeps letters such as µ unescaped.
bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA1) return false;  // C1 controls and the no-break space
  if (cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(HEX[(v >> (4 * i)) & 0xF]);
}

// Double-quoted with backslash escapes for the quote, the backslash and
// non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void appendValue(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    out += quote(text);
  } else {
    out.append(text);
  }
}

void appendKeyValue(std::string& out, std::string_view key, std::string_view text) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  appendValue(out, text);
}

int levelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    default: return 37;
  }
}

std::size_t utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string jsonValue(const FieldValue& v) {
  std::string out;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    out = std::to_string(d->count());
  } else {
    AppendJsonString(out, valueText(v));
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatText(const Entry& entry) {
  std::string out;
  appendKeyValue(out, "time", rfc3339(entry.time));
  appendKeyValue(out, "level", LevelName(entry.level));
  if (!entry.msg.empty()) appendKeyValue(out, "msg", entry.msg);
  for (const auto& [name, value] : renamedFields(entry.fields)) appendKeyValue(out, name, valueText(*value));
  out.push_back('\n');
  return out;
}

std::string FormatTerminal(const Entry& entry, std::int64_t secondsSinceStart) {
  int colour = levelColour(entry.level);
  std::string level(LevelName(entry.level).substr(0, 4));
  for (char& c : level) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string_view raw = entry.msg;
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // Control characters are escaped: a line break in a logged value must not
  // start a line that reads as an entry of its own.
  std::string msg;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b != 0x7F) || c == '\t') {
      msg.push_back(c);
    } else if (c == '\n') {
      msg += "\\n";
    } else if (c == '\r') {
      msg += "\\r";
    } else {
      msg += "\\x";
      appendHex(msg, b, 2);
    }
  }
  std::size_t chars = utf8Chars(msg);
  if (chars < 44) msg.append(44 - chars, ' ');

  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", colour, level.c_str(),
                static_cast<long long>(secondsSinceStart));
  std::string out = head;
  out += msg;
  out.push_back(' ');
  for (const auto& [name, value] : renamedFields(entry.fields)) {
    out += " \x1b[" + std::to_string(colour) + "m" + name + "\x1b[0m=";
    appendValue(out, valueText(*value));
  }
  out.push_back('\n');
  return out;
}

std::string FormatJson(const Entry& entry) {
  // Renamed fields cannot collide with the fixed keys, so one map orders all.
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : renamedFields(entry.fields)) members[name] = jsonValue(*value);
  std::string text;
  AppendJsonString(text, formatTm(localTime(entry.time), "%Y-%m-%d %H:%M:%S"));
  members["time"] = std::move(text);
  text.clear();
  AppendJsonString(text, entry.msg);
  members["msg"] = std::move(text);
  text.clear();
  AppendJsonString(text, LevelName(entry.level));
  members["level"] = std::move(text);

  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(out, name);
    out.push_back(':');
    out += value;
  }
  out += "}\n";
  return out;
}

}  // namespace frame
