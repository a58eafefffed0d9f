/*
 * Parses JSON text into a value while recording, in a parallel tree, which keys repeated and which
 * integers were rounded, then replays the value to record readers with those repeats visible. A
 * SAX handler builds both at once, and its stack of open containers gives the path at which a note
 * is filed. The reader walks value and record in step, handing each child's record down with the
 * child; has_element and next_key choose the current value, and the calls that consume it clear
 * it.
 */
#include "common/repeated_keys.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace qel::json {

bool RepeatedKeys::repeats(std::string_view key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key, std::less<>());
}

const RepeatedKeys* RepeatedKeys::member(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

const RepeatedKeys* RepeatedKeys::element(size_t index) const {
  auto it = elements_.find(index);
  return it == elements_.end() ? nullptr : &it->second;
}

// Numbers directly in this container come before nested ones: if member a holds an object with
// such a number and b is one itself, the text of b is returned.
std::optional<std::string> RepeatedKeys::rounded_number() const {
  if (!rounded_members_.empty()) return rounded_members_.begin()->second;
  if (!rounded_elements_.empty()) return rounded_elements_.begin()->second;
  for (const auto& [_, inner] : members_) {
    if (auto found = inner.rounded_number()) return found;
  }
  for (const auto& [_, inner] : elements_) {
    if (auto found = inner.rounded_number()) return found;
  }
  return std::nullopt;
}

bool is_integer_text(std::string_view written) {
  return !written.empty() && written.find_first_of(".eE") == std::string_view::npos;
}

// Keeps keys_ sorted for the binary search in repeats; a key met three times is still stored once.
void RepeatedKeys::add(std::string key) {
  auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (at == keys_.end() || *at != key) keys_.insert(at, std::move(key));
}

namespace {

// Builds the value as nlohmann's own DOM parser does (a later value of a key replaces the earlier
// one) and notes each key met again, by the path of its object.
class RepeatsSax {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& written) {
    // Placed first, because the index size() - 1 below counts the new element. A number that is
    // the whole text has no container and is not noted.
    place(v);
    // An integer too long for 64 bits reads as the nearest double: noted with its text.
    if (is_integer_text(written) && !open_.empty()) {
      RepeatedKeys& here = slot(open_.size());
      const Open& top = open_.back();
      if (top.node->is_array()) {
        here.add_rounded_element(top.node->size() - 1, written);
      } else {
        here.add_rounded_member(*top.key, written);
      }
    }
    return true;
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Open& top = open_.back();
    auto [it, inserted] = top.node->get_ref<Value::object_t&>().try_emplace(std::move(k));
    // top.key names the member for slot while its value is read; member_ is where place writes
    // that value.
    top.key = &it->first;
    member_ = &it->second;
    if (!inserted) {
      // The earlier value goes, and with it what was noted inside it.
      *member_ = Value();
      RepeatedKeys& here = slot(open_.size());
      // For {"a":{"x":1,"x":2},"a":3} the note on x under a is dropped and a itself is noted, so
      // the record matches the value 3.
      here.forget_member(it->first);
      here.add(it->first);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }

  ParsedWithRepeats take(bool ok) {
    ParsedWithRepeats out;
    if (!ok || errored_) {
      out.value = Value(Value::value_t::discarded);
      return out;
    }
    out.value = std::move(root_);
    // Also set when only a rounded integer was noted.
    if (repeats_ && !repeats_->empty()) out.repeats = std::move(repeats_);
    return out;
  }

 private:
  struct Open {
    Value* node;
    const std::string* key = nullptr;  // an object's member being read
  };

  template <class V>
  Value* place(V&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Open& top = open_.back();
    if (top.node->is_array()) {
      auto& array = top.node->get_ref<Value::array_t&>();
      // Growing may move the elements, but only the innermost open container grows, so no node in
      // open_ points at them.
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    *member_ = Value(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Value empty) {
    Value* node = place(std::move(empty));
    open_.push_back(Open{node});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // The record of the open container at depth `depth` (1 the outermost), made on the way.
  RepeatedKeys& slot(size_t depth) {
    // In {"a":[{"k":1,"k":2}]} the inner object is at depth 3: step 1 takes the slot of member a,
    // step 2 that of element 0. An element is placed before it is opened, so size() - 1 is its
    // index.
    if (!repeats_) repeats_ = std::make_shared<RepeatedKeys>();
    RepeatedKeys* at = repeats_.get();
    for (size_t i = 1; i < depth; ++i) {
      const Open& parent = open_[i - 1];
      at = parent.node->is_array() ? &at->element_slot(parent.node->size() - 1) : &at->member_slot(*parent.key);
    }
    return *at;
  }

  Value root_;
  std::vector<Open> open_;
  Value* member_ = nullptr;
  std::shared_ptr<RepeatedKeys> repeats_;
  bool errored_ = false;
};

}  // namespace

ParsedWithRepeats parse_keeping_repeats(std::string_view text) {
  RepeatsSax sax;
  const bool ok = Value::sax_parse(text, &sax);
  return sax.take(ok);
}

// ---------------------------------------------------------------------------------------------
// RepeatsReader

Result<Scalar> RepeatsReader::scalar() {
  auto out = plain_at().scalar();
  cur_ = nullptr;
  return out;
}

Status RepeatsReader::begin_array() {
  stack_.push_back(Frame{cur_, 0, Value::const_iterator{}, cur_repeats_});
  cur_ = nullptr;
  cur_repeats_ = nullptr;
  return Ok();
}

Result<bool> RepeatsReader::has_element() {
  Frame& f = stack_.back();
  if (f.index >= f.node->size()) return false;
  cur_repeats_ = f.repeats ? f.repeats->element(f.index) : nullptr;
  cur_ = &(*f.node)[f.index++];
  return true;
}

// taken is the number of elements the caller read: with 5 present and 3 taken the error says
// invalid length 5.
Status RepeatsReader::end_array(size_t taken) {
  const size_t total = stack_.back().node->size();
  stack_.pop_back();
  cur_ = nullptr;
  if (total > taken) return Err(fmt::format("invalid length {}, expected fewer elements in array", total));
  return Ok();
}

Status RepeatsReader::begin_object() {
  stack_.push_back(Frame{cur_, 0, cur_->cbegin(), cur_repeats_});
  cur_ = nullptr;
  cur_repeats_ = nullptr;
  return Ok();
}

// With a repeated and b not, the calls give a, a, b and then an empty optional. again is set on
// the first a and cleared on the second.
Result<std::optional<std::string_view>> RepeatsReader::next_key() {
  Frame& f = stack_.back();
  if (f.again) {
    // The repeated key once more, with the one value the object holds for it.
    f.again = false;
    // The iterator was already advanced past the key, so the entry is one back.
    auto last = std::prev(f.it);
    std::string_view key = last.key();
    cur_ = &last.value();
    cur_repeats_ = f.repeats->member(key);
    return std::optional<std::string_view>(key);
  }
  if (f.it == f.node->cend()) return std::optional<std::string_view>();
  std::string_view key = f.it.key();
  cur_ = &f.it.value();
  ++f.it;
  if (f.repeats) {
    cur_repeats_ = f.repeats->member(key);
    f.again = f.repeats->repeats(key);
  } else {
    cur_repeats_ = nullptr;
  }
  return std::optional<std::string_view>(key);
}

Status RepeatsReader::end_object() {
  stack_.pop_back();
  cur_ = nullptr;
  cur_repeats_ = nullptr;
  return Ok();
}

Status RepeatsReader::skip() {
  // The frame moved on when the value was met, so dropping cur_ is all a skip takes.
  cur_ = nullptr;
  return Ok();
}

Result<Value> RepeatsReader::take_value() {
  const Value& v = *cur_;
  cur_ = nullptr;
  // Copied, because root is borrowed and stays unchanged.
  return Value(v);
}

}  // namespace qel::json
