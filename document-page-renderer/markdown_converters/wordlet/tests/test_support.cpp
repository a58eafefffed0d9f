/*
 * Builds DOCX packages in memory and loads package files into one structure for tests to inspect.
 * make_zip turns entries into archive bytes, and minimal_docx puts the fixed package parts around
 * a document, which document_xml can supply. load_docx goes the other way: it opens a package,
 * parses the main document, then follows that part's relationships to the other parts. The
 * remaining helpers walk the parsed paragraphs, provide temporary folders and look for command
 * line tools.
 */
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

#include <zip.h>

#include <cstdlib>
#include <stdexcept>

namespace wordlet_test {

// The Override names the main document part; other .xml entries fall under the plain
// application/xml default.
const char* const kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

// The target must match the entry name that minimal_docx gives the document, or the main part
// can't be found.
const char* const kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

// Writes the archive into a libzip memory buffer and copies the bytes out. A failure to open, add
// or close throws std::runtime_error, which fails the calling test.
std::string make_zip(const std::vector<Entry>& entries) {
  // libzip writes nothing for an archive without entries: the end-of-central-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open_from_source failed");
  // zip_close gives up the archive's reference to the buffer. This extra reference keeps the
  // buffer alive so that the finished bytes can still be read; zip_source_free below releases it.
  zip_source_keep(buffer);
  for (const auto& e : entries) {
    // The source refers to the entry's bytes without copying them, and the last argument 0 leaves
    // their ownership with the caller. libzip reads them in zip_close, so `entries` must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The archive is written here; the calls before it just record what to add.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(buffer);
  // Seeking to the end and asking for the position gives the size; the second seek goes back so
  // that the read starts at the first byte.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// `body_inner` is inserted as markup, without escaping, and can use the prefixes w and r.
std::string document_xml(const std::string& body_inner) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)" +
         body_inner + "</w:body></w:document>";
}

// The three fixed entries come first and `extra` follows in its own order. An extra entry with one
// of their names is not merged with them.
std::string minimal_docx(const std::string& doc, std::vector<Entry> extra) {
  std::vector<Entry> entries{
      {"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kPackageRels}, {"word/document.xml", doc}};
  for (auto& e : extra) entries.push_back(std::move(e));
  return make_zip(entries);
}

}  // namespace wordlet_test

#include <unistd.h>

#include <atomic>

namespace wordlet_test {
namespace {

const std::string kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Goes down into table cells at the point where the table stands, which gives document order even
// for nested tables.
void collect(const std::vector<wordlet_oxml::BlockContent>& blocks, std::vector<const wordlet_oxml::Paragraph*>& out) {
  for (const auto& b : blocks) {
    if (const auto* p = b.paragraph()) out.push_back(p);
    if (const auto* t = b.table()) {
      for (const auto& row : t->rows) {
        for (const auto& cell : row.cells) collect(cell.content, out);
      }
    }
  }
}

}  // namespace

// The pointers refer into `body`, so they hold as long as it lives and its blocks are not changed.
std::vector<const wordlet_oxml::Paragraph*> all_paragraphs(const wordlet_oxml::Body& body) {
  std::vector<const wordlet_oxml::Paragraph*> out;
  collect(body.blocks, out);
  return out;
}

// An external target is returned as written, an internal one resolved against the main part. The
// result is empty when the part has no relationships or none has this id.
std::string LoadedDocx::target_of(const std::string& id) const {
  const auto* rels = package.get_part_relationships(main_part);
  if (!rels) return {};
  for (const auto& r : rels->items) {
    if (r.id == id)
      return r.target_mode == "External" ? r.target : wordlet_opc::resolve_part_target(main_part, r.target);
  }
  return {};
}

qel::Result<LoadedDocx> load_docx(const std::filesystem::path& path) {
  LoadedDocx d;
  auto pkg = wordlet_opc::Package::open(path);
  if (!pkg.ok()) return qel::Err(pkg.error().message());
  d.package = std::move(pkg).value();
  auto main = d.package.main_document_part();
  if (!main) return qel::Err("no main document part");
  d.main_part = *main;
  // A main part that is named but has no bytes is parsed as empty input.
  auto doc = wordlet_oxml::parse_document(d.package.get_part(d.main_part).value_or(""));
  if (!doc.ok()) return qel::Err(doc.error().message());
  d.document = std::move(doc).value();
  // The defaults stay in place unless a styles part is found below and replaces them.
  d.styles = wordlet_oxml::default_styles();
  if (const auto* rels = d.package.get_part_relationships(d.main_part)) {
    for (const auto& r : rels->items) {
      // An external target lies outside the package, so there is no part to load.
      if (r.target_mode == "External") continue;
      const auto bytes = d.package.get_part(wordlet_opc::resolve_part_target(d.main_part, r.target));
      if (!bytes) continue;
      // rfind with position 0 tests for a prefix. A type of kRelBase followed by "styles" gives
      // "styles"; a type with another base gives an empty kind, which matches no branch.
      const std::string kind = r.rel_type.rfind(kRelBase, 0) == 0 ? r.rel_type.substr(kRelBase.size()) : "";
      if (kind == "styles") {
        auto s = wordlet_oxml::parse_styles(*bytes);
        if (!s.ok()) return qel::Err("styles: " + s.error().message());
        d.styles = std::move(s).value();
      } else if (kind == "numbering") {
        auto n = wordlet_oxml::parse_numbering(*bytes);
        if (!n.ok()) return qel::Err("numbering: " + n.error().message());
        d.numbering = std::move(n).value();
      } else if (kind == "footnotes") {
        auto n = wordlet_oxml::parse_notes(*bytes);
        if (!n.ok()) return qel::Err("footnotes: " + n.error().message());
        d.footnotes = std::move(n).value();
      } else if (kind == "header" || kind == "footer") {
        auto h = wordlet_oxml::parse_header_footer(*bytes);
        if (!h.ok()) return qel::Err(kind + ": " + h.error().message());
        (kind == "header" ? d.headers : d.footers).push_back(std::move(h).value());
      }
    }
  }
  // Core properties and theme are looked up by fixed names instead of relationships. Unlike the
  // parts above, a fault in them doesn't fail the load; the field just stays empty.
  if (auto core = d.package.get_part("/docProps/core.xml")) {
    auto c = wordlet_oxml::parse_core_properties(*core);
    if (c.ok()) d.core = std::move(c).value();
  }
  if (auto theme = d.package.get_part("/word/theme/theme1.xml")) {
    auto t = wordlet_oxml::parse_theme(*theme);
    if (t.ok()) d.theme = std::move(t).value();
  }
  return d;
}

// Tag, process id and counter make the name, such as wordlet_x_123_0, so neither parallel
// processes nor several objects in one process collide. Removing the path first clears what an
// earlier process with the same id may have left.
TempDir::TempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  path = std::filesystem::temp_directory_path() /
         ("wordlet_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports failure without throwing, which matters in a
  // destructor.
  std::filesystem::remove_all(path, ec);
}

bool have_tool(const std::string& name) {
  // The shell looks the name up without running the tool and exits with 0 when it is found.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace wordlet_test
