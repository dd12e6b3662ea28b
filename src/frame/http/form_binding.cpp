#include "frame/http/form_binding.h"
#include "frame/core/text.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace frame {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// "type/sub; a=1; b="x y"" into the lower-case type and its parameters
// (names lower-case, quoted values unescaped).
std::string parseHeaderValue(std::string_view s, Params& params) {
  std::size_t semi = s.find(';');
  std::string type = ToLower(Trim(s.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? s.size() : semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == ';')) ++i;
    std::size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name = ToLower(Trim(s.substr(nameStart, i - nameStart)));
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i]);
        }
        if (i < s.size()) ++i;  // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < s.size() && s[i] != ';') ++i;
        value = std::string(Trim(s.substr(start, i - start)));
      }
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
  return type;
}

const std::string* param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// Position just past the line break that must follow a delimiter (optional
// blanks first), or nullopt when something else follows.
std::optional<std::size_t> afterLineBreak(std::string_view body, std::size_t pos) {
  while (pos < body.size() && isSpace(body[pos])) ++pos;
  if (body.substr(pos, 2) == "\r\n") return pos + 2;
  if (body.substr(pos, 1) == "\n") return pos + 1;
  return std::nullopt;
}

struct Delimiter {
  std::size_t at;    // where "--boundary" begins
  bool last;         // the closing delimiter, "--boundary--"
  std::size_t next;  // just past its line break, when not the last
};

// "--boundary" at p is a delimiter when "--" or optional blanks and a line
// break follow it.
std::optional<Delimiter> delimiterAt(std::string_view body, std::size_t p, std::string_view dash) {
  const std::size_t after = p + dash.size();
  if (body.substr(after, 2) == "--") return Delimiter{p, true, 0};
  if (auto next = afterLineBreak(body, after)) return Delimiter{p, false, *next};
  return std::nullopt;
}

// Finds delimiter lines: "--boundary" after a given line break. The search
// text begins with that line break, which a boundary does not hold, so two
// candidates never overlap; with Boyer-Moore over them the whole search is
// linear in the body, and mostly skips it. A plain search for "--boundary"
// is not linear: "-" recurs in it.
class DelimiterSearch {
 public:
  DelimiterSearch(std::string_view dash, std::string_view lineBreak)
      : dash_(dash),
        text_(std::string(lineBreak) + std::string(dash)),
        search_(text_.data(), text_.data() + text_.size()) {}
  // The searcher points into text_.
  DelimiterSearch(const DelimiterSearch&) = delete;
  DelimiterSearch& operator=(const DelimiterSearch&) = delete;

  // The first delimiter whose line break lies at or after `from`.
  std::optional<Delimiter> Next(std::string_view body, std::size_t from) const {
    for (const char* p = body.data() + std::min(from, body.size());;) {
      p = search_(p, body.data() + body.size()).first;
      if (p == body.data() + body.size()) return std::nullopt;
      const std::size_t at = static_cast<std::size_t>(p - body.data()) + text_.size() - dash_.size();
      if (auto d = delimiterAt(body, at, dash_)) return d;
      ++p;
    }
  }

 private:
  std::string_view dash_;
  std::string text_;
  std::boyer_moore_searcher<const char*> search_;
};

std::optional<FormValues> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);

  // The first delimiter opens the body or a line; a preamble may precede it.
  std::optional<Delimiter> first;
  if (body.substr(0, dash.size()) == dash) first = delimiterAt(body, 0, dash);
  if (!first) first = DelimiterSearch(dash, "\n").Next(body, 0);
  if (!first) return std::nullopt;
  if (first->last) return FormValues{};
  std::size_t pos = first->next;
  // Parts are separated by the line break style of the first delimiter line.
  const std::string_view lineBreak = body[pos - 2] == '\r' ? "\r\n" : "\n";
  const DelimiterSearch next(dash, lineBreak);

  FormValues out;
  std::size_t memory = 0;
  for (;;) {
    // Header lines up to the empty line.
    Params disposition;
    std::string dispositionType;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (ToLower(Trim(line.substr(0, colon))) == "content-disposition") {
        disposition.clear();
        dispositionType = parseHeaderValue(line.substr(colon + 1), disposition);
      }
    }

    // Content up to the line break before the next delimiter.
    auto delimiter = next.Next(body, pos);
    if (!delimiter) return std::nullopt;
    const std::size_t end = delimiter->at - lineBreak.size();

    const std::string* name = param(disposition, "name");
    bool isFile = param(disposition, "filename") || param(disposition, "filename*");
    if (dispositionType == "form-data" && name && !name->empty() && !isFile) {
      std::string_view value = body.substr(pos, end - pos);
      memory += value.size();
      if (memory > MAX_MULTIPART_MEMORY) return std::nullopt;
      out.emplace_back(*name, std::string(value));
    }
    if (delimiter->last) return out;
    pos = delimiter->next;
  }
}

}  // namespace

FormValues ParseBodyForm(std::string_view contentType, std::string_view body) {
  Params params;
  std::string type = parseHeaderValue(contentType, params);
  if (type == "application/x-www-form-urlencoded") return ParseForm(body);
  if (type == "multipart/form-data") {
    const std::string* boundary = param(params, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > MAX_BOUNDARY) return {};
    return parseMultipart(body, *boundary).value_or(FormValues{});
  }
  return {};
}

}  // namespace frame
