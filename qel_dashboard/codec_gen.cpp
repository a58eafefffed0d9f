// Build-time tool: reads the schema's descriptor set and writes the per-message part of the wire
// codec (codec.cpp includes it): for every message, a measuring walk, a writing walk and a reader,
// each going through the generated class's own accessors. What every field does on the wire is in
// the helpers of codec.cpp; this tool only lays out, field by field, which helper each field uses.
//
// qel_dashboard_codec_gen <schema.desc> <declarations.inc> <definitions.inc>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The generated accessor name of a field: lower case, with a trailing underscore for C++ words.
std::string accessor(const FieldDescriptor* f) {
  static const std::set<std::string> words = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
      "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false",
      "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "not",
      "operator", "or", "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
      "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid",
      "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor"};
  std::string name = f->lowercase_name();
  return words.count(name) ? name + "_" : name;
}

std::string type(const Descriptor* d) { return "::" + d->file()->package() + "::" + d->name(); }

bool is_number(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_BOOL || f->type() == FieldDescriptor::TYPE_UINT32 ||
         f->type() == FieldDescriptor::TYPE_UINT64;
}

// Fails the build on anything the codec's helpers do not cover.
bool supported(const FieldDescriptor* f, std::string* why) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
      if (f->is_repeated()) *why = "repeated numbers";
      break;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      if (f->is_repeated() && f->type() == FieldDescriptor::TYPE_BYTES) *why = "repeated bytes";
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      if (f->is_map()) {
        const auto* entry = f->message_type();
        if (entry->map_key()->type() != FieldDescriptor::TYPE_STRING) *why = "map keys other than strings";
        auto vt = entry->map_value()->type();
        if (vt != FieldDescriptor::TYPE_STRING && vt != FieldDescriptor::TYPE_MESSAGE) *why = "map values other than strings and messages";
      } else if (f->message_type()->file() != f->containing_type()->file() || f->message_type()->containing_type()) {
        *why = "messages outside the schema's top level";
      }
      break;
    default: *why = "this field type"; break;
  }
  if (f->real_containing_oneof()) *why = "oneofs";
  return why->empty();
}

// The members of the object that a message becomes once converted: one per field, and those of
// each nested singular message (which becomes an object inside it).
size_t members(const Descriptor* d, std::set<const Descriptor*>& open) {
  if (!open.insert(d).second) return 0;  // a message that holds itself: counted once
  size_t n = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    ++n;
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated()) n += members(f->message_type(), open);
  }
  open.erase(d);
  return n;
}

// The members of one item of a repeated or map field: a text has none; a map entry has its key
// besides its value's.
size_t item_members(const FieldDescriptor* f) {
  std::set<const Descriptor*> open;
  if (f->is_map()) {
    const FieldDescriptor* value = f->message_type()->map_value();
    return 1 + (value->type() == FieldDescriptor::TYPE_MESSAGE ? members(value->message_type(), open) : 0);
  }
  return f->type() == FieldDescriptor::TYPE_MESSAGE ? members(f->message_type(), open) : 0;
}

unsigned key_of(const FieldDescriptor* f) {
  return (static_cast<unsigned>(f->number()) << 3) | (is_number(f) ? 0u : 2u);
}

// The helper that a field's kind and presence call for: the Writer's member of that name, and the
// measuring function of that name with "_size" appended.
struct Helper {
  std::string name;
  bool trail = false;       // measuring it records nested lengths
  bool if_present = false;  // called only when has_x()
};

Helper helper(const FieldDescriptor* f) {
  const bool message = f->type() == FieldDescriptor::TYPE_MESSAGE;
  if (f->is_map()) {
    const bool text = f->message_type()->map_value()->type() == FieldDescriptor::TYPE_STRING;
    return {text ? "text_map" : "message_map", !text, false};
  }
  if (f->is_repeated()) return {message ? "message_list" : "text_list", message, false};
  if (message) return {"message", true, true};
  const std::string base = is_number(f) ? "number" : "text";
  return f->has_presence() ? Helper{base, false, true} : Helper{"implicit_" + base, false, false};
}

// The measuring walk (`n += text_size<10>(m.id());`) or the writing walk (`w.text<10>(m.id());`).
void walk(std::ostream& o, const Descriptor* d, bool measuring) {
  if (measuring) {
    o << "size_t measure([[maybe_unused]] const " << type(d) << "& m, [[maybe_unused]] Trail& t) {\n  size_t n = 0;\n";
  } else {
    o << "void write([[maybe_unused]] const " << type(d) << "& m, [[maybe_unused]] Writer& w) {\n";
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string a = accessor(f);
    const Helper h = helper(f);
    o << "  ";
    if (h.if_present) o << "if (m.has_" << a << "()) ";
    if (measuring) {
      o << "n += " << h.name << "_size<" << key_of(f) << ">(m." << a << "()" << (h.trail ? ", t" : "") << ");\n";
    } else {
      o << "w." << h.name << "<" << key_of(f) << ">(m." << a << "());\n";
    }
  }
  o << (measuring ? "  return n;\n}\n\n" : "}\n\n");
}

void read(std::ostream& o, const Descriptor* d) {
  o << "bool read(Reader& r, [[maybe_unused]] " << type(d) << "* m, const uint8_t* stop, [[maybe_unused]] int budget) {\n"
    << "  while (r.before(stop)) {\n    uint32_t key;\n    if (!r.key(&key)) return false;\n";
  if (d->field_count() > 0) {
    o << "    switch (key >> 3) {\n";
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const std::string a = accessor(f);
      o << "      case " << f->number() << ":\n        if (";
      // Every item of a list or map is counted with what its conversion builds before it is read.
      if (f->is_repeated()) o << "!r.item(" << item_members(f) << ") || ";
      o << "!";
      if (f->is_map()) {
        bool text = f->message_type()->map_value()->type() == FieldDescriptor::TYPE_STRING;
        o << "r." << (text ? "text_map" : "message_map") << "(key, m->mutable_" << a << "(), budget)";
      } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        o << "r.message(key, m->" << (f->is_repeated() ? "add_" : "mutable_") << a << "(), budget)";
      } else if (is_number(f)) {
        const char* type = f->type() == FieldDescriptor::TYPE_BOOL ? "bool" : f->type() == FieldDescriptor::TYPE_UINT32 ? "uint32_t" : "uint64_t";
        o << "r.number<" << type << ">(key, [m](" << type << " v) { m->set_" << a << "(v); })";
      } else {
        bool utf8 = f->type() == FieldDescriptor::TYPE_STRING;
        o << "r.text<" << (utf8 ? "true" : "false") << ">(key, m->" << (f->is_repeated() ? "add_" : "mutable_") << a << "())";
      }
      o << ") return r.within(" << d->index() << ", " << f->number() << ");\n        continue;\n";
    }
    o << "    }\n";
  }
  o << "    if (!r.skip(key, budget)) return false;\n  }\n  return true;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qel_dashboard_codec_gen <schema.desc> <declarations.inc> <definitions.inc>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromIstream(&in) || set.file_size() != 1) {
    std::cerr << argv[1] << ": not a descriptor set of one file\n";
    return 1;
  }
  google::protobuf::DescriptorPool pool;
  const auto* file = pool.BuildFile(set.file(0));
  if (!file) {
    std::cerr << argv[1] << ": the file does not build\n";
    return 1;
  }
  const std::string banner = "// Generated from " + file->name() + " by qel_dashboard_codec_gen; do not edit.\n\n";
  std::ostringstream decl;
  std::ostringstream o;
  decl << banner;
  o << banner;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::string why;
      if (!supported(d->field(j), &why)) {
        std::cerr << d->full_name() << "." << d->field(j)->name() << ": the codec has no form for " << why << "\n";
        return 1;
      }
    }
    decl << "size_t measure(const " << type(d) << "&, Trail&);\nvoid write(const " << type(d) << "&, Writer&);\nbool read(Reader&, "
      << type(d) << "*, const uint8_t*, int);\n";
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    walk(o, file->message_type(i), true);
    walk(o, file->message_type(i), false);
    read(o, file->message_type(i));
  }
  o << "// Indexed by the message's place in the schema.\nconst MessageCodec kMessageCodecs[] = {\n";
  for (int i = 0; i < file->message_type_count(); ++i) o << "    codec_of<" << type(file->message_type(i)) << ">(),\n";
  o << "};\n";
  std::ofstream decl_out(argv[2], std::ios::binary | std::ios::trunc);
  decl_out << decl.str();
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << o.str();
  return decl_out.good() && out.good() ? 0 : 1;
}
