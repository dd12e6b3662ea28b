/*
 * Answers which content type belongs to a file name extension. The first ByExtension() call fills
 * one ordered map, from the built-in pairs and then from the table files, under a once flag; later
 * calls only read the map, so they take no lock. FileExtension() cuts a name down to the dotted
 * form that the map uses as its key.
 */
#include "frame/files/mime_types.h"
#include "frame/core/text.h"

#include <fstream>
#include <sstream>

namespace frame {
namespace {

// Keys carry the dot and are lower-case, because ByExtension() lower-cases what it is asked before
// it compares.
constexpr std::pair<std::string_view, std::string_view> BUILT_IN[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// "text/html" -> "text/html; charset=utf-8"; empty for a malformed type.
std::string normaliseType(std::string_view type) {
  while (!type.empty() && type.back() == ';') type.remove_suffix(1);
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return {};
  auto semi = type.find(';');
  std::string_view base = type.substr(0, semi);
  if (!isToken(base.substr(0, slash)) || !isToken(base.substr(slash + 1))) return {};
  std::string out = ToLower(base);
  if (semi != std::string_view::npos) out += std::string(type.substr(semi));
  // Looked up in a lower-cased copy, so a "Charset=" parameter counts too, while the parameters in
  // the result keep their spelling.
  if (out.starts_with("text/") && ToLower(out).find("charset=") == std::string::npos) out += "; charset=utf-8";
  return out;
}

}  // namespace

MimeTypes::MimeTypes(std::vector<std::string> tableFiles) : tableFiles_(std::move(tableFiles)) {}

void MimeTypes::load() const {
  // Table entries below are assigned, not emplaced, so they replace a built-in type or one from an
  // earlier file.
  for (auto [ext, type] : BUILT_IN) types_.emplace(std::string(ext), std::string(type));
  for (const auto& file : tableFiles_) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type;
      if (!(fields >> type) || type.front() == '#') continue;
      std::string mime = normaliseType(type);
      if (mime.empty()) continue;
      std::string ext;
      while (fields >> ext) {
        // A word that starts with '#' turns the rest of the line into a comment.
        if (ext.front() == '#') break;
        types_["." + ToLower(ext)] = mime;
      }
    }
  }
}

std::string_view MimeTypes::ByExtension(std::string_view extension) const {
  std::call_once(loaded_, [this] { load(); });
  // Extensions are short: lower-cased on the stack, nothing allocated.
  char stack[32];
  // Declared outside the branch because key may point into it until the lookup is done.
  std::string heap;
  std::string_view key;
  if (extension.size() <= sizeof stack) {
    for (std::size_t i = 0; i < extension.size(); ++i) {
      char c = extension[i];
      stack[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key = std::string_view(stack, extension.size());
  } else {
    heap = ToLower(extension);
    key = heap;
  }
  // The map's transparent comparison takes the view as it is, without building a string.
  auto it = types_.find(key);
  return it == types_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view FileExtension(std::string_view name) {
  // Searching from the end finds the last dot first; a slash met before it means the last element
  // has none, as in "a.d/file".
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace frame
