#include "document-page-renderer/markdown_converters/wordlet/opc.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/log.h"
#include "document-page-renderer/markdown_converters/wordlet/xml_reader.h"

namespace wordlet_opc {
namespace {

using wordlet_oxml::AttrIter;
using wordlet_oxml::EventKind;
using wordlet_oxml::XmlReader;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using Found = std::vector<std::pair<std::string_view, std::string>>;

// Walks the self-closing elements whose exact name `element_wanted` accepts, collecting the
// attributes that `wanted` names (only their values are decoded), and hands each element to
// `done`. Start tags, end tags and every other event are passed over.
template <class ElementWanted, class Wanted, class Done>
OpcResult<bool> walk_empty_elements(std::string_view xml, ElementWanted element_wanted, Wanted wanted, Done done) {
  XmlReader reader(xml);
  while (true) {
    auto ev = reader.next();
    if (!ev.ok()) return qel::Err(OpcError::xml(ev.error().message));
    if (ev->kind == EventKind::Eof) return true;
    if (ev->kind != EventKind::Empty || !element_wanted(ev->name())) continue;
    const std::string_view element = ev->name();
    Found found;
    AttrIter it(ev.value());
    while (auto a = it.next()) {
      if (!a->ok()) return qel::Err(OpcError::xml_attr(a->error().message));
      if (!wanted(element, a->value().key)) continue;
      auto value = wordlet_oxml::to_utf8(a->value().value);
      if (!value.ok()) return qel::Err(OpcError::utf8(value.error()));
      found.emplace_back(a->value().key, std::move(value).value());
    }
    auto st = done(element, found);
    if (!st.ok()) return qel::Err(std::move(st).error());
  }
}

std::optional<std::string> take(Found& found, std::string_view key) {
  std::optional<std::string> value;
  for (auto& [k, v] : found) {
    if (k == key) value = std::move(v);
  }
  return value;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_message(zip_error_t* e) { return zip_error_strerror(e); }

// Reads every non-directory entry in central-directory order into `entries`.
qel::Result<void, OpcError> read_entries(std::string_view bytes, const PackageLimits& limits,
                                         std::unordered_map<std::string, std::string>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string m = zip_message(&err);
    zip_error_fini(&err);
    return qel::Err(OpcError::zip(m));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    std::string m = zip_message(&err);
    zip_error_fini(&err);
    return qel::Err(OpcError::zip(m));
  }
  zip_error_fini(&err);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return qel::Err(OpcError::zip(zip_strerror(za.get())));
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return qel::Err(
        OpcError::zip(fmt::format("archive has {} entries, more than the limit of {}", count, limits.max_entries)));
  }
  uint64_t total = 0;
  const auto too_large = [&] {
    return OpcError::io(fmt::format("package holds more than {} bytes of uncompressed data", limits.max_total_bytes));
  };
  std::string chunk(64 * 1024, '\0');
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw_name) return qel::Err(OpcError::zip(zip_strerror(za.get())));
    std::string name(raw_name);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return qel::Err(OpcError::zip(zip_strerror(za.get())));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_total_bytes - total) return qel::Err(too_large());
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!f) return qel::Err(OpcError::zip(zip_strerror(za.get())));
    std::string data;
    // One allocation of the size the archive states (already held to the limit) rather than a
    // doubling buffer, which would need up to three times the part while it grows.
    if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<size_t>(st.size));
    while (true) {
      const zip_int64_t n = zip_fread(f.get(), chunk.data(), chunk.size());
      if (n < 0) {
        zip_error_t* fe = zip_file_get_error(f.get());
        if (zip_error_code_zip(fe) == ZIP_ER_CRC) return qel::Err(OpcError::io("Invalid checksum"));
        return qel::Err(OpcError::io(zip_error_strerror(fe)));
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > limits.max_total_bytes) return qel::Err(too_large());
      data.append(chunk.data(), static_cast<size_t>(n));
    }
    if (data.capacity() - data.size() > chunk.size()) data.shrink_to_fit();  // a stated size that was too large
    entries.insert_or_assign(std::move(name), std::move(data));
  }
  return {};
}

}  // namespace

OpcResult<ContentTypes> parse_content_types(std::string_view xml) {
  ContentTypes ct;
  auto walked = walk_empty_elements(
      xml, [](std::string_view element) { return element == "Default" || element == "Override"; },
      [](std::string_view element, std::string_view k) {
        return k == "ContentType" || k == (element == "Default" ? "Extension" : "PartName");
      },
      [&](std::string_view element, Found& found) -> qel::Result<void, OpcError> {
        const bool is_default = element == "Default";
        auto key = take(found, is_default ? "Extension" : "PartName");
        auto type = take(found, "ContentType");
        if (!key || !type) return qel::Err(OpcError::invalid_content_types());
        (is_default ? ct.defaults : ct.overrides).insert_or_assign(std::move(*key), std::move(*type));
        return {};
      });
  if (!walked.ok()) return qel::Err(std::move(walked).error());
  return ct;
}

OpcResult<Relationships> parse_relationships(std::string_view xml) {
  Relationships rels;
  std::optional<uint32_t> largest;
  auto walked = walk_empty_elements(
      xml, [](std::string_view element) { return element == "Relationship"; },
      [](std::string_view, std::string_view k) {
        return k == "Id" || k == "Type" || k == "Target" || k == "TargetMode";
      },
      [&](std::string_view, Found& found) -> qel::Result<void, OpcError> {
        auto id = take(found, "Id");
        auto type = take(found, "Type");
        auto target = take(found, "Target");
        if (!id || !type || !target) return qel::Err(OpcError::invalid_relationship());
        if (id->rfind("rId", 0) == 0) {
          auto n = wordlet_oxml::parse_u32(std::string_view(*id).substr(3));
          if (n.ok()) largest = std::max(largest.value_or(0), n.value());
        }
        rels.items.push_back({std::move(*id), std::move(*type), std::move(*target), take(found, "TargetMode")});
        return {};
      });
  if (!walked.ok()) return qel::Err(std::move(walked).error());
  rels.next_id = largest ? *largest + 1u : 1u;  // wraps to 0 after 4294967295
  return rels;
}

OpcResult<Relationships> Relationships::parse(std::string_view xml) { return parse_relationships(xml); }
OpcResult<ContentTypes> ContentTypes::parse(std::string_view xml) { return parse_content_types(xml); }

const Relationship* Relationships::get_by_type(std::string_view rel_type) const {
  for (const auto& r : items) {
    if (r.rel_type == rel_type) return &r;
  }
  return nullptr;
}

std::string relationships_source_part_name(std::string_view rels_name) {
  std::string out;
  for (size_t i = 0; i < rels_name.size();) {
    if (rels_name.substr(i, 6) == "_rels/") {
      i += 6;
    } else {
      out += rels_name[i++];
    }
  }
  while (ends_with(out, ".rels")) out.resize(out.size() - 5);
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string resolve_part_target(std::string_view source, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target);
  const size_t slash = source.rfind('/');
  std::string base = slash == std::string_view::npos ? std::string("/") : std::string(source.substr(0, slash + 1));
  return base + std::string(target);
}

OpcResult<Package> Package::open(const std::filesystem::path& path, const PackageLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qel::Err(OpcError::io(fmt::format("{} (os error {})", std::strerror(errno), errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return qel::Err(OpcError::io("could not read the file"));
  return from_bytes(bytes, limits);
}

OpcResult<Package> Package::from_reader(std::istream& in, const PackageLimits& limits) {
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return qel::Err(OpcError::io("could not read the archive"));
  return from_bytes(bytes, limits);
}

OpcResult<Package> Package::from_bytes(std::string_view bytes, const PackageLimits& limits) {
  std::unordered_map<std::string, std::string> entries;
  auto read = read_entries(bytes, limits, entries);
  if (!read.ok()) return qel::Err(std::move(read).error());

  Package pkg;
  const auto ct = entries.find("[Content_Types].xml");
  if (ct == entries.end()) return qel::Err(OpcError::part_not_found("[Content_Types].xml"));
  QEL_TRY(pkg.content_types, parse_content_types(ct->second));

  if (const auto rels = entries.find("_rels/.rels"); rels != entries.end()) {
    QEL_TRY(pkg.package_relationships, parse_relationships(rels->second));
  }
  for (auto& [name, data] : entries) {
    if (name == "_rels/.rels" || name == "[Content_Types].xml") continue;
    if (ends_with(name, ".rels")) {
      QEL_TRY(Relationships rels, parse_relationships(data));
      pkg.part_relationships.insert_or_assign(relationships_source_part_name(name), std::move(rels));
    }
  }
  for (auto& [name, data] : entries) {
    if (name == "_rels/.rels" || name == "[Content_Types].xml" || ends_with(name, ".rels")) continue;
    std::string part = (!name.empty() && name[0] == '/') ? name : "/" + name;
    pkg.parts.insert_or_assign(std::move(part), std::move(data));
  }
  QEL_DEBUG("wordlet::opc", "opened package with {} parts", pkg.parts.size());
  return pkg;
}

std::optional<std::string_view> Package::get_part(std::string_view name) const {
  const auto it = parts.find(std::string(name));
  if (it == parts.end()) return std::nullopt;
  return std::string_view(it->second);
}

const Relationships* Package::get_part_relationships(std::string_view source) const {
  const auto it = part_relationships.find(std::string(source));
  return it == part_relationships.end() ? nullptr : &it->second;
}

std::optional<std::string> Package::main_document_part() const {
  const Relationship* r = package_relationships.get_by_type(kOfficeDocumentType);
  if (!r) return std::nullopt;
  if (!r->target.empty() && r->target[0] == '/') return r->target;
  return "/" + r->target;
}

}  // namespace wordlet_opc
