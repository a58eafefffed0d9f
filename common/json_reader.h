// Readers that walk one JSON input value by value, for the record codec (common/codec.h).
//
// Two inputs exist:
//   - a JSON value (ValueReader): owned (strings and nested values are moved out) or borrowed
//     (left unchanged, strings copied). Errors carry no position.
//   - JSON text (TextReader): a strict streaming reader. Members are met in the order of the text,
//     repeated keys stay visible to the record reader, nesting is limited, and every error ends with
//     " at line L column C" (both from 1; the column counts bytes of the line consumed so far).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qel::json {

// Kind of the next value as seen before reading it.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A null, boolean, number or string that was read.
struct Scalar {
  enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String };
  Type type = Type::Null;
  bool b = false;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed (always negative)
  double f = 0;    // Float
  std::string s;
  // A Float read from the text of an integer (-0, or beyond 64 bits), when the reader words such
  // numbers as written: that text. The description then names an integer.
  std::string integer_text;

  // The value's description in error texts (see describe()).
  std::string describe() const;
};

class Reader {
 public:
  virtual ~Reader() = default;

  // Kind of the next value, without consuming it.
  virtual Result<Kind> peek() = 0;
  // Consumes the next value, which must be a null, boolean, number or string.
  virtual Result<Scalar> scalar() = 0;
  // "invalid type: <next value>, expected <expected>". Text input consumes a scalar first, so the
  // position lies after it; a container is not consumed.
  virtual Error invalid_type(std::string_view expected) = 0;
  // An error with this message at the current position (text input appends the position).
  virtual Error error(std::string message) = 0;

  virtual Status begin_array() = 0;
  // True when another element follows; the next value is then that element.
  virtual Result<bool> has_element() = 0;
  // Closes the array after `taken` elements were read. Surplus elements fail.
  virtual Status end_array(size_t taken) = 0;

  virtual Status begin_object() = 0;
  // The next member's key (valid until the next call), or none at the end. The member's value is
  // then read or skipped.
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  virtual Status end_object() = 0;

  // Consumes the next value without looking at it (text input still checks its syntax).
  virtual Status skip() = 0;
  // Consumes the next value as a free-form JSON value.
  virtual Result<Value> take_value() = 0;
};

// Reads from a JSON value. `Owned` readers move strings and nested values out of the input.
// In content mode (the buffered fields of a tagged variant) a surplus array element fails with
// "invalid length N, expected K elements in sequence" instead of "... fewer elements in array".
template <bool Owned>
class ValueReader final : public Reader {
 public:
  using Node = std::conditional_t<Owned, Value, const Value>;
  explicit ValueReader(Node& root, bool content_mode = false) : cur_(&root), content_(content_mode) {}

  Result<Kind> peek() override;
  Result<Scalar> scalar() override;
  Error invalid_type(std::string_view expected) override;
  Error error(std::string message) override { return Error(std::move(message)); }
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(size_t taken) override;
  Status begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Status end_object() override;
  Status skip() override;
  Result<Value> take_value() override;

 private:
  using Iter = std::conditional_t<Owned, Value::iterator, Value::const_iterator>;
  struct Frame {
    Node* node;
    size_t index;
    Iter it;
  };
  Node* cur_;
  bool content_;
  std::vector<Frame> stack_;
};

extern template class ValueReader<true>;
extern template class ValueReader<false>;

// Strict reader of JSON text (see top of file). `max_depth` is the deepest nesting of arrays and
// objects accepted; one more fails with "recursion limit exceeded".
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text, int max_depth = 128) : s_(text), max_depth_(max_depth) {}

  // Numbers written as integers that no 64-bit integer holds (-0, or beyond 64 bits) are read as
  // floats all the same; with this set their description in error texts is the integer as
  // written ("integer `-0`") instead of the float ("floating point `-0.0`").
  void word_integers_as_written() { integers_as_written_ = true; }

  // After the top-level value only white space may follow ("trailing characters").
  Status finish();

  Result<Kind> peek() override;
  Result<Scalar> scalar() override;
  Error invalid_type(std::string_view expected) override;
  Error error(std::string message) override { return at(i_, std::move(message)); }
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(size_t taken) override;
  Status begin_object() override;
  Result<std::optional<std::string_view>> next_key() override;
  Status end_object() override;
  Status skip() override;
  Result<Value> take_value() override;

 private:
  Error at(size_t index, std::string message) const;
  Error peek_error(std::string message) const;
  bool eof() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }
  void skip_ws();
  Status colon();
  Status enter();
  void leave();
  // Moves to the next element or member of the open container; false at its closing bracket.
  Result<bool> next_item(char close, const char* eof_message, const char* separator_message);
  Result<std::string> parse_string();
  Result<Scalar> parse_number();
  Status parse_ident(std::string_view rest);
  Status read_value(Value* out);

  std::string_view s_;
  size_t i_ = 0;
  int max_depth_;
  bool integers_as_written_ = false;
  int depth_ = 0;
  bool colon_pending_ = false;
  std::vector<bool> first_;  // per open container: no element or member met yet
  std::string key_;
};

// Parses JSON text into a value with the strict reader's rules and error texts. Repeated keys:
// the last one wins.
Result<Value> parse(std::string_view text);

}  // namespace qel::json
