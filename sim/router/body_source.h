#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace routersim {

// An answer body described rather than held: a pattern repeated up to a size,
// so that exports of hundreds of MiB are produced piece by piece while sending.
class BodySource {
 public:
  // Used when a size is asked for without any pattern.
  static constexpr std::string_view DEFAULT_PATTERN = "abcdefghijklmnopqrstuvwxyz";

  BodySource() = default;
  // The text sent once, as is.
  static BodySource Text(std::string text);
  // The pattern (DEFAULT_PATTERN when empty) repeated and cut to size bytes.
  static BodySource Repeated(std::string pattern, std::uint64_t size);

  std::uint64_t Size() const { return size_; }
  // Copies the bytes [offset, offset + count) of the body to out.
  void Fill(std::uint64_t offset, char* out, std::size_t count) const;

 private:
  std::string pattern_;
  std::uint64_t size_ = 0;
};

}  // namespace routersim
