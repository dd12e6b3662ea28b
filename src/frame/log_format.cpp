#include "frame/log_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "frame/duration.h"
#include "frame/json_text.h"

namespace frame {
namespace {

// Two decimal digits, zero-padded.
char* put2(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

void append2(std::string& out, int v) {
  char digits[2];
  out.append(digits, put2(digits, v));
}

// "2024-01-31" + sep + "13:45:09", as strftime's "%Y-%m-%d?%H:%M:%S" writes it.
void appendDateTime(std::string& out, const std::tm& tm, char sep) {
  const int year = tm.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    out += std::to_string(year);
    out.push_back('-');
  } else {
    char digits[5];
    char* p = put2(put2(digits, year / 100), year % 100);
    *p++ = '-';
    out.append(digits, p);
  }
  char text[15];
  char* p = put2(text, tm.tm_mon + 1);
  *p++ = '-';
  p = put2(p, tm.tm_mday);
  *p++ = sep;
  p = put2(p, tm.tm_hour);
  *p++ = ':';
  p = put2(p, tm.tm_min);
  *p++ = ':';
  p = put2(p, tm.tm_sec);
  out.append(text, p);
}

// 2024-01-31T13:45:09+08:00, or ...Z when the offset is zero.
void appendRfc3339(std::string& out, const std::tm& tm) {
  appendDateTime(out, tm, 'T');
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600 % 100));
  out.push_back(':');
  append2(out, static_cast<int>(off / 60 % 60));
}

constexpr std::string_view RENAMED[] = {"fields.level", "fields.msg", "fields.time"};

// A field under its output name: names that would collide with the fixed
// keys move to "fields.<name>".
struct Named {
  std::string_view name;
  const FieldValue* value;
};

std::string_view outputName(std::string_view name) {
  if (name == "level") return RENAMED[0];
  if (name == "msg") return RENAMED[1];
  if (name == "time") return RENAMED[2];
  return name;
}

// Fields under their output names, in byte order of those names. The map
// already orders them unless a renamed one is among them.
class OrderedFields {
 public:
  explicit OrderedFields(const Fields& fields) {
    if (fields.size() > INLINE) spill_.reserve(fields.size());
    bool renamed = false;
    for (const auto& [name, value] : fields) {
      Named n{outputName(name), &value};
      renamed = renamed || n.name.size() != name.size();
      push(n);
    }
    if (renamed) std::sort(begin(), end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  }
  Named* begin() { return spill_.empty() ? inline_ : spill_.data(); }
  Named* end() { return begin() + size_; }

 private:
  static constexpr std::size_t INLINE = 16;
  void push(const Named& n) {
    if (size_ < INLINE && spill_.capacity() == 0) {
      inline_[size_++] = n;
    } else {
      spill_.push_back(n);
      ++size_;
    }
  }
  Named inline_[INLINE];
  std::vector<Named> spill_;
  std::size_t size_ = 0;
};

// The text of a value, in scratch when it has to be made.
std::string_view valueText(const FieldValue& v, std::string& scratch) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* e = std::get_if<ErrorValue>(&v)) return e->text;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
    scratch.assign(digits, end);
    return scratch;
  }
  scratch = FormatDuration(std::get<std::chrono::nanoseconds>(v));
  return scratch;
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
void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII, most of any value, go out in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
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
}

void appendValue(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

// Keys are separated by a space from what the line already holds past `start`.
void appendKeyValue(std::string& out, std::size_t start, std::string_view key, std::string_view text) {
  if (out.size() > start) out.push_back(' ');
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

void appendJsonValue(std::string& out, const FieldValue& v) {
  char digits[24];
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *i).ptr);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, d->count()).ptr);
  } else {
    std::string scratch;
    AppendJsonString(out, valueText(v, scratch));
  }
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

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; floor so a time just before a second boundary stays in it.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

void AppendText(std::string& out, const EntryRef& entry, const std::tm& local) {
  const std::size_t start = out.size();
  out += "time=\"";
  appendRfc3339(out, local);
  out.push_back('"');
  appendKeyValue(out, start, "level", LevelName(entry.level));
  if (!entry.msg.empty()) appendKeyValue(out, start, "msg", entry.msg);
  std::string scratch;
  for (const auto& f : OrderedFields(entry.fields)) appendKeyValue(out, start, f.name, valueText(*f.value, scratch));
  out.push_back('\n');
}

void AppendTerminal(std::string& out, const EntryRef& entry, std::int64_t secondsSinceStart) {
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
  out += head;
  out += msg;
  out.push_back(' ');
  std::string scratch;
  for (const auto& f : OrderedFields(entry.fields)) {
    out += " \x1b[" + std::to_string(colour) + "m";
    out += f.name;
    out += "\x1b[0m=";
    appendValue(out, valueText(*f.value, scratch));
  }
  out.push_back('\n');
}

void AppendJson(std::string& out, const EntryRef& entry, const std::tm& local) {
  // Renamed fields cannot collide with the fixed keys, which go in between
  // the fields at their places in byte order.
  enum Fixed { LEVEL, MSG, TIME, NONE };
  static constexpr std::string_view FIXED[] = {"level", "msg", "time"};
  int next = LEVEL;
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
  };
  auto fixed = [&](int which) {
    key(FIXED[which]);
    switch (which) {
      case LEVEL: AppendJsonString(out, LevelName(entry.level)); break;
      case MSG: AppendJsonString(out, entry.msg); break;
      default:
        out.push_back('"');
        appendDateTime(out, local, ' ');
        out.push_back('"');
    }
  };
  out.push_back('{');
  for (const auto& f : OrderedFields(entry.fields)) {
    while (next != NONE && FIXED[next] < f.name) fixed(next++);
    key(f.name);
    appendJsonValue(out, *f.value);
  }
  while (next != NONE) fixed(next++);
  out += "}\n";
}

std::string FormatText(const Entry& entry) {
  std::string out;
  AppendText(out, EntryRef{entry.time, entry.level, entry.msg, entry.fields}, LocalTime(entry.time));
  return out;
}

std::string FormatTerminal(const Entry& entry, std::int64_t secondsSinceStart) {
  std::string out;
  AppendTerminal(out, EntryRef{entry.time, entry.level, entry.msg, entry.fields}, secondsSinceStart);
  return out;
}

std::string FormatJson(const Entry& entry) {
  std::string out;
  AppendJson(out, EntryRef{entry.time, entry.level, entry.msg, entry.fields}, LocalTime(entry.time));
  return out;
}

}  // namespace frame
