/*
 * Renders a log entry as a key=value line, a coloured terminal line or a JSON object. The Append
 * functions do the work on a caller's string, and the Format functions wrap them for a single
 * entry. Fields pass through OrderedFields, which renames those that clash with the fixed keys and
 * puts them in byte order, and their values become text in valueText, except that JSON writes
 * integers and durations as numbers. An entry ends with a newline, so several can be appended to
 * one buffer.
 */
#include "frame/log/log_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "frame/core/duration.h"
#include "frame/core/json_text.h"
#include "frame/log/quote.h"

namespace frame {
namespace {

// Two decimal digits, zero-padded.
char* put2(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  // The position after the digits, which lets the calls be chained while a date is built.
  return p;
}

void append2(std::string& out, int v) {
  char digits[2];
  out.append(digits, put2(digits, v));
}

// "2024-01-31" + sep + "13:45:09", as strftime's "%Y-%m-%d?%H:%M:%S" writes it.
void appendDateTime(std::string& out, const std::tm& tm, char sep) {
  const int year = tm.tm_year + 1900;
  // Two pairs of digits can only show a four-digit year, 2024 being 20 and 24; other years are
  // written unpadded at their own length.
  if (year < 1000 || year > 9999) {
    out += std::to_string(year);
    out.push_back('-');
  } else {
    char digits[5];
    char* p = put2(put2(digits, year / 100), year % 100);
    *p++ = '-';
    out.append(digits, p);
  }
  // Room for five digit pairs and four separators, 14 characters, with no terminating zero because
  // append gets both ends.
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
  // The sign is already out, so the divisions work on a positive number: -19800 seconds gives 5
  // hours and 30 minutes, written -05:30.
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600 % 100));
  out.push_back(':');
  append2(out, static_cast<int>(off / 60 % 60));
}

// Static storage, so the views that outputName returns stay valid; its indexes depend on this
// order.
constexpr std::string_view RENAMED[] = {"fields.level", "fields.msg", "fields.time"};

// A field under its output name: names that would collide with the fixed
// keys move to "fields.<name>".
struct Named {
  // Views the map's key or an entry of RENAMED, while value points into the map, so a Named must
  // not outlive the fields it came from.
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
    // Reserving also tells push, through the capacity, to put every field in the vector. With 16
    // fields the inline array is enough and nothing is allocated; with 17 all of them go to
    // spill_, so begin and end see one unbroken range.
    if (fields.size() > INLINE) spill_.reserve(fields.size());
    bool renamed = false;
    for (const auto& [name, value] : fields) {
      Named n{outputName(name), &value};
      // Renaming puts "fields." in front, so a changed length is enough to detect it.
      renamed = renamed || n.name.size() != name.size();
      push(n);
    }
    // Needed because a renamed field moves: "msg" came after "latency" in the map, but
    // "fields.msg" belongs before it.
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
  // Strings and error texts are returned as views of the value itself. Other kinds are written
  // into scratch, so their view holds only until scratch is next changed.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* e = std::get_if<ErrorValue>(&v)) return e->text;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
    scratch.assign(digits, end);
    return scratch;
  }
  // Whatever was not matched above has to be a duration, as std::get throws on any other
  // alternative.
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

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Starts from the highest digit, so 0x1b with two digits gives "1b".
  for (int i = digits - 1; i >= 0; --i) out.push_back(HEX[(v >> (4 * i)) & 0xF]);
}

void appendValue(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    AppendQuoted(out, text);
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
  // ANSI foreground colours: 31 is red, 33 yellow, 36 cyan and 37 white, which Debug and Trace
  // get.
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
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void appendJsonValue(std::string& out, const FieldValue& v) {
  char digits[24];
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *i).ptr);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    // A duration is written as its nanosecond count, 1.5 ms being 1500000, where the other two
    // formats use FormatDuration.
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
  // Reached when the value matches no enumerator above, such as a number cast to Level.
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
  // An empty message leaves the key out here, whereas AppendJson writes "msg" regardless.
  if (!entry.msg.empty()) appendKeyValue(out, start, "msg", entry.msg);
  // One buffer serves all fields, since appendKeyValue has copied the text out before valueText
  // fills it again.
  std::string scratch;
  for (const auto& f : OrderedFields(entry.fields)) appendKeyValue(out, start, f.name, valueText(*f.value, scratch));
  out.push_back('\n');
}

void AppendTerminal(std::string& out, const EntryRef& entry, std::int64_t secondsSinceStart) {
  int colour = levelColour(entry.level);
  // Four letters keep the column even: "warning" becomes WARN and "error" becomes ERRO.
  std::string level(LevelName(entry.level).substr(0, 4));
  for (char& c : level) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string_view raw = entry.msg;
  // Drops a single trailing line break, which would otherwise show as a visible \n; further ones
  // are escaped below.
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // Control characters are escaped: a line break in a logged value must not
  // start a line that reads as an entry of its own.
  std::string msg;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; an escape byte comes out as
    // \x1b and cannot recolour the terminal.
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
  // Padding is counted in characters, not bytes, so that fields line up after accented text too.
  // "done" gets 40 spaces; a message of 44 or more is neither padded nor cut.
  if (chars < 44) msg.append(44 - chars, ' ');

  // The longest head, with a 20-character number, is well under 64 bytes; seconds are padded to
  // four digits, so 7 shows as 0007.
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
  // Must stay in byte order and in step with Fixed, because the merge below walks it by index
  // until NONE.
  static constexpr std::string_view FIXED[] = {"level", "msg", "time"};
  int next = LEVEL;
  bool first = true;
  // Writes the comma before every key but the first, so fields and fixed keys can come in any mix.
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
        // Local time with a space and no offset, unlike the RFC 3339 form in AppendText.
        appendDateTime(out, local, ' ');
        out.push_back('"');
    }
  };
  out.push_back('{');
  // Merges two sorted lists: fixed keys that sort before the field go out first, and the rest
  // follow the loop. Fields "latency" and "path" give latency, level, msg, path, time.
  for (const auto& f : OrderedFields(entry.fields)) {
    while (next != NONE && FIXED[next] < f.name) fixed(next++);
    key(f.name);
    appendJsonValue(out, *f.value);
  }
  while (next != NONE) fixed(next++);
  out += "}\n";
}

// AppendText expects the broken-down local time ready-made, so the conversion happens here.
std::string FormatText(const Entry& entry) {
  std::string out;
  AppendText(out, EntryRef{entry.time, entry.level, entry.msg, entry.fields}, LocalTime(entry.time));
  return out;
}

// Needs no local time, because the terminal line shows the elapsed seconds the caller passes in.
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
