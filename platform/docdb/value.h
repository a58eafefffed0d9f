// Values of the document database: none (absent) distinct from null, integers distinct from floats
// (signed 64-bit, and unsigned ones above the signed range kept exactly as their own kind), strings, booleans, arrays, objects whose keys are kept in byte order, record ids, bytes and
// datetimes; plus their conversion to and from JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace qel::docdb {

struct NoneT {
  bool operator==(const NoneT&) const = default;
};
struct NullT {
  bool operator==(const NullT&) const = default;
};

// A record identifier: a table name and any key text (empty, ":" and digits included).
struct RecordId {
  std::string table;
  std::string key;
  bool operator==(const RecordId&) const = default;
  // "table:key", the key wrapped in ⟨ ⟩ unless it is a plain identifier that is not all digits.
  std::string to_string() const;
};

// A point in time, UTC, nanoseconds since 1970-01-01.
struct Datetime {
  int64_t nanos = 0;
  bool operator==(const Datetime&) const = default;
  // RFC 3339 with "Z" and as many fraction digits as needed (none for whole seconds).
  std::string to_string() const;
};

struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// An array of numbers held packed as float32: the same value as the Array of those numbers (as
// floats), in one allocation instead of one Value per number. Callers hand vectors (embeddings)
// in this form; every operation on values treats it as that array, a field defined
// `array<float>` stores it unchanged, and nothing the database answers is packed.
struct Floats {
  std::vector<float> values;
  bool operator==(const Floats&) const = default;
};

class Value;

namespace detail {

// Blocks of one size that a thread freed, kept for its next allocations of that size (at most
// kKeptBlocks; the rest go back to the heap). Objects are built and dropped by the thousand in a
// query's answer, and their tree nodes are all of one size, which the general heap serves slowly
// once more than a handful are freed in a row. The list itself is trivially destructible, so it
// stays usable while the thread ends: a guard hands the kept blocks back then, and blocks freed
// after that go straight to the heap. Sanitizer builds use the heap alone, which sees every block.
template <std::size_t Size>
class RecycledBlocks {
 public:
  static constexpr std::size_t kKeptBlocks = 4096;

  static void* take() {
    List& l = list();
    if (l.head == nullptr) return ::operator new(Size);
    --l.count;
    Link* const p = std::exchange(l.head, l.head->next);
    // The next block asked for is fetched meanwhile: blocks freed a while ago have left the
    // processor's caches, and each one read tells where the next one is.
    if (l.head != nullptr) __builtin_prefetch(l.head, 1);
    return p;
  }
  static void give(void* p) {
    List& l = list();
    if (l.closed || l.count == kKeptBlocks) return ::operator delete(p);
    if (!l.guarded) {
      l.guarded = true;
      thread_local Guard guard;  // its end drains the list
      (void)guard;
    }
    l.head = new (p) Link{l.head};
    ++l.count;
  }

 private:
  struct Link {
    Link* next;
  };
  struct List {
    Link* head;
    std::size_t count;
    bool guarded;
    bool closed;
  };
  struct Guard {
    ~Guard() {
      List& l = list();
      l.closed = true;
      while (l.head != nullptr) ::operator delete(std::exchange(l.head, l.head->next));
      l.count = 0;
    }
  };
  static_assert(Size >= sizeof(Link));
  static List& list() {
    thread_local constinit List l{nullptr, 0, false, false};
    return l;
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRecycleBlocks = false;
#else
inline constexpr bool kRecycleBlocks = true;
#endif

// The allocator of objects' tree nodes: single nodes come from the thread's recycled blocks.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (kRecycleBlocks && n == 1) return static_cast<T*>(RecycledBlocks<sizeof(T)>::take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (kRecycleBlocks && n == 1) return RecycledBlocks<sizeof(T)>::give(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
};

}  // namespace detail

using Array = std::vector<Value>;
// Keys in byte order (std::less<std::string>).
using Object = std::map<std::string, Value, std::less<std::string>, detail::NodeAllocator<std::pair<const std::string, Value>>>;

// An object held by several values at once (Value::shared_object): one allocation with the
// object and its count of holders.
class SharedObject {
  struct Held {
    std::atomic<long> holders;
    Object object;
  };

 public:
  SharedObject() = default;
  explicit SharedObject(Object o);
  SharedObject(const SharedObject& o) noexcept : p_(o.p_) {
    if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedObject(SharedObject&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedObject& operator=(SharedObject o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedObject();

  const Object& operator*() const { return p_->object; }
  // Whether this is the one holder left. The others let go before this answers (their release
  // pairs with its acquire), so the object may then change: no one else reads it.
  bool sole() const { return p_ && p_->holders.load(std::memory_order_acquire) == 1; }
  // The object, to change while sole().
  Object& object() { return p_->object; }
  // Another holder of an object this holds alone (sole()). No one else holds it, so no one else
  // counts at the same time: the count is set, not added to with a locked instruction (which waits
  // for the count's memory before anything after it goes on).
  SharedObject second_holder() const {
    p_->holders.store(2, std::memory_order_relaxed);
    return SharedObject(p_);
  }
  // Asks the processor for the count's memory ahead of a change to it.
  void prefetch() const { __builtin_prefetch(p_, 1); }
  bool operator==(const SharedObject& o) const { return p_ == o.p_; }

 private:
  explicit SharedObject(Held* counted) : p_(counted) {}
  Held* p_ = nullptr;
};

class Value {
 public:
  using Storage =
      std::variant<NoneT, NullT, bool, int64_t, double, std::string, RecordId, Bytes, Datetime, Array, Object, Floats,
                   uint64_t, std::shared_ptr<const std::string>, SharedObject>;
  // UInt holds only integers above INT64_MAX (up to UINT64_MAX); every smaller one is an Int.
  enum class Kind { None, Null, Bool, Int, Float, String, RecordId, Bytes, Datetime, Array, Object, Floats, UInt };

  Value() = default;
  Value(NoneT) {}
  Value(NullT v) : v_(v) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(RecordId r) : v_(std::move(r)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Datetime d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Floats f) : v_(std::move(f)) {}

  static Value null() { return Value(NullT{}); }
  // An unsigned integer: an Int when it fits, else a UInt.
  static Value from_unsigned(uint64_t u) {
    Value v;
    if (u <= static_cast<uint64_t>(INT64_MAX)) v.v_ = static_cast<int64_t>(u);
    else v.v_ = u;
    return v;
  }

  Kind kind() const {
    const size_t i = v_.index();
    return i == kSharedString ? Kind::String : i == kSharedObject ? Kind::Object : static_cast<Kind>(i);
  }
  bool is_none() const { return kind() == Kind::None; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_number() const { return is_int() || is_float() || is_uint(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_record_id() const { return kind() == Kind::RecordId; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_datetime() const { return kind() == Kind::Datetime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_floats() const { return kind() == Kind::Floats; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_number() const {
    return is_int() ? static_cast<double>(as_int()) : is_uint() ? static_cast<double>(as_uint()) : as_float();
  }
  const std::string& as_string() const {
    if (v_.index() == kSharedString) return *std::get<kSharedString>(v_);
    return std::get<std::string>(v_);
  }
  // A shared text is copied here first: a change never reaches the other holders.
  std::string& as_string() {
    if (v_.index() == kSharedString) v_ = std::string(*std::get<kSharedString>(v_));
    return std::get<std::string>(v_);
  }
  // The same string, its text held once for this value and all its copies (which then copy a
  // pointer, not the text). It reads and compares as the string it holds; as_string() on a copy
  // that may change it makes that copy's own text first.
  static Value shared(std::string s) {
    Value v;
    v.v_ = std::make_shared<const std::string>(std::move(s));
    return v;
  }
  // The same, the string and its count of holders (not its characters) in memory from `alloc`.
  template <class Alloc>
  static Value shared(std::string s, const Alloc& alloc) {
    Value v;
    v.v_ = std::allocate_shared<const std::string>(alloc, std::move(s));
    return v;
  }
  const RecordId& as_record_id() const { return std::get<RecordId>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const Datetime& as_datetime() const { return std::get<Datetime>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const {
    if (v_.index() == kSharedObject) return *std::get<kSharedObject>(v_);
    return std::get<Object>(v_);
  }
  // A shared object is copied here first: a change never reaches the other holders.
  Object& as_object() {
    if (v_.index() == kSharedObject) v_ = Object(*std::get<kSharedObject>(v_));
    return std::get<Object>(v_);
  }
  // The object `o` holds, held with every other holder of it (copies of this value copy a
  // pointer). It reads and compares as that object, and as_object() on a copy that may change it
  // makes that copy's own object first. A holder may change the object only while it is the
  // last one (SharedObject::sole; see CachedRows::Made).
  static Value shared_object(SharedObject o) { return Value(std::move(o)); }
  // The same, made in place (Array::emplace_back(object)), with no value moved or dropped on the way.
  explicit Value(SharedObject o) : v_(std::in_place_type<SharedObject>, std::move(o)) {}
  // A float value set anew in place; false (and nothing changed) when this holds another kind.
  bool set_float(double d) {
    double* f = std::get_if<double>(&v_);
    if (f) *f = d;
    return f != nullptr;
  }
  const Floats& as_floats() const { return std::get<Floats>(v_); }

  // Member of an object (none when absent or when this is not an object).
  const Value& get(const std::string& key) const;
  // Truth as conditions use it: none, null, false, 0, "" and empty containers are false.
  bool truthy() const;

  // A string or an object may be held either way (owned, or shared: see shared() and
  // shared_object()); the rest hold their kind's alternative.
  const Storage& storage() const { return v_; }

  // Equality as the statement language's "=" sees it: 1 = 1.0; otherwise same kind and same content.
  friend bool operator==(const Value& a, const Value& b);
  // Total order used by ORDER BY and "<": by kind rank (none < null < bool < number < string <
  // datetime < record id < bytes < array < object), then by content.
  friend int compare(const Value& a, const Value& b);

  // JSON text of to_json(*this); handy in tests and logs.
  std::string to_json_text() const;

 private:
  static constexpr size_t kSharedString = 13;
  static constexpr size_t kSharedObject = 14;
  Storage v_;
};

inline SharedObject::SharedObject(Object o) : p_(new Held{{1}, std::move(o)}) {}
inline SharedObject::~SharedObject() {
  if (p_ && p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

// The deepest nesting of arrays and objects a value may have when it comes from JSON or goes into
// or out of storage ([[1]] is 2 deep). Conversions and other walks over values recurse once per
// level, so every way in refuses deeper values with too_deep(); the statement language can only
// add its own (bounded) nesting on top. SQLite's JSON functions give up at 2,000 levels, so a
// stored record always stays readable by the conditions compiled to SQL.
inline constexpr int kMaxValueDepth = 1000;
// "The value nests arrays and objects more than 1000 levels deep"
Error too_deep();

// `v` with every packed array (Floats) inside it made an Array of its numbers, as floats.
Value unpacked(const Value& v);

// JSON conversion for callers. Record ids become their "table:key" text, datetimes RFC 3339
// text, bytes an array of integers 0..255; none at the top becomes null and none members of
// objects are left out.
nlohmann::json to_json(const Value& v);
// JSON to value: null, booleans, integers (unsigned beyond int64 as UInt), floats, strings,
// arrays and objects. JSON has no record ids, bytes or datetimes, so none are produced. Fails
// (too_deep) for JSON nested more than kMaxValueDepth deep.
Result<Value> from_json(const nlohmann::json& j);

// Storage form (inside the database file): record ids, bytes, datetimes, NaN/infinite floats and
// none inside arrays are strings tagged with a leading \x01 byte; a genuine string that starts
// with \x01 gets one more \x01 in front. Other values are plain JSON. Tagging keeps every stored
// document plain JSON, so SQLite's JSON functions and expression indexes work on it, while the
// tag prefixes keep kinds apart in SQL (a record id never equals a string) and the fixed-width
// datetime text sorts as time does. Both directions fail (too_deep) past kMaxValueDepth.
Result<nlohmann::json> to_storage(const Value& v);
Result<Value> from_storage(const nlohmann::json& j);
// from_storage(parse(text)) in one pass, without building the JSON tree in between: a stored
// document (or a member of one) read straight into a Value. Fails when the text is not one JSON
// value or nests too deep (too_deep).
Result<Value> from_storage_text(std::string_view text);
// The storage form of `v` lying `depth` arrays and objects deep inside a stored value (the nesting
// limit counts from the top of the stored value).
Result<nlohmann::json> to_storage_at_depth(const Value& v, int depth);
// The SQL text form of a string-like value (string, record id, datetime, bytes) inside storage.
std::string storage_text(const Value& v);
// The value a stored string stands for: from_storage of the JSON string `s` (tagged kinds decoded),
// without the JSON value in between.
Value from_storage_string(std::string s);

}  // namespace qel::docdb
