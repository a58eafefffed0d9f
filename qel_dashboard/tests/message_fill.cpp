/*
 * Walks a message's descriptor and sets its fields by kind, so no message type is named here. Maps
 * go to fill_map, which calls back into fill for message values. The depth argument grows with
 * each nested call and stops lists and singular messages from being filled further at 3.
 */
#include "qel_dashboard/tests/message_fill.h"

#include <string>

#include <google/protobuf/descriptor.h>

namespace qel_dashboard::testing {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

std::string text_for(const FieldDescriptor* f, int n) {
  // The explicit length keeps the leading zero byte; ff makes the value invalid as UTF-8.
  if (f->type() == FieldDescriptor::TYPE_BYTES) return std::string("\0\xff\x01", 3) + f->name() + std::to_string(n);
  // For a field called name and n = 2 this gives name-2 é"\, which has a multibyte character and
  // two that need escaping.
  return f->name() + "-" + std::to_string(n) + " \xc3\xa9\"\\";
}

void fill_map(Message* m, const FieldDescriptor* f, Fill how, int depth) {
  const auto* r = m->GetReflection();
  const auto* key = f->message_type()->map_key();
  const auto* value = f->message_type()->map_value();
  auto add = [&](const std::string& k, bool filled) {
    Message* entry = r->AddMessage(m, f);
    entry->GetReflection()->SetString(entry, key, k);
    if (!filled) return;
    if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
      fill(entry->GetReflection()->MutableMessage(entry, value), Fill::kValues, depth + 1);
    } else {
      entry->GetReflection()->SetString(entry, value, "v-" + k);
    }
  };
  add("", false);
  if (how == Fill::kValues) add("k1", true);
}

}  // namespace

void fill(Message* m, Fill how, int depth) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool values = how == Fill::kValues;
    if (f->is_map()) {
      fill_map(m, f, how, depth);
    } else if (f->is_repeated()) {
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        r->AddMessage(m, f);  // a default element
        // At depth 3 the list keeps just its default element.
        if (values && depth < 3) fill(r->AddMessage(m, f), how, depth + 1);
      } else {
        r->AddString(m, f, "");
        if (values) r->AddString(m, f, text_for(f, 2));
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      // MutableMessage alone marks the field present, even when nothing is filled in.
      Message* nested = r->MutableMessage(m, f);
      if (values && depth < 3) fill(nested, how, depth + 1);
    } else if (values || f->has_presence()) {
      // Fields without presence are skipped for kDefaults, as writing a default to them would
      // change nothing.
      switch (f->type()) {
        case FieldDescriptor::TYPE_BOOL: r->SetBool(m, f, values); break;
        // Field index 3 gives 0xfffffff3, which a signed 32-bit reading would turn negative.
        case FieldDescriptor::TYPE_UINT32: r->SetUInt32(m, f, values ? 0xfffffff0u + static_cast<unsigned>(i) : 0); break;
        case FieldDescriptor::TYPE_UINT64: r->SetUInt64(m, f, values ? (1ull << 63) + static_cast<unsigned>(i) : 0); break;
        default: r->SetString(m, f, values ? text_for(f, i) : ""); break;
      }
    }
  }
}

}  // namespace qel_dashboard::testing
