#include "relay/json_reencode.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "frame/core/json_text.h"
#include "frame/core/prefault.h"
#include "relay/json_codec.h"
#include "relay/json_repair.h"

namespace relay {
namespace {

namespace json = boost::json;

// Writes each value as the parser reports it. An object's members are
// written as they come too, and put in order when it ends: only then are
// all their names known.
class Reencoder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Workspace;

  Reencoder(std::string_view input, HiddenName hidden, Workspace& ws);

  std::string Release() { return std::move(out_); }
  bool NumberOverflow() const { return overflow_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    open(false, '[');
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    out_.push_back(']');
    levels_.pop_back();
    valueDone();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    open(true, '{');
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    closeObject();
    valueDone();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    valueBegin();
    if (hiding())
      out_ += HIDDEN;
    else
      appendString(whole(part_, s));
    part_.clear();
    valueDone();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    addMember(whole(part_, s));
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code&) {
    valueBegin();
    out_ += hiding() ? HIDDEN : b ? "true" : "false";
    valueDone();
    return true;
  }
  bool on_null(json::error_code&) {
    valueBegin();
    out_ += "null";
    valueDone();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // An array or object still open.
  struct Level {
    bool object;
    std::size_t count = 0;        // elements or members so far
    std::size_t start = 0;        // in out_, just after the bracket
    std::size_t firstMember = 0;  // in members_
    std::size_t namesMark = 0;    // size of names_ at the start
    bool hideValue = false;       // the current member's, if scalar
  };

  static constexpr std::string_view HIDDEN = R"("*")";

  // A member of an open object: its decoded name, in the input when it
  // stands there as it is, else in names_; and its text "name":value,
  // without comma, in out_.
  struct Member {
    std::uint64_t prefix = 0;  // the name's first 8 bytes, in their order
    bool nameInInput = false;
    std::size_t nameAt = 0, nameSize = 0;
    std::size_t begin = 0, end = 0;
  };

 public:
  // The containers of a pass. Each thread keeps one for its next pass, so
  // that a small answer costs them no allocation.
  struct Workspace {
    std::vector<Level> levels;
    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::vector<Member> lastNames;  // the names order was found for
    std::string lastNameText, names, scratch, part, number, fixed;
    bool busy = false;

    void Clear() {
      forEach([](auto& c) { c.clear(); });
    }
    // What a large document grew is given back, not kept for good.
    void Trim() {
      forEach([](auto& c) {
        if (c.capacity() * sizeof(c[0]) > KEEP_BYTES) std::remove_reference_t<decltype(c)>().swap(c);
      });
    }

   private:
    static constexpr std::size_t KEEP_BYTES = 64 << 10;
    void forEach(auto f) {
      f(levels), f(members), f(order), f(lastNames);
      f(lastNameText), f(names), f(scratch), f(part), f(number), f(fixed);
    }
  };

 private:
  // Up to 8 bytes of s as a number that orders as the bytes do, a shorter
  // s padded with zeros: names that differ there compare in one step.
  static std::uint64_t prefixOf(std::string_view s) {
    std::uint64_t p = 0;
    if (s.size() >= 8) {
      unsigned char bytes[8];
      std::memcpy(bytes, s.data(), 8);
      for (unsigned char b : bytes) p = p << 8 | b;
      return p;
    }
    if (s.empty()) return 0;
    for (unsigned char b : s) p = p << 8 | b;
    return p << 8 * (8 - s.size());
  }

  int compareNames(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return name(a).compare(name(b));
  }

  // The whole text of a string, key or number whose earlier parts were
  // gathered in `parts`; the view may point into `parts`.
  static std::string_view whole(std::string& parts, json::string_view last) {
    if (parts.empty()) return {last.data(), last.size()};
    parts.append(last.data(), last.size());
    return parts;
  }

  std::string_view name(const Member& m) const {
    return {(m.nameInInput ? input_.data() : names_.data()) + m.nameAt, m.nameSize};
  }

  bool inInput(std::string_view s) const {
    auto p = reinterpret_cast<std::uintptr_t>(s.data());
    auto b = reinterpret_cast<std::uintptr_t>(input_.data());
    return p >= b && p + s.size() <= b + input_.size();
  }

  // A string of the input that needs no escape is copied with its quotes
  // in one piece.
  bool appendQuotedAsItIs(std::string_view s) {
    if (!inInput(s) || s.data() == input_.data() || s.data() + s.size() == input_.data() + input_.size() ||
        s.data()[-1] != '"' || s.data()[s.size()] != '"' || frame::PlainJsonPrefix(s) != s.size())
      return false;
    out_.append(s.data() - 1, s.size() + 2);
    return true;
  }

  void appendString(std::string_view s) {
    if (!appendQuotedAsItIs(s)) frame::AppendJsonString(out_, s, frame::InvalidUtf8::Replace);
  }

  // Array elements are separated here; members at their names.
  void valueBegin() {
    if (!levels_.empty() && !levels_.back().object && levels_.back().count++ > 0) out_.push_back(',');
  }

  // A scalar is hidden only as the value of a member, not inside an array.
  bool hiding() const { return !levels_.empty() && levels_.back().hideValue; }

  void valueDone() {
    if (!levels_.empty() && levels_.back().object) members_.back().end = out_.size();
  }

  void open(bool object, char bracket) {
    valueBegin();
    out_.push_back(bracket);
    levels_.push_back(Level{object, 0, out_.size(), members_.size(), names_.size(), false});
  }

  void addMember(std::string_view raw) {
    Level& level = levels_.back();
    if (level.count++ > 0) out_.push_back(',');
    const std::size_t begin = out_.size();
    std::string_view decoded = raw;
    if (!appendQuotedAsItIs(raw)) {
      std::size_t bad = FirstInvalidUtf8(raw);
      if (bad != std::string_view::npos) {
        ReplaceInvalidUtf8(raw, bad, fixed_);
        decoded = fixed_;
      }
      frame::AppendJsonString(out_, decoded);
    }
    out_.push_back(':');
    // Filled in place: a copy assembled on the stack costs more here.
    Member& m = members_.emplace_back();
    m.prefix = prefixOf(decoded);
    m.nameInInput = inInput(decoded);
    if (m.nameInInput) {
      m.nameAt = static_cast<std::size_t>(decoded.data() - input_.data());
    } else {
      m.nameAt = names_.size();
      names_.append(decoded);
    }
    m.nameSize = decoded.size();
    m.begin = begin;
    level.hideValue = hidden_ && hidden_(decoded);
  }

  // Puts the members in byte order of their names, the last of equal names
  // alone, and closes the object.
  void closeObject() {
    const Level level = levels_.back();
    levels_.pop_back();
    const Member* first = members_.data() + level.firstMember;
    const std::size_t count = members_.size() - level.firstMember;
    bool ordered = true;
    for (std::size_t i = 1; ordered && i < count; ++i) ordered = compareNames(first[i - 1], first[i]) < 0;
    if (!ordered) placeInOrder(level.start, first, sortedOrder(first, count));
    members_.resize(level.firstMember);
    names_.resize(level.namesMark);
    out_.push_back('}');
  }

  // The indices of the members to write, by name, the last of equal names
  // alone. Objects in an array mostly repeat their names in the same order,
  // so the order found last is kept for them.
  const std::vector<std::size_t>& sortedOrder(const Member* first, std::size_t count) {
    if (sameNamesAsLast(first, count)) return order_;
    lastNames_.clear();
    lastNameText_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      lastNames_.push_back(Member{first[i].prefix, false, lastNameText_.size(), first[i].nameSize, 0, 0});
      lastNameText_.append(name(first[i]));
    }
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [first, this](std::size_t a, std::size_t b) {
      int c = compareNames(first[a], first[b]);
      return c < 0 || (c == 0 && a < b);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (i + 1 == count || compareNames(first[order_[i]], first[order_[i + 1]]) != 0) order_[kept++] = order_[i];
    order_.resize(kept);
    return order_;
  }

  bool sameNamesAsLast(const Member* first, std::size_t count) const {
    if (count != lastNames_.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const Member& was = lastNames_[i];
      if (first[i].prefix != was.prefix || first[i].nameSize != was.nameSize) return false;
      if (was.nameSize > 8 && name(first[i]) != std::string_view(lastNameText_).substr(was.nameAt, was.nameSize))
        return false;
    }
    return true;
  }

  // Rewrites the members' text from `start` in `order`. All but the
  // largest member are set aside in scratch_, which stays small when one
  // member holds most of the object; that one moves within out_.
  void placeInOrder(std::size_t start, const Member* first, const std::vector<std::size_t>& order) {
    auto size = [first](std::size_t i) { return first[i].end - first[i].begin; };
    std::size_t largest = order.front();
    for (std::size_t i : order)
      if (size(i) > size(largest)) largest = i;
    const Member& big = first[largest];
    const std::size_t bigSize = big.end - big.begin;
    scratch_.assign(out_.data() + start, big.begin - start);
    scratch_.append(out_.data() + big.end, out_.size() - big.end);
    std::size_t bigAt = start;
    for (std::size_t i = 0; order[i] != largest; ++i) bigAt += size(order[i]) + 1;
    // The text keeps its length or shrinks, so every member lands inside it.
    char* text = out_.data();
    std::memmove(text + bigAt, text + big.begin, bigSize);
    std::size_t at = start;
    for (std::size_t i : order) {
      if (at != start) text[at++] = ',';
      const Member& m = first[i];
      if (i != largest) {
        const std::size_t saved = m.begin - start - (m.begin < big.begin ? 0 : bigSize);
        std::memcpy(text + at, scratch_.data() + saved, size(i));
      }
      at += size(i);
    }
    out_.resize(at);
  }

  bool number(json::string_view last, json::error_code& ec) {
    valueBegin();
    const std::size_t at = out_.size();
    bool inRange = AppendNumberText(out_, whole(number_, last));
    number_.clear();
    if (!inRange) {
      overflow_ = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    if (hiding()) {
      out_.resize(at);
      out_ += HIDDEN;
    }
    valueDone();
    return true;
  }

  std::string_view input_;
  HiddenName hidden_;
  std::string out_;
  std::vector<Level>& levels_;
  std::vector<Member>& members_;
  std::vector<std::size_t>& order_;
  std::vector<Member>& lastNames_;  // the names order_ was found for
  std::string& lastNameText_;
  std::string& names_;
  std::string& scratch_;
  std::string& part_;
  std::string& number_;
  std::string& fixed_;
  bool overflow_ = false;
};

Reencoder::Reencoder(std::string_view input, HiddenName hidden, Workspace& ws)
    : input_(input),
      hidden_(hidden),
      levels_(ws.levels),
      members_(ws.members),
      order_(ws.order),
      lastNames_(ws.lastNames),
      lastNameText_(ws.lastNameText),
      names_(ws.names),
      scratch_(ws.scratch),
      part_(ws.part),
      number_(ws.number),
      fixed_(ws.fixed) {
  ws.Clear();
  out_.reserve(input.size());
  // The output is about as long as the input, which is in memory already.
  if (out_.capacity() >= frame::MIN_PREFAULT_BYTES) frame::PrefaultForWriting(out_.data(), out_.capacity());
}

// The thread's workspace for one pass, or one of the pass's own when the
// thread's is in use further up the stack.
class WorkspaceLease {
 public:
  WorkspaceLease() : ws_(threadWorkspace.busy ? own_.emplace() : threadWorkspace) { ws_.busy = true; }
  ~WorkspaceLease() {
    ws_.Trim();
    ws_.busy = false;
  }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  Reencoder::Workspace& Get() { return ws_; }

 private:
  static thread_local Reencoder::Workspace threadWorkspace;
  std::optional<Reencoder::Workspace> own_;
  Reencoder::Workspace& ws_;
};

thread_local Reencoder::Workspace WorkspaceLease::threadWorkspace;

frame::Result<std::string> reencodeOnce(std::string_view text, HiddenName hidden) {
  using R = frame::Result<std::string>;
  json::parse_options opt;
  opt.max_depth = MAX_DEPTH;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = true;  // replaced by Reencoder, byte by byte
  WorkspaceLease lease;
  json::basic_parser<Reencoder> parser(opt, text, hidden, lease.Get());
  json::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().NumberOverflow()) return R::Failure("Reencode: number out of range");
    return R::Failure("Reencode: " + ec.message());
  }
  if (n != text.size()) return R::Failure("Reencode: invalid character after top-level value");
  return R::Success(parser.handler().Release());
}

}  // namespace

frame::Result<std::string> Reencode(std::string_view text, HiddenName hidden) {
  return ReadForgivingSurrogates(text, [hidden](std::string_view t) { return reencodeOnce(t, hidden); });
}

}  // namespace relay
