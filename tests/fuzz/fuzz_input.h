#pragma once
// Splits a fuzzer's input into the values a target needs. The split is the
// one libFuzzer's FuzzedDataProvider makes, operation by operation, so that
// an input saved by a fuzzing run drives the same path when it is replayed
// here: numbers come from the end of the input, strings from the front.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace fuzzcheck {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t RemainingBytes() const { return size_; }

  // A value in [min, max] from as few bytes off the end as span the range,
  // the last byte the most significant; none left gives min.
  template <class T>
  T ConsumeIntegralInRange(T min, T max) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    if (min > max) std::abort();
    const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    std::uint64_t result = 0;
    for (std::size_t bits = 0; bits < sizeof(T) * CHAR_BIT && (range >> bits) > 0 && size_ > 0; bits += CHAR_BIT)
      result = (result << CHAR_BIT) | data_[--size_];
    if (range != std::numeric_limits<std::uint64_t>::max()) result %= range + 1;
    return static_cast<T>(static_cast<std::uint64_t>(min) + result);
  }

  template <class T>
  T ConsumeIntegral() {
    return ConsumeIntegralInRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  // The low bit of one byte off the end.
  bool ConsumeBool() { return ConsumeIntegral<std::uint8_t>() & 1; }

  // Up to maxLength bytes off the front. A backslash followed by anything
  // but a backslash ends the string (both taken); two backslashes give one.
  std::string ConsumeRandomLengthString(std::size_t maxLength) {
    std::string out;
    for (std::size_t i = 0; i < maxLength && size_ > 0; ++i) {
      char next = take();
      if (next == '\\' && size_ > 0) {
        next = take();
        if (next != '\\') break;
      }
      out.push_back(next);
    }
    return out;
  }

  std::string ConsumeRemainingBytesAsString() {
    std::string out(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  char take() {
    --size_;
    return static_cast<char>(*data_++);
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace fuzzcheck
