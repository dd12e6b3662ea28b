#include "frame/form_binding.h"
#include "frame/text.h"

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

// The first delimiter line at a line start from `from` on: "--boundary" at
// the start of a line, then "--" or optional blanks and a line break, and
// preceded by `lineBreak` that lies at or after `from`. Only line starts
// are compared, each against no more than the delimiter, so one scan is
// linear in the body whatever it holds.
std::optional<Delimiter> findDelimiter(std::string_view body, std::string_view dash, std::size_t from,
                                       std::string_view lineBreak) {
  for (std::size_t p = from; p < body.size();) {
    const bool broken = p >= from + lineBreak.size() && body.substr(p - lineBreak.size(), lineBreak.size()) == lineBreak;
    if (broken && body.substr(p, dash.size()) == dash) {
      const std::size_t after = p + dash.size();
      if (body.substr(after, 2) == "--") return Delimiter{p, true, 0};
      if (auto next = afterLineBreak(body, after)) return Delimiter{p, false, *next};
    }
    const std::size_t eol = body.find('\n', p);
    if (eol == std::string_view::npos) break;
    p = eol + 1;
  }
  return std::nullopt;
}

std::optional<FormValues> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);

  // The first delimiter stands at the start of a line; a preamble may precede it.
  auto first = findDelimiter(body, dash, 0, "");
  if (!first) return std::nullopt;
  if (first->last) return FormValues{};
  std::size_t pos = first->next;
  // Parts are separated by the line break style of the first delimiter line.
  const std::string_view lineBreak = body[pos - 2] == '\r' ? "\r\n" : "\n";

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
    auto delimiter = findDelimiter(body, dash, pos, lineBreak);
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
