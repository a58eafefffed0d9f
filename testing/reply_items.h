// The repeated and map fields of the dashboard's replies, found from the schema's descriptors (so
// that a field or a reply added later is found too), and replies that fill one of them with many
// minimal items: empty messages, empty texts, map entries of short distinct keys without values.
// Each message on the way to the field (a singular field, one item of a list, one map entry's
// value) is there once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard/schema.h"

namespace qel::testing {

struct ItemField {
  const google::protobuf::Descriptor* reply;
  // From the reply's field to the repeated or map field (the last); a map's value field follows
  // its map field where the way goes on inside the value.
  std::vector<const google::protobuf::FieldDescriptor*> path;

  // "GetAvailableResourcesReply.workspaces.groups.members"
  std::string name() const {
    std::string out = reply->name();
    for (const auto* f : path) {
      if (f->containing_type()->options().map_entry()) continue;
      out += "." + f->name();
    }
    return out;
  }
};

// The message types that the service's methods answer, each once, in schema order.
inline std::vector<const google::protobuf::Descriptor*> reply_types() {
  std::vector<const google::protobuf::Descriptor*> out;
  for (const auto& m : qel_dashboard::service_methods()) {
    if (std::find(out.begin(), out.end(), m.reply) == out.end()) out.push_back(m.reply);
  }
  return out;
}

namespace detail {
inline void walk_items(const google::protobuf::Descriptor* reply, const google::protobuf::Descriptor* type,
                       std::vector<const google::protobuf::FieldDescriptor*>& path,
                       std::set<const google::protobuf::Descriptor*>& open, std::vector<ItemField>& out) {
  using google::protobuf::FieldDescriptor;
  if (!open.insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    path.push_back(f);
    if (f->is_repeated()) out.push_back({reply, path});
    if (f->is_map()) {
      const FieldDescriptor* value = f->message_type()->map_value();
      if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
        path.push_back(value);
        walk_items(reply, value->message_type(), path, open, out);
        path.pop_back();
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      walk_items(reply, f->message_type(), path, open, out);
    }
    path.pop_back();
  }
  open.erase(type);
}

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void put_key(std::string& out, const google::protobuf::FieldDescriptor* f) {
  put_varint(out, (static_cast<uint64_t>(f->number()) << 3) | 2);
}
inline std::string short_key(size_t i) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string key;
  do {
    key.push_back(kDigits[i % 36]);
    i /= 36;
  } while (i > 0);
  return key;
}
// The items' bytes wrapped in each message on the way to `field`, from the innermost out.
inline std::string wrapped(const ItemField& field, std::string inner) {
  for (size_t at = field.path.size() - 1; at-- > 0;) {
    const auto* f = field.path[at];
    std::string outer;
    // A map's value field: the entry's key comes first.
    if (f->containing_type()->options().map_entry()) outer = "\x0a\x01k";
    put_key(outer, f);
    put_varint(outer, inner.size());
    outer += inner;
    inner = std::move(outer);
  }
  return inner;
}
}  // namespace detail

// Every repeated and map field of every reply type, at any depth.
inline std::vector<ItemField> reply_item_fields() {
  std::vector<ItemField> out;
  for (const auto* reply : reply_types()) {
    std::vector<const google::protobuf::FieldDescriptor*> path;
    std::set<const google::protobuf::Descriptor*> open;
    detail::walk_items(reply, reply, path, open, out);
  }
  return out;
}

// The bytes of a reply whose field at `field.path` holds `count` items made by `item(i)`: the
// item's own bytes (a message's fields, a text's characters, or a map entry's key and value),
// each framed as the field's item and wrapped in each message on the way as reply_with_items does.
template <class Item>
std::string reply_of_items(const ItemField& field, size_t count, Item&& item) {
  using detail::put_key;
  using detail::put_varint;
  std::string inner;
  for (size_t i = 0; i < count; ++i) {
    const std::string body = item(i);
    put_key(inner, field.path.back());
    put_varint(inner, body.size());
    inner += body;
  }
  return detail::wrapped(field, std::move(inner));
}

// A map entry's bytes: the key as field 1, then the value's bytes (a message's, or a text) as
// field 2.
inline std::string map_entry_bytes(const std::string& key, const std::string& value) {
  std::string out = "\x0a";
  detail::put_varint(out, key.size());
  out += key;
  out += '\x12';
  detail::put_varint(out, value.size());
  out += value;
  return out;
}
// A short text distinct for each `i`, padded to `size` bytes.
inline std::string distinct_text(size_t i, size_t size) {
  std::string own = detail::short_key(i);
  if (own.size() < size) own.append(size - own.size(), 'x');
  return own;
}

// The resources of one workspace naming `count` servers as a team's dashboard sends them: each
// listed by id and in the server mapping with its name, address, access key and time of creation.
inline std::string servers_reply(size_t count) {
  qel_dashboard::GetAvailableResourcesReply reply;
  auto* w = reply.add_workspaces();
  w->set_id("w");
  w->set_name("Team");
  for (size_t i = 0; i < count; ++i) {
    const std::string s = distinct_text(i, 8);
    w->add_servers(s);
    auto& server = (*reply.mutable_serveridmapping())[s];
    server.set_name("Server " + std::to_string(i));
    server.set_address("http://10.0.0.1:" + std::to_string(8000 + i % 1000));
    server.set_api_key("key-" + std::to_string(i));
    server.set_timestamp_created(1700000000 + i);
  }
  return reply.SerializeAsString();
}

// The bytes of a reply whose field at `field.path` holds `count` minimal items. With `text` above
// 0, each item carries a text of that many bytes (a message item in its first text field, when it
// has one; a map entry as its key), so that the items take more bytes than their bare frames.
inline std::string reply_with_items(const ItemField& field, size_t count, size_t text = 0) {
  using detail::put_key;
  using detail::put_varint;
  using google::protobuf::FieldDescriptor;
  const auto* leaf = field.path.back();
  const FieldDescriptor* text_field = nullptr;
  if (!leaf->is_map() && leaf->type() == FieldDescriptor::TYPE_MESSAGE) {
    for (int i = 0; i < leaf->message_type()->field_count() && !text_field; ++i) {
      const auto* f = leaf->message_type()->field(i);
      if (f->type() == FieldDescriptor::TYPE_STRING) text_field = f;
    }
  }
  std::string inner;
  for (size_t i = 0; i < count; ++i) {
    std::string own = text > 0 ? detail::short_key(i) : std::string();
    if (own.size() < text) own.append(text - own.size(), 'x');
    put_key(inner, leaf);
    if (leaf->is_map()) {
      if (own.empty()) own = detail::short_key(i);
      put_varint(inner, 2 + own.size());
      inner += '\x0a';
      put_varint(inner, own.size());
      inner += own;
    } else if (text_field && !own.empty()) {
      std::string item;
      put_key(item, text_field);
      put_varint(item, own.size());
      item += own;
      put_varint(inner, item.size());
      inner += item;
    } else if (leaf->type() == FieldDescriptor::TYPE_STRING) {
      put_varint(inner, own.size());
      inner += own;
    } else {
      inner += '\0';
    }
  }
  return detail::wrapped(field, std::move(inner));
}

}  // namespace qel::testing
