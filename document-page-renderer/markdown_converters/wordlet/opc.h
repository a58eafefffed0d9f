// The package reader: a DOCX file opened as an Open Packaging Conventions package. Opening reads
// every archive entry into memory and checks the content types and every relationships part;
// afterwards the package answers lookups by exact part name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet/errors.h"

namespace wordlet_opc {

template <class T>
using OpcResult = qel::Result<T, OpcError>;

// The relationship type of the main document (transitional conformance only).
inline constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

struct Relationship {
  std::string id;
  std::string rel_type;
  std::string target;
  std::optional<std::string> target_mode;
  bool operator==(const Relationship&) const = default;
};

struct Relationships {
  std::vector<Relationship> items;  // document order
  uint32_t next_id = 1;

  // The first relationship whose type equals `rel_type` byte for byte.
  const Relationship* get_by_type(std::string_view rel_type) const;
  const Relationship* by_type(std::string_view rel_type) const { return get_by_type(rel_type); }
  static OpcResult<Relationships> parse(std::string_view xml);
};

struct ContentTypes {
  std::unordered_map<std::string, std::string> defaults;   // extension -> content type
  std::unordered_map<std::string, std::string> overrides;  // part name -> content type
  static OpcResult<ContentTypes> parse(std::string_view xml);
};

// Bounds that keep a crafted archive from exhausting memory.
struct PackageLimits {
  uint64_t max_entries = 20000;
  uint64_t max_total_bytes = 512ull << 20;  // decompressed bytes of all entries together
};

struct Package {
  std::unordered_map<std::string, std::string> parts;  // "/word/document.xml" -> bytes
  ContentTypes content_types;
  Relationships package_relationships;
  std::unordered_map<std::string, Relationships> part_relationships;  // source part name -> rels

  static OpcResult<Package> open(const std::filesystem::path& path, const PackageLimits& limits = {});
  static OpcResult<Package> from_bytes(std::string_view bytes, const PackageLimits& limits = {});
  static OpcResult<Package> from_reader(std::istream& in, const PackageLimits& limits = {});

  // Exact, byte-for-byte lookups; views stay valid while the package lives.
  std::optional<std::string_view> get_part(std::string_view name) const;
  std::optional<std::string_view> part(std::string_view name) const { return get_part(name); }
  const Relationships* get_part_relationships(std::string_view source) const;
  const Relationships& relationships() const { return package_relationships; }
  // The target of the first officeDocument relationship of the package, with a leading "/".
  std::optional<std::string> main_document_part() const;
};

OpcResult<ContentTypes> parse_content_types(std::string_view xml);
OpcResult<Relationships> parse_relationships(std::string_view xml);
// "word/_rels/document.xml.rels" -> "/word/document.xml".
std::string relationships_source_part_name(std::string_view rels_name);
inline std::string relationships_source_part(std::string_view n) { return relationships_source_part_name(n); }
inline std::string relationships_part_path(std::string_view n) { return relationships_source_part_name(n); }
// A relationship target made into a part name, relative to the part that holds the relationship.
std::string resolve_part_target(std::string_view source, std::string_view target);

inline std::optional<std::string> main_document_part(const Package& p) { return p.main_document_part(); }
inline const Relationships* part_relationships(const Package& p, std::string_view source) {
  return p.get_part_relationships(source);
}

}  // namespace wordlet_opc
