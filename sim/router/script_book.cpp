/*
 * Keeps the installed scripts under one mutex and hands copies of them to requests. Add puts new
 * entries at the front, so the forward scan in Take meets the newest first. ToJson reports the
 * remaining entries in that same order.
 */
#include "script_book.h"

#include <boost/json/object.hpp>

namespace routersim {

namespace json = boost::json;

std::uint64_t ScriptBook::Add(Script script) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  entries_.push_front(Entry{id, std::move(script)});
  return id;
}

std::optional<Script> ScriptBook::Take(std::string_view method, std::string_view target, bool upgrade) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->script.Matches(method, target, upgrade)) continue;
    // Copied before the erase below can destroy the entry. With times 2, the first use leaves used
    // at 1, and the second brings it to 2 and removes the script.
    Script found = it->script;
    ++it->used;
    if (it->script.times != 0 && it->used >= it->script.times) entries_.erase(it);
    return found;
  }
  return std::nullopt;
}

void ScriptBook::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

json::array ScriptBook::ToJson() const {
  std::lock_guard lock(mutex_);
  json::array out;
  for (const auto& e : entries_) {
    json::object item{{"id", e.id},
                      {e.script.prefix ? "prefix" : "path", e.script.target},
                      {"status", e.script.reply.status},
                      {"times", e.script.times},
                      {"used", e.used},
                      {"ws", e.script.ws.has_value()}};
    if (e.script.method) item["method"] = *e.script.method;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace routersim
