#pragma once
// Content types by file name extension: a built-in table of common web
// types, extended and overridden by the host's MIME type tables (files in
// the "type/subtype ext ext ..." format), which are read once, on first use.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

class MimeTypes {
 public:
  // tableFiles are read in order, later ones overriding earlier ones;
  // missing or unreadable files are skipped.
  explicit MimeTypes(std::vector<std::string> tableFiles);

  // Type for an extension with its dot (".html"), matched without regard to
  // case; empty when unknown. Text types carry "; charset=utf-8" unless the
  // table names a charset. The text lives as long as this table.
  std::string_view ByExtension(std::string_view extension) const;

 private:
  void load() const;

  std::vector<std::string> tableFiles_;
  mutable std::once_flag loaded_;
  mutable std::map<std::string, std::string, std::less<>> types_;
};

// The extension of the last path element, dot included (".gz" of
// "a.tar.gz"); empty when that element has no dot.
std::string_view FileExtension(std::string_view name);

}  // namespace frame
