/*
 * Converts JSON text to a boost::json value and back. For decoding, decodeOnce runs a basic_parser
 * whose events reach Builder; it gathers split texts, pushes finished values on a stack and
 * releases the root once the whole input has been accepted. For encoding, a Writer walks the value
 * recursively and appends to the caller's string, sorting each object's members through pointers
 * and leaving the value itself untouched.
 */
#include "relay/json_codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "frame/core/json_text.h"
#include "relay/json_repair.h"

namespace relay {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------- decoding

// Builds the value from basic_parser events; numbers are converted from their
// own text because the library's conversion is not correctly rounded.
class Builder {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t amounts to no
  // limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The storage has to be set before the first push, since the stack builds its values in it.
  explicit Builder(json::storage_ptr sp) { stack_.reset(std::move(sp)); }

  // Valid only after a complete document, when the stack holds exactly one value.
  json::value Release() { return stack_.release(); }
  bool NumberOverflow() const { return overflow_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    // The n elements already lie on top of the stack and are folded into one array. For [1,[2,3]]
    // the inner end folds 2 and 3, and the outer end then folds 1 and that array, n being 2 both
    // times.
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);  // keeps the last of duplicate keys
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    // The parser may deliver a text in pieces; the earlier ones wait here for the last, which
    // comes through on_string. Keys share the buffer, as a key and a string are not read at the
    // same time.
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(finishText(s));
    text_.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(finishText(s));
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser's own conversion is ignored in all three number events, so integers become doubles
  // too: 9007199254740993 is stored as 9007199254740992.
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The whole text of a string or key, invalid UTF-8 replaced. The view may
  // point into text_, so the caller clears text_ only after using it.
  json::string_view finishText(json::string_view last) {
    std::string_view whole(last.data(), last.size());
    // A text that came in one piece is used where it stands, without a copy.
    if (!text_.empty()) {
      text_.append(last.data(), last.size());
      whole = text_;
    }
    // Checked on the joined text, because a multi-byte character split between two parts would
    // look invalid in each.
    std::size_t bad = FirstInvalidUtf8(whole);
    if (bad != std::string_view::npos) {
      ReplaceInvalidUtf8(whole, bad, fixed_);
      whole = fixed_;
    }
    return json::string_view(whole.data(), whole.size());
  }

  bool finishNumber(json::string_view last, json::error_code& ec) {
    std::string_view whole(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      whole = number_;
    }
    double d = 0;
    bool inRange = ReadNumber(whole, d);
    // Cleared only after the read, since whole may view number_, and before the range test, so
    // that both outcomes leave it empty.
    number_.clear();
    if (!inRange) {
      // Returning false with ec set stops the parser. The flag lets decodeOnce tell a number such
      // as 1e400 from a syntax error and give its own message.
      overflow_ = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(d);
    return true;
  }

  json::value_stack stack_;
  std::string text_;
  std::string fixed_;
  std::string number_;
  bool overflow_ = false;
};

frame::Result<json::value> decodeOnce(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = MAX_DEPTH;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = true;  // replaced by Builder, byte by byte
  // The tree's values share this resource, and their storage pointers keep it alive after the
  // parser is gone. Its memory is given back all at once, so parts of the tree removed earlier
  // free nothing.
  json::basic_parser<Builder> parser(opt, json::make_shared_resource<json::monotonic_resource>());
  json::error_code ec;
  // The false says that no more input follows, which makes a text that breaks off early an error
  // instead of a pause.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().NumberOverflow()) return frame::Result<json::value>::Failure("Decode: number out of range");
    return frame::Result<json::value>::Failure("Decode: " + ec.message());
  }
  // The parser stops without an error at the first character that cannot belong to the document,
  // as at the x in "1 x"; only the count shows it.
  if (n != text.size()) return frame::Result<json::value>::Failure("Decode: invalid character after top-level value");
  return frame::Result<json::value>::Success(parser.handler().Release());
}

// ---------------------------------------------------------------- encoding

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Recurses once per nesting level. Decode bounds the depth by MAX_DEPTH, but for a value built
  // in code the caller has to keep it within the stack.
  void Write(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      // Decode yields only doubles, so the two integer kinds come from values built in code; they
      // are written with all their digits.
      case json::kind::int64: appendInteger(v.get_int64()); break;
      case json::kind::uint64: appendInteger(v.get_uint64()); break;
      case json::kind::double_: AppendDouble(out_, v.get_double()); break;
      case json::kind::string: {
        const json::string& s = v.get_string();
        frame::AppendJsonString(out_, std::string_view(s.data(), s.size()));
        break;
      }
      case json::kind::array: writeArray(v.get_array()); break;
      case json::kind::object: writeObject(v.get_object()); break;
    }
  }

 private:
  template <class I>
  void appendInteger(I i) {
    // Both the lowest int64 and the highest uint64 take 20 characters, so the buffer suffices.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  void writeArray(const json::array& a) {
    out_.push_back('[');
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      Write(e);
    }
    out_.push_back(']');
  }

  // Sorting works on one shared vector of member pointers: each object uses
  // the range above its caller's, so nesting allocates nothing new.
  void writeObject(const json::object& o) {
    // With three outer members at 0 to 2, an object nested in one of them starts at base 3 and
    // cuts the vector back to 3 when done, so the outer loop finds its range unchanged.
    const std::size_t base = order_.size();
    for (const json::key_value_pair& kv : o) order_.push_back(&kv);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
              [](const json::key_value_pair* a, const json::key_value_pair* b) {
                // Keys within one object are unique, so the unstable sort still gives one fixed
                // order.
                json::string_view ka = a->key(), kb = b->key();
                return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
              });
    out_.push_back('{');
    const std::size_t end = base + o.size();
    for (std::size_t i = base; i < end; ++i) {
      const json::key_value_pair* kv = order_[i];  // order_ may grow below
      if (i != base) out_.push_back(',');
      json::string_view k = kv->key();
      frame::AppendJsonString(out_, std::string_view(k.data(), k.size()));
      out_.push_back(':');
      Write(kv->value());
    }
    out_.push_back('}');
    // Drops this object's range but keeps the capacity for the next one.
    order_.resize(base);
  }

  std::string& out_;
  std::vector<const json::key_value_pair*> order_;
};

}  // namespace

// decodeOnce makes a new parser and new storage on each call, so a failed pass leaves nothing
// behind for another.
frame::Result<json::value> Decode(std::string_view text) { return ReadForgivingSurrogates(text, decodeOnce); }

// Appends after whatever out already holds, which lets callers write a value into the middle of a
// larger text.
void Encode(std::string& out, const json::value& v) {
  Writer w(out);
  w.Write(v);
}

std::string Encode(const json::value& v, std::size_t sizeHint) {
  std::string out;
  // Only a hint: a value too small costs regrowth, not correctness.
  out.reserve(sizeHint);
  Encode(out, v);
  return out;
}

}  // namespace relay
