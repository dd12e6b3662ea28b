#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include "script.h"

namespace routersim {

// The installed scripts; the most recent matching one answers.
class ScriptBook {
 public:
  std::uint64_t Add(Script script);
  // The script that answers this request, with one use counted against it.
  std::optional<Script> Take(std::string_view method, std::string_view target, bool upgrade);
  void Clear();
  boost::json::array ToJson() const;

 private:
  struct Entry {
    std::uint64_t id;
    Script script;
    std::uint64_t used = 0;
  };

  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::list<Entry> entries_;  // newest first
};

}  // namespace routersim
