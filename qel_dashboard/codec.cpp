#include "qel_dashboard/codec.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "qel_dashboard/schema.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Message;
using google::protobuf::Reflection;
template <class T>
using List = google::protobuf::RepeatedPtrField<T>;
template <class V>
using Map = google::protobuf::Map<std::string, V>;

enum WireType : uint32_t { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kThirtyTwoBit = 5 };

// Encoding walks the message twice in the same order through the generated accessors. The first
// walk (the measure functions) measures every nested message and map entry once, innermost first,
// and leaves the body lengths in a trail in walk order; the second (write) writes straight into the
// output sized by the first, taking each nested length from the trail.
using Trail = std::vector<size_t>;
class Writer;
class Reader;

// measure, write and read of every message of the schema, generated from it; they lay out which
// of the helpers below each field uses.
#include "qel_dashboard/codec_messages_decl.inc"

constexpr size_t varint_size(uint64_t v) {
  // 1 + the number of further 7-bit groups that the significant bits need.
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<size_t>((bits + 6) / 7);
}

// ---- measuring ----

template <uint32_t K>
inline constexpr size_t kKeySize = varint_size(K);

template <uint32_t K>
size_t text_size(const std::string& s) {
  return kKeySize<K> + varint_size(s.size()) + s.size();
}

template <uint32_t K>
size_t implicit_text_size(const std::string& s) {
  return s.empty() ? 0 : text_size<K>(s);
}

template <uint32_t K, class T>
size_t number_size(T v) {
  return kKeySize<K> + varint_size(static_cast<uint64_t>(v));
}

template <uint32_t K, class T>
size_t implicit_number_size(T v) {
  return v ? number_size<K>(v) : 0;
}

// The length varint and the body of a nested message; the body's length goes into its slot.
template <class M>
size_t nested_size(const M& m, Trail& t) {
  size_t slot = t.size();
  t.push_back(0);
  size_t body = measure(m, t);
  t[slot] = body;
  return varint_size(body) + body;
}

template <uint32_t K, class M>
size_t message_size(const M& m, Trail& t) {
  return kKeySize<K> + nested_size(m, t);
}

template <uint32_t K>
size_t text_list_size(const List<std::string>& list) {
  size_t n = kKeySize<K> * static_cast<size_t>(list.size());
  for (const std::string& s : list) n += varint_size(s.size()) + s.size();
  return n;
}

template <uint32_t K, class M>
size_t message_list_size(const List<M>& list, Trail& t) {
  size_t n = kKeySize<K> * static_cast<size_t>(list.size());
  for (const M& element : list) n += nested_size(element, t);
  return n;
}

// A map entry is a small message: the key as field 1 unless empty, the value as field 2 unless it
// is the default of its type.
size_t entry_text_size(const std::string& s) { return s.empty() ? 0 : 1 + varint_size(s.size()) + s.size(); }

template <uint32_t K>
size_t text_map_size(const Map<std::string>& map) {
  size_t n = 0;
  for (const auto& [k, v] : map) {
    size_t body = entry_text_size(k) + entry_text_size(v);
    n += kKeySize<K> + varint_size(body) + body;
  }
  return n;
}

// Every entry leaves two slots: the entry's body length, then the value's (0 for a default value,
// which is left out).
template <uint32_t K, class V>
size_t message_map_size(const Map<V>& map, Trail& t) {
  size_t n = 0;
  for (const auto& [k, v] : map) {
    size_t slot = t.size();
    t.push_back(0);
    t.push_back(0);
    size_t value = measure(v, t);  // a message of no bytes is the default and adds no slots
    t[slot + 1] = value;
    size_t body = entry_text_size(k) + (value > 0 ? 1 + varint_size(value) + value : 0);
    t[slot] = body;
    n += kKeySize<K> + varint_size(body) + body;
  }
  return n;
}

// ---- writing ----

class Writer {
 public:
  Writer(const size_t* trail, uint8_t* out) : next_(trail), out_(out) {}

  template <uint32_t K>
  void text(const std::string& s) {
    key<K>();
    bytes(s);
  }
  template <uint32_t K>
  void implicit_text(const std::string& s) {
    if (!s.empty()) text<K>(s);
  }
  template <uint32_t K, class T>
  void number(T v) {
    key<K>();
    varint(static_cast<uint64_t>(v));
  }
  template <uint32_t K, class T>
  void implicit_number(T v) {
    if (v) number<K>(v);
  }
  template <uint32_t K, class M>
  void message(const M& m) {
    key<K>();
    varint(*next_++);
    write(m, *this);
  }
  template <uint32_t K>
  void text_list(const List<std::string>& list) {
    for (const std::string& s : list) text<K>(s);
  }
  template <uint32_t K, class M>
  void message_list(const List<M>& list) {
    for (const M& element : list) message<K>(element);
  }
  template <uint32_t K>
  void text_map(const Map<std::string>& map) {
    for (const auto& [k, v] : map) {
      key<K>();
      varint(entry_text_size(k) + entry_text_size(v));
      entry_text<0x0a>(k);
      entry_text<0x12>(v);
    }
  }
  template <uint32_t K, class V>
  void message_map(const Map<V>& map) {
    for (const auto& [k, v] : map) {
      key<K>();
      varint(*next_++);
      entry_text<0x0a>(k);
      size_t value = *next_++;
      if (value > 0) {
        *out_++ = 0x12;
        varint(value);
        write(v, *this);
      }
    }
  }

 private:
  template <uint32_t K>
  void key() {
    if constexpr (K < 0x80) {
      *out_++ = static_cast<uint8_t>(K);
    } else {
      varint(K);
    }
  }

  void varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) *out_++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
    *out_++ = static_cast<uint8_t>(v);
  }

  void bytes(const std::string& s) {
    varint(s.size());
    std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }

  template <uint8_t K>
  void entry_text(const std::string& s) {
    if (s.empty()) return;
    *out_++ = K;
    bytes(s);
  }

  const size_t* next_;
  uint8_t* out_;
};

// ---- reading ----

struct Fault {
  std::string text;
  std::vector<std::pair<int, int>> pairs;  // (message's place in the schema, field number), innermost first
};

const char* wire_type_name(uint32_t w) {
  static const char* const names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return names[w];
}

bool valid_utf8(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= size) return false;
    for (int k = 1; k <= n; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

// Reads and fills in one pass. Lengths are checked against the bytes left in the whole input;
// a nested message must end exactly where its length says.
class Reader {
 public:
  Reader(std::string_view bytes, bool count_items)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())),
        end_(p_ + bytes.size()),
        memory_budget_(decode_memory_budget(bytes.size())),
        input_size_(bytes.size()),
        count_items_(count_items) {}

  const uint8_t* end() const { return end_; }
  const Fault& fault() const { return fault_; }
  bool before(const uint8_t* stop) const { return p_ < stop; }

  // A field key, checked: at most 32 bits, a known wire type, a field number above 0.
  bool key(uint32_t* out) {
    uint64_t k;
    if (p_ < end_ && *p_ < 0x80) {
      k = *p_++;
    } else if (!varint(&k)) {
      return false;
    }
    if (k > 0xffffffffull) return fail("invalid key value: " + std::to_string(k));
    if ((k & 7) > 5) return fail("invalid wire type value: " + std::to_string(k & 7));
    if ((k >> 3) == 0) return fail("invalid tag value: 0");
    *out = static_cast<uint32_t>(k);
    return true;
  }

  // The error arose inside this field of this message.
  bool within(int message_index, int field_number) {
    fault_.pairs.emplace_back(message_index, field_number);
    return false;
  }

  template <bool Utf8>
  bool text(uint32_t key, std::string* out) {
    if (!wire(key, kLengthDelimited)) return false;
    return payload<Utf8>(out);
  }

  template <class T, class Set>
  bool number(uint32_t key, Set set) {
    if (!wire(key, kVarint)) return false;
    uint64_t v;
    if (!varint(&v)) return false;
    if constexpr (std::is_same_v<T, bool>) {
      set(v != 0);
    } else {
      set(static_cast<T>(v));
    }
    return true;
  }

  template <class M>
  bool message(uint32_t key, M* m, int budget) {
    if (!wire(key, kLengthDelimited)) return false;
    if (!spend(kAllocation + sizeof(M) + sizeof(void*))) return false;
    return nested(m, budget);
  }

  // One map entry: key as field 1, value as field 2, anything else skipped; errors inside it are
  // named by the map field alone. A later entry with the same key replaces the earlier one.
  bool text_map(uint32_t key, Map<std::string>* map, int budget) {
    std::string k;
    std::string v;
    if (!spend(kMapEntry + sizeof(std::string))) return false;
    if (!entry(key, budget, &k, [&](uint32_t, int) { return payload<true>(&v); })) return false;
    (*map)[std::move(k)] = std::move(v);
    return true;
  }

  template <class V>
  bool message_map(uint32_t key, Map<V>* map, int budget) {
    std::string k;
    V value;
    if (!spend(kMapEntry + sizeof(V))) return false;
    if (!entry(key, budget, &k, [&](uint32_t, int inner) { return nested(&value, inner); })) return false;
    (*map)[std::move(k)].Swap(&value);
    return true;
  }

  // One more item of a repeated or map field, whose converted object has `members` members (none
  // for a text): counted, when items are counted, with the room its conversion builds.
  bool item(size_t members) {
    if (!count_items_) return true;
    return convert(kConvertedItemRoom + members * kConvertedMemberRoom);
  }

  // Unknown fields: read past by wire type and dropped.
  bool skip(uint32_t key, int budget) {
    uint64_t len = 0;
    switch (key & 7) {
      case kVarint: return varint(&len);
      case kSixtyFourBit: len = 8; break;
      case kThirtyTwoBit: len = 4; break;
      case kLengthDelimited:
        if (!varint(&len)) return false;
        break;
      case kStartGroup:
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          uint32_t inner;
          if (!this->key(&inner)) return false;
          if ((inner & 7) == kEndGroup) {
            if ((inner >> 3) != (key >> 3)) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");
    }
    if (len > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    p_ += len;
    return true;
  }

 private:
  // What the allocator adds to each block, and what a map entry takes besides its key and value
  // (node, hash slot), as this library's containers hold them.
  static constexpr size_t kAllocation = 16;
  static constexpr size_t kMapEntry = kAllocation + sizeof(std::string) + 4 * sizeof(void*);

  bool fail(std::string text) {
    fault_.text = std::move(text);
    return false;
  }

  // Counts `bytes` more of the decoded value's memory; fails once the budget is passed.
  bool spend(size_t bytes) {
    built_ += bytes;
    if (built_ <= memory_budget_) return true;
    return fail("the decoded message takes more than " + std::to_string(memory_budget_) + " bytes in memory (" +
                std::to_string(kDecodeMemoryFactor) + " times its " + std::to_string(input_size_) +
                " bytes, and " + std::to_string(kDecodeMemoryFloor) + ")");
  }

  // Counts `bytes` more of what converting the items builds; fails once the budget is passed.
  bool convert(size_t bytes) {
    converted_ += bytes;
    if (converted_ <= memory_budget_) return true;
    return fail("the reply's items take more than " + std::to_string(memory_budget_) +
                " bytes in memory once converted (" + std::to_string(kDecodeMemoryFactor) + " times its " +
                std::to_string(input_size_) + " bytes, and " + std::to_string(kDecodeMemoryFloor) + ")");
  }

  bool wire(uint32_t key, WireType expected) {
    if ((key & 7) == expected) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(key & 7) + " (expected " + wire_type_name(expected) + ")");
  }

  bool varint(uint64_t* v) {
    if (p_ < end_ && *p_ < 0x80) {
      *v = *p_++;
      return true;
    }
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fail("invalid varint");
      uint8_t b = *p_++;
      if (i == 9 && b > 1) return fail("invalid varint");
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // A length-delimited payload: [p_, *stop).
  bool length(const uint8_t** stop) {
    uint64_t len;
    if (!varint(&len)) return false;
    if (len > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    *stop = p_ + len;
    return true;
  }

  template <bool Utf8>
  bool payload(std::string* out) {
    const uint8_t* stop;
    if (!length(&stop)) return false;
    size_t size = static_cast<size_t>(stop - p_);
    if (Utf8 && !valid_utf8(p_, size)) return fail("invalid string value: data is not UTF-8 encoded");
    // The text's own block (a list place or field pointer, the string, and its characters when
    // they do not fit inside it).
    if (!spend(sizeof(void*) + kAllocation + sizeof(std::string) + (size >= sizeof(std::string) / 2 ? kAllocation + size + 1 : 0))) {
      return false;
    }
    if (count_items_ && !convert(size)) return false;  // each converted form holds the text again
    out->assign(reinterpret_cast<const char*>(p_), size);
    p_ = stop;
    return true;
  }

  template <class M>
  bool nested(M* m, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* stop;
    if (!length(&stop)) return false;
    if (!read(*this, m, stop, budget - 1)) return false;
    if (p_ != stop) return fail("delimited length exceeded");
    return true;
  }

  // The entry's frame: wire type, budget, length, exact end; `value` reads an occurrence of field 2.
  template <class Value>
  bool entry(uint32_t key, int budget, std::string* k, Value value) {
    if (!wire(key, kLengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* stop;
    if (!length(&stop)) return false;
    const int inner = budget - 1;
    while (p_ < stop) {
      uint32_t entry_key;
      if (!this->key(&entry_key)) return false;
      uint32_t number = entry_key >> 3;
      if (number == 1 || number == 2) {
        if (!wire(entry_key, kLengthDelimited)) return false;
        if (!(number == 1 ? payload<true>(k) : value(entry_key, inner))) return false;
        continue;
      }
      if (!skip(entry_key, inner)) return false;
    }
    if (p_ != stop) return fail("delimited length exceeded");
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const size_t memory_budget_;
  const size_t input_size_;
  size_t built_ = 0;
  const bool count_items_;
  size_t converted_ = 0;
  Fault fault_;
};

// ---- the messages ----

struct MessageCodec {
  const Reflection* (*reflection)();
  size_t (*measure)(const Message&, Trail&);
  void (*write)(const Message&, Writer&);
  bool (*read)(Reader&, Message*, const uint8_t* stop, int budget);
};

template <class M>
MessageCodec codec_of() {
  return {&M::GetReflection,
          [](const Message& m, Trail& t) { return measure(static_cast<const M&>(m), t); },
          [](const Message& m, Writer& w) { write(static_cast<const M&>(m), w); },
          [](Reader& r, Message* m, const uint8_t* stop, int budget) { return read(r, static_cast<M*>(m), stop, budget); }};
}

#include "qel_dashboard/codec_messages.inc"

// The codec of a generated message of the schema; none for any other message (a dynamic message
// of the same type has another layout).
const MessageCodec* codec_for(const Message& m) {
  const auto* d = m.GetDescriptor();
  if (d->file() != schema_file() || d->containing_type() != nullptr) return nullptr;
  const MessageCodec& codec = kMessageCodecs[d->index()];
  return codec.reflection() == m.GetReflection() ? &codec : nullptr;
}

std::string fault_text(const Fault& fault) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message_index, number] : fault.pairs) {
    const auto* d = schema_file()->message_type(message_index);
    text += d->name() + "." + snake_case_name(d->FindFieldByNumber(number)->name()) + ": ";
  }
  return text + fault.text;
}

qel::Status read_into(std::string_view bytes, Message* message, bool count_items = false) {
  const MessageCodec* codec = codec_for(*message);
  if (!codec) return qel::Err("failed to decode Protobuf message: " + message->GetDescriptor()->full_name() + " is not a dashboard message");
  Reader reader(bytes, count_items);
  if (!codec->read(reader, message, reader.end(), kDecodeBudget)) return qel::Err(fault_text(reader.fault()));
  return qel::Ok();
}

}  // namespace

void encode_to(const Message& message, std::string& out) {
  const MessageCodec* codec = codec_for(message);
  assert(codec && "not a generated message of the dashboard schema");
  if (!codec) return;
  Trail trail;
  size_t total = codec->measure(message, trail);
  size_t start = out.size();
  out.resize(start + total);
  Writer writer(trail.data(), reinterpret_cast<uint8_t*>(out.data()) + start);
  codec->write(message, writer);
}

std::string encode(const Message& message) {
  std::string out;
  encode_to(message, out);
  return out;
}

size_t encoded_len(const Message& message) {
  const MessageCodec* codec = codec_for(message);
  assert(codec && "not a generated message of the dashboard schema");
  if (!codec) return 0;
  Trail trail;
  return codec->measure(message, trail);
}

qel::Status merge(std::string_view bytes, Message* message) {
  // Into a copy, so that a failure leaves the value as it was.
  std::unique_ptr<Message> copy(message->New());
  copy->CopyFrom(*message);
  QEL_TRY_VOID(read_into(bytes, copy.get()));
  message->GetReflection()->Swap(message, copy.get());
  return qel::Ok();
}

qel::Status decode(std::string_view bytes, Message* message) {
  message->Clear();
  auto status = read_into(bytes, message);
  if (!status.ok()) message->Clear();
  return status;
}

qel::Status decode_reply(std::string_view bytes, Message* message) {
  message->Clear();
  auto status = read_into(bytes, message, true);
  if (!status.ok()) message->Clear();
  return status;
}

namespace {

size_t members_of(const google::protobuf::Descriptor* d, std::vector<const google::protobuf::Descriptor*>& open) {
  if (std::find(open.begin(), open.end(), d) != open.end()) return 0;
  open.push_back(d);
  size_t n = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    ++n;
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && !f->is_repeated()) {
      n += members_of(f->message_type(), open);
    }
  }
  open.pop_back();
  return n;
}

}  // namespace

size_t converted_members(const google::protobuf::Descriptor* type) {
  std::vector<const google::protobuf::Descriptor*> open;
  return members_of(type, open);
}

size_t converted_item_room(const Message& item) {
  return kConvertedItemRoom + converted_members(item.GetDescriptor()) * kConvertedMemberRoom + encoded_len(item);
}

std::string message_too_large(std::string_view what, std::string_view found, size_t limit) {
  return "Error, " + std::string(what) + " message length too large: found " + std::string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

std::string message_too_large(std::string_view what, size_t found, size_t limit) {
  return message_too_large(what, std::to_string(found), limit);
}

}  // namespace qel_dashboard
