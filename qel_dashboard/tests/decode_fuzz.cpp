// The decoder held to the protocol's answers. The first byte picks one of the schema's messages
// (its low seven bits) and the mode (its high bit):
// - bytes: the rest is wire input. The decoder and a reading written here straight from the wire
//   rules, independent of the codec, must agree: both fail with the same text, or both succeed
//   with equal values; a value that decodes re-encodes and decodes to itself, and merging the same
//   bytes again agrees as well.
// - built: the rest drives a random value of the message, written in one of the many valid wire
//   forms (keys and lengths in long varints, unknown fields of every wire type, fields in any
//   order, singular fields sent twice, nested messages sent in two parts); it must decode to
//   exactly that value, in the codec and in the reading here alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard/tests/wire_text.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::unique_ptr<Message> fresh(const Descriptor* d) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

bool same(const Message& a, const Message& b) { return google::protobuf::util::MessageDifferencer::Equals(a, b); }

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool is_number(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_BOOL || f->type() == FieldDescriptor::TYPE_UINT32 ||
         f->type() == FieldDescriptor::TYPE_UINT64;
}

// ---- the reading of the wire rules ----

struct Reading {
  std::string_view in;
  size_t at = 0;
  std::string error;
  std::vector<std::string> where;  // "Message.field", innermost first

  size_t left() const { return in.size() - at; }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  std::string text() const {
    std::string t = "failed to decode Protobuf message: ";
    for (const auto& w : where) t += w + ": ";
    return t + error;
  }
};

bool read_varint(Reading& r, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.left() == 0) return r.fail("invalid varint");
    auto b = static_cast<uint8_t>(r.in[r.at++]);
    if (i == 9 && b > 1) return r.fail("invalid varint");
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return r.fail("invalid varint");  // not reached: a tenth byte above 01 failed above
}

bool read_key(Reading& r, uint32_t& number, int& wire) {
  uint64_t key;
  if (!read_varint(r, key)) return false;
  if (key > 0xffffffffull) return r.fail("invalid key value: " + std::to_string(key));
  if (key % 8 > 5) return r.fail("invalid wire type value: " + std::to_string(key % 8));
  if (key / 8 == 0) return r.fail("invalid tag value: 0");
  number = static_cast<uint32_t>(key / 8);
  wire = static_cast<int>(key % 8);
  return true;
}

bool advance(Reading& r, uint64_t n) {
  if (n > r.left()) return r.fail("buffer underflow");
  r.at += n;
  return true;
}

bool skip_field(Reading& r, uint32_t number, int wire, int budget) {
  uint64_t n = 0;
  switch (wire) {
    case 0: return read_varint(r, n);
    case 1: return advance(r, 8);
    case 5: return advance(r, 4);
    case 2: return read_varint(r, n) && advance(r, n);
    case 3:
      if (budget == 0) return r.fail("recursion limit reached");
      for (;;) {
        uint32_t inner;
        int inner_wire;
        if (!read_key(r, inner, inner_wire)) return false;
        if (inner_wire == 4) return inner == number ? true : r.fail("unexpected end group tag");
        if (!skip_field(r, inner, inner_wire, budget - 1)) return false;
      }
    default: return r.fail("unexpected end group tag");
  }
}

// UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates, nothing above U+10FFFF.
bool utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t extra = c < 0x80 ? 0 : c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : 9;
    if (extra == 9 || i + extra >= s.size()) return false;
    uint8_t lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

const char* wire_name(int w) {
  switch (w) {
    case 0: return "Varint";
    case 1: return "SixtyFourBit";
    case 2: return "LengthDelimited";
    case 3: return "StartGroup";
    case 4: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

bool read_message(Reading& r, size_t end, Message* m, int budget);

// A map entry goes into the map's list form, replacing an entry with the same key.
void put_entry(Message* m, const FieldDescriptor* f, const Message& entry) {
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const std::string k = entry.GetReflection()->GetString(entry, key);
  for (int i = 0; i < r->FieldSize(*m, f); ++i) {
    const Message& old = r->GetRepeatedMessage(*m, f, i);
    if (old.GetReflection()->GetString(old, key) == k) {
      r->MutableRepeatedMessage(m, f, i)->CopyFrom(entry);
      return;
    }
  }
  r->AddMessage(m, f)->CopyFrom(entry);
}

bool read_field(Reading& r, Message* m, const FieldDescriptor* f, int wire, int budget) {
  const Reflection* refl = m->GetReflection();
  const int expected = is_number(f) ? 0 : 2;
  if (wire != expected) {
    return r.fail(std::string("invalid wire type: ") + wire_name(wire) + " (expected " + wire_name(expected) + ")");
  }
  if (expected == 0) {
    uint64_t v;
    if (!read_varint(r, v)) return false;
    if (f->type() == FieldDescriptor::TYPE_BOOL) refl->SetBool(m, f, v != 0);
    if (f->type() == FieldDescriptor::TYPE_UINT32) refl->SetUInt32(m, f, static_cast<uint32_t>(v & 0xffffffffu));
    if (f->type() == FieldDescriptor::TYPE_UINT64) refl->SetUInt64(m, f, v);
    return true;
  }
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (budget == 0) return r.fail("recursion limit reached");
    uint64_t n;
    if (!read_varint(r, n)) return false;
    if (n > r.left()) return r.fail("buffer underflow");
    const size_t end = r.at + n;
    std::unique_ptr<Message> entry;
    Message* target;
    if (f->is_map()) {
      entry = fresh(f->message_type());
      target = entry.get();
    } else if (f->is_repeated()) {
      target = refl->AddMessage(m, f);
    } else {
      target = refl->MutableMessage(m, f);
    }
    if (!read_message(r, end, target, budget - 1)) return false;
    if (r.at != end) return r.fail("delimited length exceeded");
    if (entry) put_entry(m, f, *entry);
    return true;
  }
  uint64_t n;
  if (!read_varint(r, n)) return false;
  if (n > r.left()) return r.fail("buffer underflow");
  std::string value(r.in.substr(r.at, n));
  r.at += n;
  if (f->type() == FieldDescriptor::TYPE_STRING && !utf8(value)) {
    return r.fail("invalid string value: data is not UTF-8 encoded");
  }
  if (f->is_repeated()) refl->AddString(m, f, std::move(value));
  else refl->SetString(m, f, std::move(value));
  return true;
}

bool read_message(Reading& r, size_t end, Message* m, int budget) {
  const Descriptor* d = m->GetDescriptor();
  while (r.at < end) {
    uint32_t number;
    int wire;
    if (!read_key(r, number, wire)) return false;
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
    if (!f) {
      if (!skip_field(r, number, wire, budget)) return false;
      continue;
    }
    if (!read_field(r, m, f, wire, budget)) {
      if (!d->options().map_entry()) r.where.push_back(d->name() + "." + qel_dashboard::snake_case_name(f->name()));
      return false;
    }
  }
  return true;
}

// Merges `bytes` into `m`; the error text when they do not read.
std::optional<std::string> read_into(std::string_view bytes, Message* m) {
  Reading r;
  r.in = bytes;
  if (read_message(r, bytes.size(), m, qel_dashboard::kDecodeBudget)) return std::nullopt;
  return r.text();
}

// ---- random values and their wire forms ----

class Entropy {
 public:
  Entropy(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  size_t below(size_t k) { return k <= 1 ? 0 : byte() % k; }
  bool chance(int in) { return below(static_cast<size_t>(in)) == 0; }
  uint64_t number() {
    uint64_t v = 0;
    int bytes = static_cast<int>(below(9));
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text(bool any_bytes) {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\", "\x7f"};
    std::string s;
    size_t count = below(6);
    for (size_t i = 0; i < count; ++i) {
      if (any_bytes) s += static_cast<char>(byte());
      else s += pieces[below(10)];
    }
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

void fill(Entropy& e, Message* m, int depth);

void fill_field(Entropy& e, Message* m, const FieldDescriptor* f, int depth) {
  const Reflection* r = m->GetReflection();
  const bool bytes = f->type() == FieldDescriptor::TYPE_BYTES;
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    size_t count = e.below(4);
    for (size_t i = 0; i < count; ++i) {
      Message* added = r->AddMessage(m, f);
      // Distinct keys: the entry number first, then anything.
      added->GetReflection()->SetString(added, entry->map_key(), i == 0 && e.chance(2) ? "" : std::to_string(i) + e.text(false));
      const FieldDescriptor* value = entry->map_value();
      if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
        if (depth < 4 && !e.chance(3)) fill(e, added->GetReflection()->MutableMessage(added, value), depth + 1);
      } else if (!e.chance(3)) {
        added->GetReflection()->SetString(added, value, e.text(false));
      }
    }
    return;
  }
  if (f->is_repeated()) {
    size_t count = e.below(4);
    for (size_t i = 0; i < count; ++i) {
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        Message* added = r->AddMessage(m, f);
        if (depth < 4) fill(e, added, depth + 1);
      } else {
        r->AddString(m, f, e.text(false));
      }
    }
    return;
  }
  if (e.chance(2)) return;  // left at its default (absent where it has presence)
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: r->SetBool(m, f, e.chance(2)); break;
    case FieldDescriptor::TYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(e.number())); break;
    case FieldDescriptor::TYPE_UINT64: r->SetUInt64(m, f, e.number()); break;
    case FieldDescriptor::TYPE_MESSAGE:
      if (depth < 4) fill(e, r->MutableMessage(m, f), depth + 1);
      else r->MutableMessage(m, f);
      break;
    default: r->SetString(m, f, e.text(bytes)); break;
  }
}

void fill(Entropy& e, Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) fill_field(e, m, d->field(i), depth);
}

// A varint in any of its valid lengths: at least the bytes the value needs, at most ten.
void put_varint(std::string& out, uint64_t v, Entropy& e) {
  size_t need = 1;
  for (uint64_t rest = v >> 7; rest; rest >>= 7) ++need;
  size_t length = need + (e.chance(3) ? e.below(11 - need) : 0);
  for (size_t i = 0; i < length; ++i) {
    auto group = static_cast<uint8_t>(i < 9 ? (v >> (7 * i)) & 0x7f : v >> 63);
    out += static_cast<char>(i + 1 < length ? group | 0x80 : group);
  }
}

void put_key(std::string& out, uint32_t number, int wire, Entropy& e) {
  put_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire), e);
}

void put_delimited(std::string& out, uint32_t number, const std::string& body, Entropy& e) {
  put_key(out, number, 2, e);
  put_varint(out, body.size(), e);
  out += body;
}

// A field number the message does not declare, with a value of any wire type.
void put_unknown(std::string& out, uint32_t number, Entropy& e, int depth) {
  switch (e.below(5)) {
    case 0:
      put_key(out, number, 0, e);
      put_varint(out, e.number(), e);
      break;
    case 1:
      put_key(out, number, 1, e);
      out += std::string(8, 'x');
      break;
    case 2:
      put_key(out, number, 5, e);
      out += std::string(4, 'y');
      break;
    case 3: put_delimited(out, number, e.text(true), e); break;
    default:
      put_key(out, number, 3, e);
      if (depth < 3 && e.chance(2)) put_unknown(out, number + 1, e, depth + 1);
      put_key(out, number, 4, e);
      break;
  }
}

// `defaults`: implicit-presence fields at their default may be written out (not in a part of a
// nested message sent in two parts, where they would overwrite the other part's values).
std::string wire_form(const Message& m, Entropy& e, bool defaults = true);

// The occurrences of one field, in the order they must keep.
std::vector<std::string> occurrences(const Message& m, const FieldDescriptor* f, Entropy& e, bool defaults) {
  const Reflection* r = m.GetReflection();
  const auto number = static_cast<uint32_t>(f->number());
  std::vector<std::string> out;
  auto scalar = [&](uint64_t v) {
    std::string s;
    put_key(s, number, 0, e);
    put_varint(s, v, e);
    return s;
  };
  auto text = [&](const std::string& v) {
    std::string s;
    put_delimited(s, number, v, e);
    return s;
  };
  if (f->is_map()) {
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = entry.GetReflection();
      const FieldDescriptor* value = f->message_type()->map_value();
      std::string k, v, body;
      const std::string key_text = er->GetString(entry, f->message_type()->map_key());
      if (!key_text.empty() || e.chance(2)) put_delimited(k, 1, key_text, e);
      std::string value_body = value->type() == FieldDescriptor::TYPE_MESSAGE ? wire_form(er->GetMessage(entry, value), e)
                                                                               : er->GetString(entry, value);
      if (!value_body.empty() || e.chance(2)) put_delimited(v, 2, value_body, e);
      body = e.chance(2) ? k + v : v + k;
      if (e.chance(4)) put_unknown(body, 3 + static_cast<uint32_t>(e.below(5)), e, 0);
      out.push_back(text(body));
    }
    return out;
  }
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      out.push_back(f->type() == FieldDescriptor::TYPE_MESSAGE ? text(wire_form(r->GetRepeatedMessage(m, f, i), e))
                                                               : text(r->GetRepeatedString(m, f, i)));
    }
    return out;
  }
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (!r->HasField(m, f)) return out;
    // Sometimes in two parts, each with some of its fields, which merge back into one value.
    if (e.chance(3)) {
      const Message& whole = r->GetMessage(m, f);
      std::unique_ptr<Message> first(whole.New()), second(whole.New());
      first->CopyFrom(whole);
      second->CopyFrom(whole);
      const Descriptor* d = f->message_type();
      for (int i = 0; i < d->field_count(); ++i) {
        Message* without = e.chance(2) ? first.get() : second.get();
        without->GetReflection()->ClearField(without, d->field(i));
      }
      out.push_back(text(wire_form(*first, e, false)));
      out.push_back(text(wire_form(*second, e, false)));
      return out;
    }
    std::string body = wire_form(r->GetMessage(m, f), e);
    out.push_back(text(body));
    return out;
  }
  const bool present = f->has_presence() ? r->HasField(m, f) : true;
  if (!present) return out;
  if (is_number(f)) {
    uint64_t v = f->type() == FieldDescriptor::TYPE_BOOL ? r->GetBool(m, f) : f->type() == FieldDescriptor::TYPE_UINT32 ? r->GetUInt32(m, f) : r->GetUInt64(m, f);
    if (!f->has_presence() && v == 0 && (!defaults || e.chance(2))) return out;
    if (e.chance(4)) out.push_back(scalar(e.number() | 1));  // an earlier value that the last one replaces
    if (f->type() == FieldDescriptor::TYPE_UINT32 && e.chance(3)) v |= static_cast<uint64_t>(e.byte() | 1) << 32;  // only the low 32 bits count
    if (f->type() == FieldDescriptor::TYPE_BOOL && v && e.chance(3)) v = e.number() | 2;  // any non-zero value is true
    out.push_back(scalar(v));
    return out;
  }
  const std::string v = r->GetString(m, f);
  if (!f->has_presence() && v.empty() && (!defaults || e.chance(2))) return out;
  if (e.chance(4)) out.push_back(text("earlier"));
  out.push_back(text(v));
  return out;
}

// The message's fields in a random interleaving that keeps each field's own order, with unknown
// fields between them.
std::string wire_form(const Message& m, Entropy& e, bool defaults) {
  const Descriptor* d = m.GetDescriptor();
  std::vector<std::vector<std::string>> fields;
  for (int i = 0; i < d->field_count(); ++i) {
    auto occ = occurrences(m, d->field(i), e, defaults);
    if (!occ.empty()) fields.push_back(std::move(occ));
  }
  std::vector<size_t> next(fields.size(), 0);
  std::string out;
  const auto unknown = static_cast<uint32_t>(d->field_count() + 1);
  for (size_t remaining = fields.size(); remaining > 0;) {
    size_t pick = e.below(fields.size());
    while (next[pick] == fields[pick].size()) pick = (pick + 1) % fields.size();
    out += fields[pick][next[pick]++];
    if (next[pick] == fields[pick].size()) --remaining;
    if (e.chance(6)) put_unknown(out, unknown + static_cast<uint32_t>(e.below(20)), e, 0);
  }
  return out;
}

std::string status_text(const qel::Status& s) { return s.ok() ? "ok" : s.error().message; }

void check_round_trip(const Message& value) {
  const std::string bytes = qel_dashboard::encode(value);
  if (qel_dashboard::encoded_len(value) != bytes.size()) fault("encoded_len", value.GetDescriptor()->name());
  auto again = fresh(value.GetDescriptor());
  auto status = qel_dashboard::decode(bytes, again.get());
  if (!status.ok() || !same(value, *again)) fault("re-encoded value does not decode to itself", status_text(status));
  // The written form is the standard one: the library's parser reads the same value from it.
  auto library = fresh(value.GetDescriptor());
  if (!library->ParseFromString(bytes) || !same(value, *library)) fault("library reads the encoding differently", value.GetDescriptor()->name());
}

void check_bytes(const Descriptor* type, std::string_view bytes) {
  auto decoded = fresh(type);
  auto status = qel_dashboard::decode(bytes, decoded.get());
  auto expected = fresh(type);
  auto expected_error = read_into(bytes, expected.get());
  if (status.ok() != !expected_error) {
    fault("verdicts differ", "codec: " + status_text(status) + " / reading: " + expected_error.value_or("ok"));
  }
  if (expected_error) {
    if (status.error().message != *expected_error) fault("error texts differ", status.error().message + " / " + *expected_error);
    return;
  }
  if (!same(*decoded, *expected)) fault("values differ", type->name());
  check_round_trip(*decoded);
  // The same bytes once more: lists grow, maps keep one entry per key, singular values stay.
  auto again = read_into(bytes, expected.get());
  auto merged = qel_dashboard::merge(bytes, decoded.get());
  if (again || !merged.ok()) fault("the same bytes do not merge a second time", again.value_or(status_text(merged)));
  if (!same(*decoded, *expected)) fault("merged values differ", type->name());
}

void check_built(const Descriptor* type, Entropy& e) {
  auto value = fresh(type);
  fill(e, value.get(), 0);
  const std::string bytes = wire_form(*value, e);
  auto decoded = fresh(type);
  auto status = qel_dashboard::decode(bytes, decoded.get());
  if (!status.ok()) fault("a valid wire form does not decode", status.error().message);
  if (!same(*value, *decoded)) {
    fault("a valid wire form decodes to another value", value->ShortDebugString() + "\n  decoded: " + decoded->ShortDebugString() + "\n  bytes: " + qel_dashboard::testing::hex(bytes));
  }
  auto read = fresh(type);
  if (auto error = read_into(bytes, read.get())) fault("the reading refuses a valid wire form", *error);
  if (!same(*value, *read)) fault("the reading differs on a valid wire form", type->name());
  check_round_trip(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* file = qel_dashboard::schema_file();
  const Descriptor* type = file->message_type((data[0] & 0x7f) % file->message_type_count());
  if (data[0] & 0x80) {
    Entropy e(data + 1, size - 1);
    check_built(type, e);
  } else {
    check_bytes(type, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
