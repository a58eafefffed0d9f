/*
 * Turns the bytes of a ZIP archive into a Package held wholly in memory, or into the first error
 * met. The three ways in end in Package::from_bytes, which has read_entries unpack the archive
 * under the entry and byte limits, then parses the content types, then the relationships, and last
 * moves what remains into the part map. Both XML parsers share walk_empty_elements, which deals
 * with events, attributes and decoding and leaves it to their lambdas what to keep. Part names get
 * a leading slash on the way in, and the lookups count on that form.
 */
#include "document-page-renderer/markdown_converters/wordlet/opc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "common/charset.h"
#include "common/files.h"
#include "common/log.h"
#include "document-page-renderer/markdown_converters/wordlet/xml_reader.h"
#include "platform/zip/reader.h"

namespace wordlet_opc {
namespace {

using wordlet_oxml::AttrIter;
using wordlet_oxml::EventKind;
using wordlet_oxml::XmlReader;

// The size test comes first because a suffix longer than the text would make the subtraction wrap.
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
    // A fault can turn up after earlier elements were already handed to `done`, so a caller must
    // drop what it collected when the walk fails; both parsers do.
    if (!ev.ok()) return qel::Err(OpcError::xml(ev.error().message));
    if (ev->kind == EventKind::Eof) return true;
    if (ev->kind != EventKind::Empty || !element_wanted(ev->name())) continue;
    const std::string_view element = ev->name();
    Found found;
    AttrIter it(ev.value());
    while (auto a = it.next()) {
      if (!a->ok()) return qel::Err(OpcError::xml_attr(a->error().message));
      // Filtering before decoding means an attribute that is not wanted cannot fail the walk
      // through bad UTF-8 in its value. A malformed attribute still fails it, because that test
      // comes first.
      if (!wanted(element, a->value().key)) continue;
      auto value = wordlet_oxml::to_utf8(a->value().value);
      if (!value.ok()) return qel::Err(OpcError::utf8(value.error()));
      found.emplace_back(a->value().key, std::move(value).value());
    }
    auto st = done(element, found);
    if (!st.ok()) return qel::Err(std::move(st).error());
  }
}

// Moves the value of `key` out of `found`, or gives nothing when the key is missing. If a key is
// present twice, the last value wins. The pair stays behind with a moved-from string, so a key
// should be taken only once per element.
std::optional<std::string> take(Found& found, std::string_view key) {
  std::optional<std::string> value;
  for (auto& [k, v] : found) {
    if (k == key) value = std::move(v);
  }
  return value;
}

// Reads every non-directory entry in central-directory order into `entries`.
// The encoding of an XML part written in UTF-16, which XML allows beside UTF-8: told by its
// byte-order mark, or without one by the first two characters "<?" (XML's own detection).
std::optional<std::pair<std::string_view, size_t>> utf16_encoding(std::string_view data) {
  // The number is how many leading bytes the caller drops before decoding: 2 for a byte-order
  // mark, 0 when the match is on the text itself, which has to be kept.
  if (data.starts_with("\xFF\xFE")) return std::make_pair(std::string_view("UTF-16LE"), size_t{2});
  if (data.starts_with("\xFE\xFF")) return std::make_pair(std::string_view("UTF-16BE"), size_t{2});
  // The length is passed because the pattern holds zero bytes, at which a plain C string would
  // end. In little-endian order "<?" is the bytes 3C 00 3F 00.
  if (data.starts_with(std::string_view("<\0?\0", 4))) return std::make_pair(std::string_view("UTF-16LE"), size_t{0});
  if (data.starts_with(std::string_view("\0<\0?", 4))) return std::make_pair(std::string_view("UTF-16BE"), size_t{0});
  return std::nullopt;
}

bool xml_entry(std::string_view name) {
  // Five characters are enough, since ".rels" is the longer of the two suffixes:
  // "word/Document.XML" is cut to "t.XML" and lowered to "t.xml".
  std::string lower(name.substr(name.size() < 5 ? 0 : name.size() - 5));
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ends_with(lower, ".xml") || ends_with(lower, ".rels");
}

qel::Result<void, OpcError> read_entries(std::string_view bytes, const PackageLimits& limits,
                                         std::unordered_map<std::string, std::string>& entries) {
  auto opened = qel::zip::Reader::open_bytes(bytes);
  if (!opened.ok()) return qel::Err(OpcError::zip(opened.error().message));
  const qel::zip::Reader& archive = *opened;
  const uint64_t count = archive.entry_count();
  // Checked before the loop, so an archive with too many entries is refused without unpacking one.
  if (count > limits.max_entries) {
    return qel::Err(
        OpcError::zip(fmt::format("archive has {} entries, more than the limit of {}", count, limits.max_entries)));
  }
  // Whenever the loop goes on, `total` is at most max_total_bytes, so subtracting it from the
  // limit below cannot wrap. It counts bytes as they are unpacked plus the growth from decoding.
  uint64_t total = 0;
  const auto too_large = [&] {
    return OpcError::io(fmt::format("package holds more than {} bytes of uncompressed data", limits.max_total_bytes));
  };
  for (uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry(i);
    if (!entry.ok()) return qel::Err(OpcError::zip(entry.error().message));
    std::string name = std::move(entry->name);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    // The stated size is tested before `reserve` relies on it. With a limit of 100 and 70 bytes
    // used, an entry stating 31 is refused and one stating 30 goes on.
    if (entry->size > limits.max_total_bytes - total) return qel::Err(too_large());
    std::string data;
    // One allocation of the size the archive states (already held to the limit) rather than a
    // doubling buffer, which would need up to three times the part while it grows.
    data.reserve(static_cast<size_t>(entry->size));
    // The stated size may be lower than what really comes out, so the bytes are counted again
    // chunk by chunk. Returning false breaks off the read, and the Stopped case below reports it
    // as the limit error.
    auto read = archive.read(i, [&](std::string_view chunk) {
      total += chunk.size();
      if (total > limits.max_total_bytes) return false;
      data.append(chunk);
      return true;
    });
    if (!read.ok()) {
      // Faults in the archive's structure become zip errors; contents that do not unpack or fail
      // their checksum become io errors.
      switch (read.error().kind) {
        case qel::zip::ErrorKind::Archive:
        case qel::zip::ErrorKind::Entry: return qel::Err(OpcError::zip(read.error().message));
        case qel::zip::ErrorKind::Stopped: return qel::Err(too_large());
        case qel::zip::ErrorKind::Data:
        case qel::zip::ErrorKind::Checksum: return qel::Err(OpcError::io(read.error().message));
      }
    }
    if (data.capacity() - data.size() > 64 * 1024) data.shrink_to_fit();  // a stated size that was too large
    if (xml_entry(name)) {
      if (const auto utf16 = utf16_encoding(data)) {
        // Every reader takes UTF-8: the part is held as such (at most half as large again).
        std::string decoded = qel::charset::decode(std::string_view(data).substr(utf16->second), utf16->first);
        // Only growth is charged: a part of 1000 bytes that becomes 1500 adds 500 to `total`, and
        // one that shrinks gives nothing back.
        if (decoded.size() > data.size()) {
          if (decoded.size() - data.size() > limits.max_total_bytes - total) return qel::Err(too_large());
          total += decoded.size() - data.size();
        }
        QEL_DEBUG("wordlet::opc", "{}: read as {}", name, utf16->first);
        data = std::move(decoded);
      }
    }
    // A name that occurs twice keeps the data of the later entry, though both have counted toward
    // the limit.
    entries.insert_or_assign(std::move(name), std::move(data));
  }
  return {};
}

// A system error as the package reader words it: the system's text and the code.
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

// Fills both maps in one walk. The key attribute depends on the element, Extension for Default and
// PartName for Override, and a key given twice keeps the later type.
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
        // One element without its key or its type rejects the whole document. An attribute that is
        // present but empty is accepted.
        if (!key || !type) return qel::Err(OpcError::invalid_content_types());
        (is_default ? ct.defaults : ct.overrides).insert_or_assign(std::move(*key), std::move(*type));
        return {};
      });
  if (!walked.ok()) return qel::Err(std::move(walked).error());
  return ct;
}

// Collects the relationships in document order and derives next_id from the largest numeric "rId"
// seen: the ids "rId2", "rId7" and "logo" give 8, and no numeric id at all gives 1.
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
          // An id such as "rIdA" has no number after its prefix; it is kept as a relationship and
          // merely takes no part in next_id.
          auto n = wordlet_oxml::parse_u32(std::string_view(*id).substr(3));
          if (n.ok()) largest = std::max(largest.value_or(0), n.value());
        }
        // Comes last because it moves the strings out, and `id` is still read above for its
        // number. TargetMode is the one attribute that may be missing.
        rels.items.push_back({std::move(*id), std::move(*type), std::move(*target), take(found, "TargetMode")});
        return {};
      });
  if (!walked.ok()) return qel::Err(std::move(walked).error());
  rels.next_id = largest ? *largest + 1u : 1u;  // wraps to 0 after 4294967295
  return rels;
}

OpcResult<Relationships> Relationships::parse(std::string_view xml) { return parse_relationships(xml); }
OpcResult<ContentTypes> ContentTypes::parse(std::string_view xml) { return parse_content_types(xml); }

// The pointer leads into `items`, so adding or removing relationships can invalidate it. Null
// means that no relationship has the type.
const Relationship* Relationships::get_by_type(std::string_view rel_type) const {
  for (const auto& r : items) {
    if (r.rel_type == rel_type) return &r;
  }
  return nullptr;
}

// Drops each "_rels/" piece and the trailing ".rels", then makes sure of a leading slash. The
// result is the key under which from_bytes files the parsed relationships.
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
  // An empty result also lands here and becomes "/". "_rels/.rels" reduces to that, which is why
  // from_bytes handles it apart from the others.
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// A target with a leading slash is returned as it is. Otherwise it is appended to the source's
// folder: "/word/document.xml" and "media/image1.png" give "/word/media/image1.png". A source
// without a slash counts as lying in the root.
std::string resolve_part_target(std::string_view source, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target);
  const size_t slash = source.rfind('/');
  std::string base = slash == std::string_view::npos ? std::string("/") : std::string(source.substr(0, slash + 1));
  return base + std::string(target);
}

OpcResult<Package> Package::open(const std::filesystem::path& path, const PackageLimits& limits) {
  // Read by common/files: a FIFO or a device in the file's place is refused at once, a read error
  // (a file of /proc, a failing disk) is an error value, and the package's budget bounds the read.
  auto bytes = qel::files::read_regular_file_reason(path, limits.max_total_bytes, os_error_text);
  if (!bytes.ok()) return qel::Err(OpcError::io(std::move(bytes).error().message));
  return from_bytes(bytes.value(), limits);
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
  // The content types are mandatory: an archive without this exact entry name is refused, however
  // sound its other entries are.
  if (ct == entries.end()) return qel::Err(OpcError::part_not_found("[Content_Types].xml"));
  QEL_TRY(pkg.content_types, parse_content_types(ct->second));

  // This one is optional. Without it package_relationships stays empty and main_document_part
  // finds nothing.
  if (const auto rels = entries.find("_rels/.rels"); rels != entries.end()) {
    QEL_TRY(pkg.package_relationships, parse_relationships(rels->second));
  }
  // Relationships are parsed in a pass of their own before the parts are moved; a single malformed
  // one fails the whole open.
  for (auto& [name, data] : entries) {
    if (name == "_rels/.rels" || name == "[Content_Types].xml") continue;
    if (ends_with(name, ".rels")) {
      QEL_TRY(Relationships rels, parse_relationships(data));
      pkg.part_relationships.insert_or_assign(relationships_source_part_name(name), std::move(rels));
    }
  }
  // Runs last since it moves the data out of `entries`, whose values must not be read afterwards.
  // The entries already parsed above are left out, so get_part does not find them.
  for (auto& [name, data] : entries) {
    if (name == "_rels/.rels" || name == "[Content_Types].xml" || ends_with(name, ".rels")) continue;
    std::string part = (!name.empty() && name[0] == '/') ? name : "/" + name;
    pkg.parts.insert_or_assign(std::move(part), std::move(data));
  }
  QEL_DEBUG("wordlet::opc", "opened package with {} parts", pkg.parts.size());
  return pkg;
}

// The map is keyed by std::string, so the view is copied for the search. A missing part gives
// nullopt, which differs from a part that exists but is empty.
std::optional<std::string_view> Package::get_part(std::string_view name) const {
  const auto it = parts.find(std::string(name));
  if (it == parts.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Expects the source with its leading slash, as in "/word/document.xml". Null means that no
// relationships were filed for that name.
const Relationships* Package::get_part_relationships(std::string_view source) const {
  const auto it = part_relationships.find(std::string(source));
  return it == part_relationships.end() ? nullptr : &it->second;
}

// Makes the target fit for get_part, "word/document.xml" becoming "/word/document.xml", but does
// not check that such a part exists.
std::optional<std::string> Package::main_document_part() const {
  const Relationship* r = package_relationships.get_by_type(kOfficeDocumentType);
  if (!r) return std::nullopt;
  if (!r->target.empty() && r->target[0] == '/') return r->target;
  return "/" + r->target;
}

}  // namespace wordlet_opc
