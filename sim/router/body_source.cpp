/*
 * Produces any slice of a body from a short pattern and a size, so memory use does not grow with a
 * repeated body's length.
 */
#include "body_source.h"

#include <algorithm>
#include <cstring>

namespace routersim {

BodySource BodySource::Text(std::string text) {
  BodySource source;
  source.size_ = text.size();
  source.pattern_ = std::move(text);
  return source;
}

BodySource BodySource::Repeated(std::string pattern, std::uint64_t size) {
  BodySource source;
  source.pattern_ = pattern.empty() ? std::string(DEFAULT_PATTERN) : std::move(pattern);
  source.size_ = size;
  return source;
}

// The caller keeps the range within Size(). With pattern "abc", offset 7 and count 4, it copies
// "bc", then "ab".
void BodySource::Fill(std::uint64_t offset, char* out, std::size_t count) const {
  const std::size_t period = pattern_.size();
  while (count > 0) {
    std::size_t at = static_cast<std::size_t>(offset % period);
    std::size_t take = std::min(count, period - at);
    std::memcpy(out, pattern_.data() + at, take);
    out += take;
    offset += take;
    count -= take;
  }
}

}  // namespace routersim
