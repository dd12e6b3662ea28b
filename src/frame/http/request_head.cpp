/*
 * Judges a request's raw header block and its target before they are used. CheckFraming walks the
 * block line by line, gathering the Host, Transfer-Encoding and Content-Length fields, and weighs
 * them after the loop, since repeats and conflicts show only once the block is read. DecodedPath
 * works apart from it, cutting the path out of the target and unescaping it. Their empty results
 * mean opposite things: accepted from CheckFraming, refused from DecodedPath.
 */
#include "frame/http/request_head.h"

#include <cctype>
#include <vector>

#include <boost/url/parse.hpp>

#include "frame/core/text.h"
#include "frame/core/url_text.h"

namespace frame {

namespace {

// Counts name, colon and value without the line ending; a line of exactly this length still
// passes.
constexpr std::size_t MAX_FIELD_LINE = 60000;

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end fails and "%41" passes.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<Refusal> CheckFraming(std::string_view block) {
  auto lineEnd = block.find('\n');
  std::string_view requestLine = block.substr(0, lineEnd);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  // Any other ending, a malformed one included, falls under the stricter HTTP/1.1 rules below.
  bool http10 = requestLine.size() >= 8 && requestLine.substr(requestLine.size() - 8) == "HTTP/1.0";
  std::vector<std::string_view> te, cl;
  int hosts = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : block.substr(lineEnd + 1);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // The parser indexes a field with 16-bit offsets; a longer field is
    // refused here rather than handed to it.
    if (line.size() > MAX_FIELD_LINE) return Refusal{431, "Request Header Fields Too Large"};
    // Tested before the colon search, or a folded line containing a colon would pass as a field of
    // its own.
    if (line.front() == ' ' || line.front() == '\t') return Refusal{400, "obsolete line folding"};
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Refusal{400, "malformed header line"};
    std::string name = ToLower(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (name == "transfer-encoding")
      te.push_back(value);
    else if (name == "content-length")
      cl.push_back(value);
    else if (name == "host")
      ++hosts;
  }
  if (!http10 && hosts != 1) return Refusal{400, hosts == 0 ? "missing required Host header" : "too many Host headers"};
  if (http10 && hosts > 1) return Refusal{400, "too many Host headers"};
  if (!te.empty()) {
    if (http10) return Refusal{400, "Transfer-Encoding on HTTP/1.0"};
    if (!cl.empty()) return Refusal{400, "Content-Length together with Transfer-Encoding"};
    // One field reading "gzip, chunked" is refused here as well as two separate fields.
    if (te.size() != 1 || ToLower(te.front()) != "chunked") return Refusal{501, "unsupported transfer encoding"};
  }
  std::optional<std::string_view> length;
  for (auto v : cl) {
    // A list inside one field counts like repeated fields.
    while (true) {
      auto comma = v.find(',');
      std::string_view one = Trim(v.substr(0, comma));
      // Nineteen digits always fit an unsigned 64-bit integer; the empty item in "5," is refused
      // too.
      if (one.empty() || one.size() > 19) return Refusal{400, "bad Content-Length"};
      for (char c : one)
        if (c < '0' || c > '9') return Refusal{400, "bad Content-Length"};
      // Compared as text: "5, 5" passes, "5, 6" fails, and so does "5, 05".
      if (length && *length != one) return Refusal{400, "differing Content-Lengths"};
      length = one;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> DecodedPath(std::string_view target, bool connect) {
  // Refuses the space along with the controls; the unsigned cast lets bytes from 0x80 up through.
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  if (target == "*") return std::string("*");
  std::string_view rawPath;
  if (!target.empty() && target.front() == '/') {
    rawPath = target.substr(0, target.find('?'));
  } else if (connect) {
    // An empty string, not nullopt: the target is accepted but has no path.
    return std::string();
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u || !u->has_authority()) return std::nullopt;
    rawPath = u->encoded_path();
  }
  // Runs on the still escaped path, so "%zz" is refused before PathUnescape is called.
  if (!validEscapes(rawPath)) return std::nullopt;
  auto path = PathUnescape(rawPath);
  // A decoded NUL would cut a file name short where its type is still
  // taken from the whole of it.
  if (path && path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace frame
