#include "qel_dashboard/codec.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map.h>
#include <google/protobuf/reflection.h>

#include "qel_dashboard/schema.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- the schema as the codec walks it ----
// Each message type gets a plan once: its fields in number order with what the wire needs of them
// (kind, presence, the key's bytes, the names for error texts) and, for nested types, the plan of
// the nested type.

enum class Kind : uint8_t { kBool, kUInt32, kUInt64, kString, kBytes, kMessage, kStringList, kMessageList, kStringMap, kMessageMap };

enum WireType : int { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kThirtyTwoBit = 5 };

// One entry of a map field as the encoder sees it; `text` for maps of strings, `value` for maps of
// messages.
struct MapEntryView {
  const std::string* key;
  const std::string* text;
  const Message* value;
};

// Typed access to one map field of a generated message.
struct MapOps {
  void (*entries)(const Message& owner, std::vector<MapEntryView>& out);
  // Puts the entry in place of any earlier one with that key.
  void (*put_text)(Message* owner, std::string&& key, std::string&& text);
  // Same for maps of messages; the value is swapped in from `value`, which is left holding a
  // value to be cleared.
  void (*put_message)(Message* owner, std::string&& key, Message* value);
};

template <class T>
struct Accessor;
template <class C, class R>
struct Accessor<R (C::*)() const> {
  using Owner = C;
  using Map = std::remove_cvref_t<R>;
};

template <auto Get, auto Mutable>
const MapOps* map_ops() {
  using Owner = typename Accessor<decltype(Get)>::Owner;
  using Map = typename Accessor<decltype(Get)>::Map;
  using Value = typename Map::mapped_type;
  static const MapOps ops{
      [](const Message& owner, std::vector<MapEntryView>& out) {
        for (const auto& [k, v] : (static_cast<const Owner&>(owner).*Get)()) {
          if constexpr (std::is_same_v<Value, std::string>) {
            out.push_back({&k, &v, nullptr});
          } else {
            out.push_back({&k, nullptr, &v});
          }
        }
      },
      [](Message* owner, std::string&& key, std::string&& text) {
        if constexpr (std::is_same_v<Value, std::string>) {
          (*(static_cast<Owner*>(owner)->*Mutable)())[std::move(key)] = std::move(text);
        }
      },
      [](Message* owner, std::string&& key, Message* value) {
        if constexpr (!std::is_same_v<Value, std::string>) {
          (*(static_cast<Owner*>(owner)->*Mutable)())[std::move(key)].Swap(static_cast<Value*>(value));
        }
      },
  };
  return &ops;
}

// The map fields of the schema, by message and field number.
const MapOps* find_map_ops(const FieldDescriptor* f) {
  struct Known {
    const Descriptor* owner;
    int number;
    const MapOps* ops;
  };
  using R = GetAvailableResourcesReply;
  static const Known known[] = {
      {R::descriptor(), R::kMemberIdMappingFieldNumber, map_ops<&R::memberidmapping, &R::mutable_memberidmapping>()},
      {R::descriptor(), R::kModelIdMappingFieldNumber, map_ops<&R::modelidmapping, &R::mutable_modelidmapping>()},
      {R::descriptor(), R::kAgentIdMappingFieldNumber, map_ops<&R::agentidmapping, &R::mutable_agentidmapping>()},
      {R::descriptor(), R::kToolIdMappingFieldNumber, map_ops<&R::toolidmapping, &R::mutable_toolidmapping>()},
      {R::descriptor(), R::kServerIdMappingFieldNumber, map_ops<&R::serveridmapping, &R::mutable_serveridmapping>()},
      {R::descriptor(), R::kExtensionIdMappingFieldNumber, map_ops<&R::extensionidmapping, &R::mutable_extensionidmapping>()},
      {InitUploadObj::descriptor(), InitUploadObj::kMetadataFieldNumber,
       map_ops<&InitUploadObj::metadata, &InitUploadObj::mutable_metadata>()},
      {ArtifactObject::descriptor(), ArtifactObject::kMetadataFieldNumber,
       map_ops<&ArtifactObject::metadata, &ArtifactObject::mutable_metadata>()},
      {InitWorkspaceFileUploadObj::descriptor(), InitWorkspaceFileUploadObj::kMetadataFieldNumber,
       map_ops<&InitWorkspaceFileUploadObj::metadata, &InitWorkspaceFileUploadObj::mutable_metadata>()},
      {InitWorkspaceFileReplacementObj::descriptor(), InitWorkspaceFileReplacementObj::kMetadataFieldNumber,
       map_ops<&InitWorkspaceFileReplacementObj::metadata, &InitWorkspaceFileReplacementObj::mutable_metadata>()},
  };
  for (const auto& k : known) {
    if (k.owner == f->containing_type() && k.number == f->number()) return k.ops;
  }
  return nullptr;
}

struct TypePlan;

struct FieldPlan {
  const FieldDescriptor* field;
  Kind kind;
  bool presence;  // written when present, even when empty or 0
  uint8_t key[5];  // the key's varint (one or two bytes for the schema's field numbers)
  uint8_t key_len;
  int expected_wire;
  std::string name;               // in decode errors
  const TypePlan* type = nullptr;  // nested message, list element or map value
  const MapOps* map = nullptr;
  // Lists: where the list lies inside every message of the type, as reflection reports it.
  size_t offset = 0;

  const google::protobuf::RepeatedPtrField<std::string>& strings(const Message& m) const {
    return *reinterpret_cast<const google::protobuf::RepeatedPtrField<std::string>*>(reinterpret_cast<const char*>(&m) + offset);
  }
  const google::protobuf::RepeatedPtrField<Message>& messages(const Message& m) const {
    return *reinterpret_cast<const google::protobuf::RepeatedPtrField<Message>*>(reinterpret_cast<const char*>(&m) + offset);
  }
  google::protobuf::RepeatedPtrField<std::string>* mutable_strings(Message* m) const {
    return reinterpret_cast<google::protobuf::RepeatedPtrField<std::string>*>(reinterpret_cast<char*>(m) + offset);
  }
};

struct TypePlan {
  const Descriptor* descriptor = nullptr;
  const Message* prototype = nullptr;
  const Reflection* reflection = nullptr;  // one per generated type
  std::vector<FieldPlan> fields;  // ascending field number
  std::vector<int> by_number;     // field number -> index into fields, -1 when not declared

  const FieldPlan* find(uint32_t number) const {
    if (number >= by_number.size()) return nullptr;
    int i = by_number[number];
    return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
  }
};

Kind kind_of(const FieldDescriptor* f) {
  if (f->is_map()) {
    return f->message_type()->map_value()->type() == FieldDescriptor::TYPE_MESSAGE ? Kind::kMessageMap : Kind::kStringMap;
  }
  bool is_message = f->type() == FieldDescriptor::TYPE_MESSAGE;
  if (f->is_repeated()) return is_message ? Kind::kMessageList : Kind::kStringList;
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: return Kind::kBool;
    case FieldDescriptor::TYPE_UINT32: return Kind::kUInt32;
    case FieldDescriptor::TYPE_UINT64: return Kind::kUInt64;
    case FieldDescriptor::TYPE_BYTES: return Kind::kBytes;
    case FieldDescriptor::TYPE_MESSAGE: return Kind::kMessage;
    default: return Kind::kString;
  }
}

// Where a list field lies inside a message of a generated type: the same for every message of the
// type, so it is taken once from reflection and then used to read lists in place.
size_t list_offset(const Message& probe, const FieldDescriptor* f) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const Reflection* r = probe.GetReflection();
  const void* list = f->type() == FieldDescriptor::TYPE_MESSAGE ? static_cast<const void*>(&r->GetRepeatedPtrField<Message>(probe, f))
                                                               : static_cast<const void*>(&r->GetRepeatedPtrField<std::string>(probe, f));
#pragma GCC diagnostic pop
  return static_cast<size_t>(static_cast<const char*>(list) - reinterpret_cast<const char*>(&probe));
}

class Plans {
 public:
  Plans() {
    const auto* file = schema_file();
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      plans_[d].descriptor = d;
      plans_[d].prototype = factory->GetPrototype(d);
      plans_[d].reflection = plans_[d].prototype->GetReflection();
    }
    for (auto& [d, plan] : plans_) {
      std::unique_ptr<Message> probe(plan.prototype->New());
      for (int i = 0; i < d->field_count(); ++i) plan.fields.push_back(field_plan(d->field(i), *probe));
      std::sort(plan.fields.begin(), plan.fields.end(),
                [](const FieldPlan& a, const FieldPlan& b) { return a.field->number() < b.field->number(); });
      int top = plan.fields.empty() ? 0 : plan.fields.back().field->number();
      plan.by_number.assign(static_cast<size_t>(top) + 1, -1);
      for (size_t j = 0; j < plan.fields.size(); ++j) plan.by_number[plan.fields[j].field->number()] = static_cast<int>(j);
    }
  }

  const TypePlan* find(const Descriptor* d) const {
    auto it = plans_.find(d);
    return it == plans_.end() ? nullptr : &it->second;
  }

 private:
  FieldPlan field_plan(const FieldDescriptor* f, const Message& probe) {
    FieldPlan p{};
    p.field = f;
    p.kind = kind_of(f);
    p.presence = !f->is_repeated() && f->has_presence();
    p.expected_wire = p.kind == Kind::kBool || p.kind == Kind::kUInt32 || p.kind == Kind::kUInt64 ? kVarint : kLengthDelimited;
    uint32_t key = (static_cast<uint32_t>(f->number()) << 3) | static_cast<uint32_t>(p.expected_wire);
    p.key_len = 0;
    for (; key >= 0x80; key >>= 7) p.key[p.key_len++] = static_cast<uint8_t>((key & 0x7f) | 0x80);
    p.key[p.key_len++] = static_cast<uint8_t>(key);
    p.name = snake_case_name(f->name());
    const Descriptor* nested = nullptr;
    if (p.kind == Kind::kMessage || p.kind == Kind::kMessageList) nested = f->message_type();
    if (p.kind == Kind::kMessageMap) nested = f->message_type()->map_value()->message_type();
    if (nested) p.type = &plans_.at(nested);
    if (f->is_map()) p.map = find_map_ops(f);
    if (p.kind == Kind::kStringList || p.kind == Kind::kMessageList) p.offset = list_offset(probe, f);
    return p;
  }

  std::unordered_map<const Descriptor*, TypePlan> plans_;
};

// The plan of a generated message of the schema; none for any other message (a dynamic message
// of the same type has another layout).
const TypePlan* plan_of(const Message& m) {
  static const Plans plans;
  const TypePlan* plan = plans.find(m.GetDescriptor());
  return plan && plan->reflection == m.GetReflection() ? plan : nullptr;
}

// A bool or number field: its value when it is written.
std::optional<uint64_t> scalar(const FieldPlan& f, const Reflection* r, const Message& m) {
  if (f.presence && !r->HasField(m, f.field)) return std::nullopt;
  uint64_t v = f.kind == Kind::kBool     ? (r->GetBool(m, f.field) ? 1 : 0)
               : f.kind == Kind::kUInt32 ? r->GetUInt32(m, f.field)
                                         : r->GetUInt64(m, f.field);
  if (!f.presence && v == 0) return std::nullopt;
  return v;
}

size_t varint_size(uint64_t v) {
  // 1 + the number of further 7-bit groups that the significant bits need.
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<size_t>((bits + 6) / 7);
}

// ---- encoding ----
// Two walks over the message in the same order. The first (Measurer) reads every singular field
// once through reflection and leaves a trail of what it found, in walk order: for a singular
// string or message field the value's address (0 when it is not written), and for every nested
// message and map entry the length of its body, filled in once the body has been measured, from
// the innermost level outward. The second (Writer) writes straight into the output sized by the
// first, taking lengths and singular values from the trail; lists are read in place both times.

using Trail = std::vector<uintptr_t>;

class Measurer {
 public:
  explicit Measurer(Trail& trail) : trail_(trail) {}

  size_t message(const TypePlan& t, const Message& m) {
    const Reflection* r = t.reflection;
    size_t n = 0;
    std::string scratch;
    for (const FieldPlan& f : t.fields) {
      const FieldDescriptor* fd = f.field;
      switch (f.kind) {
        case Kind::kBool:
        case Kind::kUInt32:
        case Kind::kUInt64:
          if (auto v = scalar(f, r, m)) n += f.key_len + varint_size(*v);
          break;
        case Kind::kString:
        case Kind::kBytes: {
          const std::string* s = nullptr;
          if (!f.presence || r->HasField(m, fd)) {
            s = &r->GetStringReference(m, fd, &scratch);
            assert(s != &scratch && "the trail keeps the address of the field's own text");
            if (!f.presence && s->empty()) s = nullptr;
          }
          trail_.push_back(reinterpret_cast<uintptr_t>(s));
          if (s) n += f.key_len + varint_size(s->size()) + s->size();
          break;
        }
        case Kind::kMessage:
          if (r->HasField(m, fd)) {
            const Message& sub = r->GetMessage(m, fd);
            trail_.push_back(reinterpret_cast<uintptr_t>(&sub));
            n += f.key_len + nested(*f.type, sub);
          } else {
            trail_.push_back(0);
          }
          break;
        case Kind::kStringList:
          for (const std::string& s : f.strings(m)) n += f.key_len + varint_size(s.size()) + s.size();
          break;
        case Kind::kMessageList:
          for (const Message& element : f.messages(m)) n += f.key_len + nested(*f.type, element);
          break;
        case Kind::kStringMap:
        case Kind::kMessageMap:
          if (f.map) n += map(f, m);
          break;
      }
    }
    return n;
  }

 private:
  // The length varint and the body of a nested message; the body's length goes into its slot.
  size_t nested(const TypePlan& t, const Message& m) {
    size_t slot = trail_.size();
    trail_.push_back(0);
    size_t body = message(t, m);
    trail_[slot] = body;
    return varint_size(body) + body;
  }

  size_t map(const FieldPlan& f, const Message& m) {
    std::vector<MapEntryView> entries;
    f.map->entries(m, entries);
    size_t n = 0;
    for (const MapEntryView& e : entries) {
      size_t slot = trail_.size();
      trail_.push_back(0);
      size_t body = e.key->empty() ? 0 : 1 + varint_size(e.key->size()) + e.key->size();
      if (e.text) {
        if (!e.text->empty()) body += 1 + varint_size(e.text->size()) + e.text->size();
      } else {
        size_t value_slot = trail_.size();
        trail_.push_back(0);
        size_t value = message(*f.type, *e.value);
        trail_[value_slot] = value;
        if (value > 0) {
          body += 1 + varint_size(value) + value;
        } else {
          trail_.resize(value_slot + 1);  // a default value is left out, and so is its trail
        }
      }
      trail_[slot] = body;
      n += f.key_len + varint_size(body) + body;
    }
    return n;
  }

  Trail& trail_;
};

class Writer {
 public:
  Writer(const Trail& trail, uint8_t* out) : next_(trail.data()), out_(out) {}

  void message(const TypePlan& t, const Message& m) {
    const Reflection* r = t.reflection;
    for (const FieldPlan& f : t.fields) {
      switch (f.kind) {
        case Kind::kBool:
        case Kind::kUInt32:
        case Kind::kUInt64:
          if (auto v = scalar(f, r, m)) {
            key(f);
            varint(*v);
          }
          break;
        case Kind::kString:
        case Kind::kBytes:
          if (const auto* s = reinterpret_cast<const std::string*>(*next_++)) {
            key(f);
            bytes(*s);
          }
          break;
        case Kind::kMessage:
          if (const auto* sub = reinterpret_cast<const Message*>(*next_++)) {
            key(f);
            nested(*f.type, *sub);
          }
          break;
        case Kind::kStringList:
          for (const std::string& s : f.strings(m)) {
            key(f);
            bytes(s);
          }
          break;
        case Kind::kMessageList:
          for (const Message& element : f.messages(m)) {
            key(f);
            nested(*f.type, element);
          }
          break;
        case Kind::kStringMap:
        case Kind::kMessageMap:
          if (f.map) map(f, m);
          break;
      }
    }
  }

 private:
  void varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) *out_++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
    *out_++ = static_cast<uint8_t>(v);
  }

  void key(const FieldPlan& f) {
    out_[0] = f.key[0];
    if (f.key_len > 1) std::memcpy(out_ + 1, f.key + 1, f.key_len - 1u);
    out_ += f.key_len;
  }

  void bytes(const std::string& s) {
    varint(s.size());
    if (!s.empty()) std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }

  void nested(const TypePlan& t, const Message& m) {
    varint(*next_++);
    message(t, m);
  }

  void map(const FieldPlan& f, const Message& m) {
    std::vector<MapEntryView> entries;
    f.map->entries(m, entries);
    for (const MapEntryView& e : entries) {
      key(f);
      varint(*next_++);
      if (!e.key->empty()) {
        *out_++ = 0x0a;
        bytes(*e.key);
      }
      if (e.text) {
        if (!e.text->empty()) {
          *out_++ = 0x12;
          bytes(*e.text);
        }
      } else if (*next_ > 0) {
        *out_++ = 0x12;
        nested(*f.type, *e.value);
      } else {
        ++next_;  // a default value: nothing written
      }
    }
  }

  const uintptr_t* next_;
  uint8_t* out_;
};

// ---- decoding ----

struct Fault {
  std::string text;
  std::vector<std::pair<const std::string*, const std::string*>> pairs;  // innermost first
};

const char* wire_type_name(int w) {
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
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  const uint8_t* end() const { return end_; }
  const Fault& fault() const { return fault_; }

  bool message(const TypePlan& t, Message* m, const uint8_t* stop, int budget) {
    const Reflection* r = t.reflection;
    while (p_ < stop) {
      uint32_t number;
      int wire;
      if (!key(&number, &wire)) return false;
      const FieldPlan* f = t.find(number);
      if (!f) {
        if (!skip(number, wire, budget)) return false;
        continue;
      }
      if (!field(*f, m, r, wire, budget)) {
        fault_.pairs.emplace_back(&t.descriptor->name(), &f->name);
        return false;
      }
    }
    return true;
  }

 private:
  bool fail(std::string text) {
    fault_.text = std::move(text);
    return false;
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

  bool key(uint32_t* number, int* wire) {
    uint64_t k;
    if (!varint(&k)) return false;
    if (k > 0xffffffffull) return fail("invalid key value: " + std::to_string(k));
    *wire = static_cast<int>(k & 7);
    if (*wire > 5) return fail("invalid wire type value: " + std::to_string(*wire));
    *number = static_cast<uint32_t>(k >> 3);
    if (*number == 0) return fail("invalid tag value: 0");
    return true;
  }

  // A length-delimited payload: [p_, *stop).
  bool length(const uint8_t** stop) {
    uint64_t len;
    if (!varint(&len)) return false;
    if (len > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    *stop = p_ + len;
    return true;
  }

  bool text(bool utf8, std::string* out) {
    const uint8_t* stop;
    if (!length(&stop)) return false;
    size_t size = static_cast<size_t>(stop - p_);
    if (utf8 && !valid_utf8(p_, size)) return fail("invalid string value: data is not UTF-8 encoded");
    out->assign(reinterpret_cast<const char*>(p_), size);
    p_ = stop;
    return true;
  }

  bool nested(const TypePlan& t, Message* m, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* stop;
    if (!length(&stop)) return false;
    if (!message(t, m, stop, budget - 1)) return false;
    if (p_ != stop) return fail("delimited length exceeded");
    return true;
  }

  bool field(const FieldPlan& f, Message* m, const Reflection* r, int wire, int budget) {
    if (wire != f.expected_wire) {
      return fail(std::string("invalid wire type: ") + wire_type_name(wire) + " (expected " + wire_type_name(f.expected_wire) + ")");
    }
    const FieldDescriptor* fd = f.field;
    switch (f.kind) {
      case Kind::kBool:
      case Kind::kUInt32:
      case Kind::kUInt64: {
        uint64_t v;
        if (!varint(&v)) return false;
        if (f.kind == Kind::kBool) r->SetBool(m, fd, v != 0);
        else if (f.kind == Kind::kUInt32) r->SetUInt32(m, fd, static_cast<uint32_t>(v));
        else r->SetUInt64(m, fd, v);
        return true;
      }
      case Kind::kString:
      case Kind::kBytes: {
        std::string s;
        if (!text(f.kind == Kind::kString, &s)) return false;
        r->SetString(m, fd, std::move(s));
        return true;
      }
      case Kind::kStringList: {
        std::string s;
        if (!text(true, &s)) return false;
        f.mutable_strings(m)->Add(std::move(s));
        return true;
      }
      case Kind::kMessage: return nested(*f.type, r->MutableMessage(m, fd), budget);
      case Kind::kMessageList: return nested(*f.type, r->AddMessage(m, fd), budget);
      case Kind::kStringMap:
      case Kind::kMessageMap: return map_entry(f, m, budget);
    }
    return true;
  }

  // One map entry: key as field 1, value as field 2, anything else skipped; errors inside it are
  // named by the map field alone.
  bool map_entry(const FieldPlan& f, Message* m, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* stop;
    if (!length(&stop)) return false;
    const int inner = budget - 1;
    std::string k;
    std::string v;
    std::unique_ptr<Message> value;
    if (f.kind == Kind::kMessageMap) value = take_scratch(*f.type);
    while (p_ < stop) {
      uint32_t number;
      int wire;
      if (!key(&number, &wire)) return false;
      if (number == 1 || number == 2) {
        if (wire != kLengthDelimited) {
          return fail(std::string("invalid wire type: ") + wire_type_name(wire) + " (expected LengthDelimited)");
        }
        if (number == 1) {
          if (!text(true, &k)) return false;
        } else if (value) {
          if (!nested(*f.type, value.get(), inner)) return false;
        } else if (!text(true, &v)) {
          return false;
        }
        continue;
      }
      if (!skip(number, wire, inner)) return false;
    }
    if (p_ != stop) return fail("delimited length exceeded");
    if (!f.map) return true;
    if (value) {
      f.map->put_message(m, std::move(k), value.get());
      give_back(*f.type, std::move(value));
    } else {
      f.map->put_text(m, std::move(k), std::move(v));
    }
    return true;
  }

  // Unknown fields: read past by wire type and dropped.
  bool skip(uint32_t number, int wire, int budget) {
    uint64_t len = 0;
    switch (wire) {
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
          int inner_wire;
          if (!key(&inner, &inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner, inner_wire, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");
    }
    if (len > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    p_ += len;
    return true;
  }

  // Values of map entries are read into a spare message of the value type and swapped into the
  // map; the spares are kept for the next entry.
  std::unique_ptr<Message> take_scratch(const TypePlan& t) {
    for (auto& [type, spare] : spares_) {
      if (type == &t && spare) return std::move(spare);
    }
    return std::unique_ptr<Message>(t.prototype->New());
  }

  void give_back(const TypePlan& t, std::unique_ptr<Message> spare) {
    spare->Clear();
    for (auto& [type, slot] : spares_) {
      if (!slot) {
        type = &t;
        slot = std::move(spare);
        return;
      }
    }
    spares_.emplace_back(&t, std::move(spare));
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Fault fault_;
  std::vector<std::pair<const TypePlan*, std::unique_ptr<Message>>> spares_;
};

std::string fault_text(const Fault& fault) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : fault.pairs) text += *msg + "." + *field + ": ";
  return text + fault.text;
}

qel::Status read_into(std::string_view bytes, Message* message) {
  const TypePlan* plan = plan_of(*message);
  if (!plan) return qel::Err("failed to decode Protobuf message: " + message->GetDescriptor()->full_name() + " is not a dashboard message");
  Reader reader(bytes);
  if (!reader.message(*plan, message, reader.end(), kDecodeBudget)) return qel::Err(fault_text(reader.fault()));
  return qel::Ok();
}

}  // namespace

void encode_to(const Message& message, std::string& out) {
  const TypePlan* plan = plan_of(message);
  assert(plan && "not a generated message of the dashboard schema");
  if (!plan) return;
  Trail trail;
  size_t total = Measurer(trail).message(*plan, message);
  size_t start = out.size();
  out.resize(start + total);
  Writer(trail, reinterpret_cast<uint8_t*>(out.data()) + start).message(*plan, message);
}

std::string encode(const Message& message) {
  std::string out;
  encode_to(message, out);
  return out;
}

size_t encoded_len(const Message& message) {
  const TypePlan* plan = plan_of(message);
  assert(plan && "not a generated message of the dashboard schema");
  if (!plan) return 0;
  Trail trail;
  return Measurer(trail).message(*plan, message);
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

}  // namespace qel_dashboard
