// Keys that the JSON text of a value gave more than once in one object, and a reader of the value
// that lets record readers see them.
//
// A free-form JSON value holds each key once (the last one given). parse_keeping_repeats parses text
// as nlohmann's parser does and records beside the value where keys repeated, by their path from the
// root; RepeatsReader reads the value like a borrowed ValueReader and meets each repeated key twice
// in a row (with the one value the object holds), as the text reader would, so that records refuse
// it with "duplicate field".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_reader.h"

namespace qel::json {

class RepeatedKeys {
 public:
  bool empty() const {
    return keys_.empty() && members_.empty() && elements_.empty() && rounded_members_.empty() &&
           rounded_elements_.empty();
  }
  // Whether `key` occurred more than once in this object (its value is the last one given).
  bool repeats(std::string_view key) const;
  // The repeats inside the value of member `key` or of element `index`; none when there are none.
  const RepeatedKeys* member(std::string_view key) const;
  const RepeatedKeys* element(size_t index) const;

  void add(std::string key);
  RepeatedKeys& member_slot(const std::string& key) { return members_[key]; }
  RepeatedKeys& element_slot(size_t index) { return elements_[index]; }
  // Forgets what the value of member `key` held (a later value of the key replaces it).
  void forget_member(const std::string& key) {
    members_.erase(key);
    rounded_members_.erase(key);
  }
  bool operator==(const RepeatedKeys&) const = default;

  // Integers written with more digits than a 64-bit integer holds, which the value holds rounded
  // to the nearest double: noted by member or element with the text as written.
  void add_rounded_member(const std::string& key, std::string written) { rounded_members_[key] = std::move(written); }
  void add_rounded_element(size_t index, std::string written) { rounded_elements_[index] = std::move(written); }
  // The text of the first such integer anywhere inside (by member name, then element index).
  std::optional<std::string> rounded_number() const;

 private:
  std::vector<std::string> keys_;  // sorted, each once
  std::map<std::string, RepeatedKeys, std::less<>> members_;
  std::map<size_t, RepeatedKeys> elements_;
  std::map<std::string, std::string, std::less<>> rounded_members_;
  std::map<size_t, std::string> rounded_elements_;
};

// Whether `written`, the text of a JSON number, is an integer (no fraction, no exponent).
bool is_integer_text(std::string_view written);

struct ParsedWithRepeats {
  // As Value::parse(text, nullptr, false) gives it (discarded when the text is refused).
  Value value;
  // Null when no key repeated anywhere.
  std::shared_ptr<const RepeatedKeys> repeats;
};
ParsedWithRepeats parse_keeping_repeats(std::string_view text);

// A borrowed reader of `root` (left unchanged, strings copied) that meets the repeated keys twice.
// Without repeats it reads exactly as ValueReader<false>.
class RepeatsReader final : public Reader {
 public:
  RepeatsReader(const Value& root, const RepeatedKeys* repeats) : plain_(root), cur_(&root), cur_repeats_(repeats) {}

  Result<Kind> peek() override { return plain_at().peek(); }
  Result<Scalar> scalar() override;
  Error invalid_type(std::string_view expected) override { return plain_at().invalid_type(expected); }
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
  struct Frame {
    const Value* node;
    size_t index;
    Value::const_iterator it;
    const RepeatedKeys* repeats;
    bool again = false;  // the key just met is met once more
  };
  // A plain reader at the current value, for the texts and scalars of ValueReader.
  ValueReader<false>& plain_at() {
    plain_ = ValueReader<false>(*cur_);
    return plain_;
  }

  ValueReader<false> plain_;
  const Value* cur_;
  const RepeatedKeys* cur_repeats_;
  std::vector<Frame> stack_;
};

}  // namespace qel::json
