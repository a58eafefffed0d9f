#include "qel_dashboard/codec.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/reflection.h>

#include "qel_dashboard/schema.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- encoding ----
// One walk over the fields serves both writing and measuring: a Writer appends the bytes, a
// Counter only adds up their number. Nested messages and map entries are measured before they are
// written, so that their length can precede them, and then written straight into the output.

size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

struct Writer {
  std::string& out;
  void varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
  }
  void raw(std::string_view bytes) { out.append(bytes); }
};

struct Counter {
  size_t n = 0;
  void varint(uint64_t v) { n += varint_size(v); }
  void raw(std::string_view bytes) { n += bytes.size(); }
};

bool is_varint_type(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_BOOL || f->type() == FieldDescriptor::TYPE_UINT32 ||
         f->type() == FieldDescriptor::TYPE_UINT64;
}

uint64_t scalar_value(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: return r->GetBool(m, f) ? 1 : 0;
    case FieldDescriptor::TYPE_UINT32: return r->GetUInt32(m, f);
    default: return r->GetUInt64(m, f);
  }
}

template <class Sink>
void key(Sink& s, int number, int wire_type) {
  s.varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}

template <class Sink>
void length_delimited(Sink& s, int number, std::string_view bytes) {
  key(s, number, 2);
  s.varint(bytes.size());
  s.raw(bytes);
}

template <class Sink>
void emit_message(const Message& m, Sink& s);
template <class Sink>
void emit_entry(const Message& entry, Sink& s);

size_t message_size(const Message& m) {
  Counter c;
  emit_message(m, c);
  return c.n;
}

size_t entry_size(const Message& entry) {
  Counter c;
  emit_entry(entry, c);
  return c.n;
}

template <class Sink>
void nested(Sink& s, int number, const Message& m, bool is_entry) {
  size_t size = is_entry ? entry_size(m) : message_size(m);
  key(s, number, 2);
  s.varint(size);
  if constexpr (std::is_same_v<Sink, Counter>) {
    s.n += size;
  } else if (is_entry) {
    emit_entry(m, s);
  } else {
    emit_message(m, s);
  }
}

// One map entry: the key unless empty, the value unless it is its type's default.
template <class Sink>
void emit_entry(const Message& entry, Sink& s) {
  const Descriptor* d = entry.GetDescriptor();
  const Reflection* r = entry.GetReflection();
  std::string scratch;
  const std::string& k = r->GetStringReference(entry, d->map_key(), &scratch);
  if (!k.empty()) length_delimited(s, d->map_key()->number(), k);
  const FieldDescriptor* value = d->map_value();
  if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
    const Message& v = r->GetMessage(entry, value);
    if (message_size(v) > 0) nested(s, value->number(), v, false);
  } else {
    std::string value_scratch;
    const std::string& v = r->GetStringReference(entry, value, &value_scratch);
    if (!v.empty()) length_delimited(s, value->number(), v);
  }
}

template <class Sink>
void emit_message(const Message& m, Sink& s) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool is_message = f->type() == FieldDescriptor::TYPE_MESSAGE;
    if (f->is_repeated()) {  // maps, lists of messages, lists of strings
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        if (is_message) {
          nested(s, f->number(), r->GetRepeatedMessage(m, f, j), f->is_map());
        } else {
          std::string scratch;
          length_delimited(s, f->number(), r->GetRepeatedStringReference(m, f, j, &scratch));
        }
      }
    } else if (is_message) {
      if (r->HasField(m, f)) nested(s, f->number(), r->GetMessage(m, f), false);
    } else if (is_varint_type(f)) {
      uint64_t v = scalar_value(m, r, f);
      if (f->has_presence() ? !r->HasField(m, f) : v == 0) continue;
      key(s, f->number(), 0);
      s.varint(v);
    } else {
      std::string scratch;
      const std::string& v = r->GetStringReference(m, f, &scratch);
      if (f->has_presence() ? !r->HasField(m, f) : v.empty()) continue;
      length_delimited(s, f->number(), v);
    }
  }
}

// ---- checking ----

struct Fault {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;  // innermost first
};

const char* wire_type_name(int w) {
  static const char* const names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return names[w];
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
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
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

class Checker {
 public:
  Checker(std::string_view bytes) : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::optional<Fault> message(const Descriptor* d, const uint8_t* stop, int budget) {
    while (p_ < stop) {
      auto key = read_key();
      if (!key) return key_fault_;
      auto [number, wire] = *key;
      const FieldDescriptor* f = d->FindFieldByNumber(number);
      if (!f) {
        if (auto fault = skip(number, wire, budget)) return fault;
        continue;
      }
      if (auto fault = field(f, wire, budget)) {
        if (!d->map_key()) fault->pairs.emplace_back(d->name(), snake_case_name(f->name()));
        return fault;
      }
    }
    return std::nullopt;
  }

  bool at_end() const { return p_ == end_; }

 private:
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return std::nullopt;
      uint8_t b = *p_++;
      if (i == 9 && b > 1) return std::nullopt;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return v;
    }
    return std::nullopt;
  }

  std::optional<std::pair<uint32_t, int>> read_key() {
    auto key = varint();
    if (!key) return fail_key("invalid varint");
    if (*key > 0xffffffffull) return fail_key("invalid key value: " + std::to_string(*key));
    int wire = static_cast<int>(*key & 7);
    if (wire > 5) return fail_key("invalid wire type value: " + std::to_string(wire));
    uint32_t number = static_cast<uint32_t>(*key >> 3);
    if (number == 0) return fail_key("invalid tag value: 0");
    return std::pair{number, wire};
  }

  std::nullopt_t fail_key(std::string text) {
    key_fault_ = Fault{std::move(text), {}};
    return std::nullopt;
  }

  // A length-delimited payload: returns its end, or a fault.
  std::optional<Fault> length(const uint8_t** payload_end) {
    auto len = varint();
    if (!len) return Fault{"invalid varint", {}};
    if (*len > static_cast<uint64_t>(end_ - p_)) return Fault{"buffer underflow", {}};
    *payload_end = p_ + *len;
    return std::nullopt;
  }

  std::optional<Fault> field(const FieldDescriptor* f, int wire, int budget) {
    int expected = is_varint_type(f) ? 0 : 2;
    if (wire != expected) {
      return Fault{std::string("invalid wire type: ") + wire_type_name(wire) + " (expected " + wire_type_name(expected) + ")", {}};
    }
    if (expected == 0) {
      if (!varint()) return Fault{"invalid varint", {}};
      return std::nullopt;
    }
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (budget == 0) return Fault{"recursion limit reached", {}};
      const uint8_t* stop = nullptr;
      if (auto fault = length(&stop)) return fault;
      if (auto fault = message(f->message_type(), stop, budget - 1)) return fault;
      if (p_ != stop) return Fault{"delimited length exceeded", {}};
      return std::nullopt;
    }
    const uint8_t* stop = nullptr;
    if (auto fault = length(&stop)) return fault;
    std::string_view value(reinterpret_cast<const char*>(p_), static_cast<size_t>(stop - p_));
    p_ = stop;
    if (f->type() == FieldDescriptor::TYPE_STRING && !valid_utf8(value)) {
      return Fault{"invalid string value: data is not UTF-8 encoded", {}};
    }
    return std::nullopt;
  }

  std::optional<Fault> skip(uint32_t number, int wire, int budget) {
    uint64_t len = 0;
    switch (wire) {
      case 0:
        if (!varint()) return Fault{"invalid varint", {}};
        return std::nullopt;
      case 1: len = 8; break;
      case 5: len = 4; break;
      case 2: {
        auto l = varint();
        if (!l) return Fault{"invalid varint", {}};
        len = *l;
        break;
      }
      case 3: {
        if (budget == 0) return Fault{"recursion limit reached", {}};
        for (;;) {
          auto key = read_key();
          if (!key) return key_fault_;
          auto [inner, inner_wire] = *key;
          if (inner_wire == 4) {
            if (inner != number) return Fault{"unexpected end group tag", {}};
            return std::nullopt;
          }
          if (auto fault = skip(inner, inner_wire, budget - 1)) return fault;
        }
      }
      default: return Fault{"unexpected end group tag", {}};
    }
    if (len > static_cast<uint64_t>(end_ - p_)) return Fault{"buffer underflow", {}};
    p_ += len;
    return std::nullopt;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Fault key_fault_;
};

std::string fault_text(const Fault& fault) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : fault.pairs) text += msg + "." + field + ": ";
  return text + fault.text;
}

}  // namespace

void encode_to(const Message& message, std::string& out) {
  out.reserve(out.size() + message_size(message));
  Writer w{out};
  emit_message(message, w);
}

std::string encode(const Message& message) {
  std::string out;
  encode_to(message, out);
  return out;
}

size_t encoded_len(const Message& message) { return message_size(message); }

qel::Status check_wire(std::string_view bytes, const Descriptor* type) {
  Checker checker(bytes);
  const auto* end = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size();
  if (auto fault = checker.message(type, end, kDecodeBudget)) return qel::Err(fault_text(*fault));
  return qel::Ok();
}

namespace {

// Fills `message` from bytes that passed the check.
qel::Status parse_checked(std::string_view bytes, Message* message) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kDecodeBudget + 1);
  if (!message->MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return qel::Err("failed to decode Protobuf message: " + message->GetDescriptor()->name() + ": rejected by the parser");
  }
  message->DiscardUnknownFields();
  return qel::Ok();
}

}  // namespace

qel::Status merge(std::string_view bytes, Message* message) {
  QEL_TRY_VOID(check_wire(bytes, message->GetDescriptor()));
  std::unique_ptr<Message> copy(message->New());
  copy->CopyFrom(*message);
  QEL_TRY_VOID(parse_checked(bytes, copy.get()));
  message->GetReflection()->Swap(message, copy.get());
  return qel::Ok();
}

qel::Status decode(std::string_view bytes, Message* message) {
  message->Clear();
  auto status = check_wire(bytes, message->GetDescriptor());
  if (status.ok()) status = parse_checked(bytes, message);
  if (!status.ok()) message->Clear();
  return status;
}

}  // namespace qel_dashboard
