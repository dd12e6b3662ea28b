// Stand-in for the host's configuration reader.
//
//   getcfg SECTION KEY [-f FILE] [-d DEFAULT]
//   getcfg -f FILE SECTION KEY
//
// Reads an ini-style file ("[Section]" headers, "Key = Value" lines, '#' or
// ';' comments). Section and key match without regard to letter case. Prints
// the value and a line feed with exit status 0; when there is no value it
// prints the default if one was given (status 0), otherwise nothing (status 1).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* DEFAULT_FILE = "/etc/config/sysbase.conf";

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> lookUp(const std::string& file, const std::string& section, const std::string& key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inSection = sameText(trim(t.substr(1, t.size() - 2)), section);
      continue;
    }
    if (!inSection) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (sameText(trim(t.substr(0, eq)), key)) return trim(t.substr(eq + 1));
  }
  return std::nullopt;
}

int usage() {
  std::cerr << "usage: getcfg SECTION KEY [-f FILE] [-d DEFAULT]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = DEFAULT_FILE;
  std::optional<std::string> fallback;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-f" || a == "-d") && i + 1 < argc) {
      (a == "-f" ? file : fallback.emplace()) = argv[++i];
    } else if (a == "-f" || a == "-d") {
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage();

  const auto value = lookUp(file, positional[0], positional[1]);
  if (value) {
    std::cout << *value << '\n';
    return 0;
  }
  if (fallback) {
    std::cout << *fallback << '\n';
    return 0;
  }
  return 1;
}
