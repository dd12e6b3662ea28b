#pragma once
// The answer envelopes and the writers for records (members in declared
// order) and small tables of members (keys sorted).

#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

// error_code, error_message and, only when present, result (a present
// empty text, empty object, false, 0 or null is written).
struct ZResponse {
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::optional<boost::json::value> Result;

  void Encode(std::string& out) const;
  std::string Encode() const;
  // With a record as result, already written in its declared member order
  // (Result is then ignored).
  std::string EncodeWithRecord(std::string_view record) const;
};

// The envelope of paginated lists: adds total, page and limit.
struct ZResponseWithPagination {
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t Limit = 0;
  std::optional<boost::json::value> Result;

  void Encode(std::string& out) const;
  std::string Encode() const;
};

// One member of a record or table: JSON key and value.
using Member = std::pair<std::string_view, boost::json::value>;

// A record: members written in the given (declared) order.
void EncodeRecord(std::string& out, std::span<const Member> members);
std::string EncodeRecord(std::initializer_list<Member> members);

// A small table of members: written with keys sorted by byte value.
void EncodeTable(std::string& out, std::span<const Member> members);
std::string EncodeTable(std::initializer_list<Member> members);

}  // namespace relay
