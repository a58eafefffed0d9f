/*
 * Finds fonts for family names and characters, and shapes and measures text with them. The
 * database indexes faces from folders and memory by family, style and coverage, and keeps no bytes
 * for faces that come from files. The manager picks a face through a list of substitutes, loads
 * its bytes and hands out an id, which shaping, metrics and fallback then take. Its caches hold
 * positions in the list of loaded fonts or font ids, so that list may grow but must not be
 * reordered. FreeType parses the faces; HarfBuzz shapes the text and is asked first for the line
 * metrics.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"

#include <hb-ot.h>
#include <hb.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <tuple>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/freetype.h"
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_IDS_H

#ifndef _WIN32
#include <fontconfig/fontconfig.h>

#include "common/files.h"
#include "common/shared_library.h"
#endif

namespace wordlet_layout::font {

namespace fs = std::filesystem;

namespace {

LayoutError layout_error(LayoutError::Kind kind, std::string text) {
  LayoutError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

LayoutError font_not_loaded(FontId id) {
  return layout_error(LayoutError::Kind::FontNotFound, "FontId(" + std::to_string(id) + ") not loaded");
}

LayoutError parser_error(const std::string& description) {
  return layout_error(LayoutError::Kind::FontParse, "FreeType: " + description);
}

// Folds A to Z and nothing else, independent of the locale. "ARIAL" matches "arial", while
// accented letters in UTF-8 must be equal byte for byte.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- reading the name table ----------------------------------------------------------------

void append_utf8(std::string& out, uint32_t cp) {
  // The macro writes without checking its input, so `cp` must be a valid code point. The UTF-16
  // reader below ensures that by refusing unpaired surrogates.
  char bytes[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, UChar32(cp));
  out.append(bytes, static_cast<size_t>(n));
}

std::optional<std::string> utf16be_to_utf8(const FT_Byte* p, FT_UInt len) {
  std::string out;
  // An odd last byte is ignored. A surrogate without its partner rejects the whole name instead of
  // giving a damaged one.
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    uint32_t u = (uint32_t(p[i]) << 8) | p[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= len) return std::nullopt;
      uint32_t lo = (uint32_t(p[i + 2]) << 8) | p[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      // The extra step of `i` then passes over the second half.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

// Family names of a face: typographic family (name id 16) before the legacy family (id 1), English
// records first within each, without repeats.
std::vector<std::string> read_family_names(FT_Face face) {
  struct Candidate {
    int rank;
    FT_UInt order;
    std::string text;
  };
  std::vector<Candidate> found;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0) continue;
    if (n.name_id != TT_NAME_ID_TYPOGRAPHIC_FAMILY && n.name_id != TT_NAME_ID_FONT_FAMILY) continue;
    std::optional<std::string> text;
    bool english = false;
    if (n.platform_id == TT_PLATFORM_MICROSOFT &&
        (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4 || n.encoding_id == TT_MS_ID_SYMBOL_CS)) {
      text = utf16be_to_utf8(n.string, n.string_len);
      english = n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES;
    } else if (n.platform_id == TT_PLATFORM_APPLE_UNICODE) {
      text = utf16be_to_utf8(n.string, n.string_len);
      // The language is not looked at for this platform; its records rank with the English ones.
      english = true;
    } else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN) {
      std::string s;
      bool ascii = true;
      // Bytes from 0x80 up mean something else in Mac Roman than in UTF-8, so a name that has one
      // is left out instead of being converted.
      for (FT_UInt k = 0; k < n.string_len; ++k) {
        if (n.string[k] >= 0x80) ascii = false;
        s += static_cast<char>(n.string[k]);
      }
      if (ascii) text = std::move(s);
      english = n.language_id == TT_MAC_LANGID_ENGLISH;
    }
    if (!text || text->empty()) continue;
    // Lower ranks come first: 0 is an English typographic name, 1 a typographic name in another
    // language, 2 an English legacy name and 3 a legacy name in another language.
    const int rank = (n.name_id == TT_NAME_ID_TYPOGRAPHIC_FAMILY ? 0 : 2) + (english ? 0 : 1);
    found.push_back({rank, i, std::move(*text)});
  }
  // Records of equal rank keep their order in the table, so the first name, which is used as the
  // loaded font's name, is the same on every run.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.rank, a.order) < std::tie(b.rank, b.order);
  });
  std::vector<std::string> names;
  for (auto& c : found) {
    if (std::find(names.begin(), names.end(), c.text) == names.end()) names.push_back(std::move(c.text));
  }
  // FreeType's own name is a last resort. A face without that either gets an empty list, cannot be
  // found by family, and can still be found by the characters it covers.
  if (names.empty() && face->family_name != nullptr && face->family_name[0] != '\0') {
    names.emplace_back(face->family_name);
  }
  return names;
}

// Style of a parsed face, from its OS/2 table when it has one.
// The ranges of characters the face's Unicode character map names glyphs for.
std::shared_ptr<const std::vector<std::pair<char32_t, char32_t>>> read_coverage(FT_Face face) {
  // The result is sorted, without overlaps, and inclusive at both ends, which the binary search in
  // `covers` depends on.
  auto ranges = std::make_shared<std::vector<std::pair<char32_t, char32_t>>>();
  // A symbol font's own map names U+F020 to U+F0FF, which text also reaches as U+0020 to U+00FF
  // (HarfBuzz reads such a map so).
  const bool unicode = FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
  // A face with neither kind of map gets an empty list and so covers no character.
  if (!unicode && FT_Select_Charmap(face, FT_ENCODING_MS_SYMBOL) != 0) return ranges;
  std::vector<char32_t> chars;
  FT_UInt glyph = 0;
  FT_ULong c = FT_Get_First_Char(face, &glyph);
  // A character map names each character once, in increasing order; the walk ends at the last
  // Unicode character whatever the table says.
  while (glyph != 0 && c <= 0x10FFFF) {
    chars.push_back(char32_t(c));
    // In a symbol font U+F041 is also recorded as U+0041, so that plain text asking for "A" finds
    // the glyph.
    if (!unicode && c >= 0xF000 && c <= 0xF0FF) chars.push_back(char32_t(c - 0xF000));
    const FT_ULong next = FT_Get_Next_Char(face, c, &glyph);
    // A damaged table could lead the walk back to an earlier character; stopping here keeps the
    // loop finite.
    if (next <= c) break;
    c = next;
  }
  // Needed because the shifted symbol characters were added in between the original ones and are
  // out of order.
  std::sort(chars.begin(), chars.end());
  for (char32_t ch : chars) {
    // Extends the last range for a repeated or directly following character: 41, 42, 44 become the
    // ranges 41 to 42 and 44 to 44.
    if (!ranges->empty() && ranges->back().second + 1 >= ch) {
      ranges->back().second = std::max(ranges->back().second, ch);
    } else {
      ranges->emplace_back(ch, ch);
    }
  }
  return ranges;
}

void read_style(FT_Face face, FaceInfo& info) {
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xFFFF, so a pointer that is not null is not
  // enough.
  if (os2 != nullptr && os2->version != 0xFFFF) {
    uint16_t weight = os2->usWeightClass;
    if (weight >= 1 && weight <= 9) weight = static_cast<uint16_t>(weight * 100);  // old 1-9 scale
    // Weight 0 counts as regular. The cap of 1000 also keeps weight differences below the steps of
    // 1000 used in `weight_rank`.
    info.weight = weight == 0 ? 400 : std::min<uint16_t>(weight, 1000);
    info.stretch = (os2->usWidthClass >= 1 && os2->usWidthClass <= 9) ? os2->usWidthClass : 5;
    // Bit 0 is italic and bit 9 is oblique; both count as italic when faces are compared.
    info.italic = (os2->fsSelection & 0x0001) != 0 || (os2->fsSelection & 0x0200) != 0;
  } else {
    info.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    info.stretch = 5;
  }
  // The style flag can add italic to what the table said, but does not take it away.
  if (face->style_flags & FT_STYLE_FLAG_ITALIC) info.italic = true;
}

bool has_font_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

// Reads a whole file into `out` (reusing its storage); false when it cannot be read. Plain reads:
// mapping and unmapping many files costs more than copying them on virtual machines.
bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  // Opened by common/files: a FIFO or a device named like a font is passed over at once.
  auto opened = qel::files::open_regular_file(path);
  if (!opened.ok()) return false;
  // The size at opening decides how much is read. A file that shrinks meanwhile ends the loop with
  // a zero read and counts as unreadable; for one that grows, the added part is not read.
  out.resize(static_cast<size_t>(opened->size()));
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(opened->fd(), out.data() + filled, out.size() - filled);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

// CSS-style distance of a face's width, style and weight from a request; smaller is better.
int stretch_rank(uint16_t want, uint16_t have) {
  if (have == want) return 0;
  // The penalty of 100 is larger than any difference between widths 1 to 9, so direction decides
  // first. For a wanted 5, a width of 3 ranks 2 and a width of 7 ranks 102.
  if (want <= 5) return have < want ? want - have : 100 + (have - want);
  return have > want ? have - want : 100 + (want - have);
}

int weight_rank(uint16_t want, uint16_t have) {
  if (have == want) return 0;
  // For regular weights the search goes up to 500 first, then lighter, then heavier. With 400
  // wanted, 500 ranks 100, 300 ranks 1100 and 700 ranks 2200.
  if (want >= 400 && want <= 500) {
    if (have > want && have <= 500) return have - want;
    if (have < want) return 1000 + (want - have);
    return 2000 + (have - 500);
  }
  // Light requests prefer lighter faces and bold ones prefer heavier faces. With 700 wanted, 900
  // ranks 200 and 400 ranks 1300.
  if (want < 400) return have < want ? want - have : 1000 + (have - want);
  return have > want ? have - want : 1000 + (want - have);
}

}  // namespace

// ---- face index ----------------------------------------------------------------------------

constexpr std::string_view kPrintableAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The families tried first for a character a font lacks, before any face that has it.
constexpr std::string_view kFallbackOrder[] = {"DejaVu Sans", "Noto Sans", "Liberation Sans", "DejaVu Serif",
                                               "Noto Sans Symbols", "Noto Sans Symbols2"};

// A face's id is its position in `faces`, so entries are appended and not removed or reordered.
// Without a FreeType library nothing can be indexed.
struct FontDatabase::Impl {
  freetype::Library lib = freetype::make_library();
  std::vector<FaceInfo> faces;

  // Indexes the faces of one font file (path or bytes); returns how many were added.
  size_t add_source(std::span<const uint8_t> bytes, const std::variant<fs::path, FontBytes>& source) {
    if (!lib) return 0;
    size_t added = 0;
    // The number of faces in a collection is known once face 0 is open, so the loop starts with
    // one and corrects the limit on its first pass.
    FT_Long count = 1;
    for (FT_Long index = 0; index < count; ++index) {
      auto face = freetype::open_face(lib.get(), bytes, static_cast<uint32_t>(index));
      if (!face.ok()) {
        // If face 0 does not open, the source is given up. A later face that fails is skipped by
        // itself, so the rest of a collection stays usable.
        if (index == 0) return 0;
        continue;
      }
      FT_Face f = face.value().get();
      if (index == 0) count = std::max<FT_Long>(1, f->num_faces);
      // The family names and style are read from SFNT tables, so faces in other formats are left
      // out of the index.
      if (!FT_IS_SFNT(f)) continue;
      FaceInfo info;
      info.families = read_family_names(f);
      read_style(f, info);
      info.coverage = read_coverage(f);
      info.source = source;
      info.index = static_cast<uint32_t>(index);
      faces.push_back(std::move(info));
      ++added;
    }
    return added;
  }
};

FontDatabase::FontDatabase() : impl_(std::make_unique<Impl>()) {}
FontDatabase::~FontDatabase() = default;
FontDatabase::FontDatabase(FontDatabase&&) noexcept = default;
FontDatabase& FontDatabase::operator=(FontDatabase&&) noexcept = default;

namespace {

// What a scan saw of one font file; a folder set whose files all look the same as at the last scan
// is not parsed again.
struct FileStamp {
  fs::path path;
  uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const FileStamp&) const = default;
};

// The faces of the last folder scan of the process, with what the scan saw.
struct ScanCache {
  // Guards the three lists below, which belong together: the faces are valid for exactly these
  // folders and file stamps.
  std::mutex mutex;
  std::vector<fs::path> folders;
  std::vector<FileStamp> files;
  std::vector<FaceInfo> faces;
};

ScanCache& scan_cache() {
  // Created on first use, and C++ makes that initialisation safe between threads; the contents
  // need the mutex.
  static ScanCache cache;
  return cache;
}

std::vector<FileStamp> list_font_files(const std::vector<fs::path>& folders) {
  std::set<fs::path> seen;
  std::vector<FileStamp> files;
  for (const fs::path& folder : folders) {
    // Errors go into codes instead of exceptions, so a missing folder or a file that vanishes
    // during the scan is passed over.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    auto it = fs::recursive_directory_iterator(
        folder, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Folder links are followed, so a link to a parent folder could lead round in circles; the
      // depth limit ends that.
      if (it.depth() > 16) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code fe;
      if (!it->is_regular_file(fe) || !has_font_extension(it->path())) continue;
      FileStamp stamp;
      stamp.size = it->file_size(fe);
      if (fe) continue;
      stamp.modified = it->last_write_time(fe);
      if (fe) continue;
      // The canonical path makes a file reached through two folders or a link count once. If it
      // cannot be worked out, the path as found is used.
      fs::path canonical = fs::weakly_canonical(it->path(), fe);
      stamp.path = fe ? it->path() : canonical;
      if (seen.insert(stamp.path).second) files.push_back(std::move(stamp));
    }
  }
  // Folder iteration has no fixed order. Sorting lets two scans be compared element by element and
  // gives the faces the same ids each time, which matters where equal ranks are settled by the
  // lower id.
  std::sort(files.begin(), files.end(), [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  return files;
}

}  // namespace

void FontDatabase::load_folders(const std::vector<fs::path>& folders, bool reuse_process_scan) {
  // The folders are listed even when the cached scan may be used, since the file sizes and times
  // are what show whether it is still current.
  std::vector<FileStamp> files = list_font_files(folders);
  ScanCache& cache = scan_cache();
  if (reuse_process_scan) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // The folder list must match in order too. A hit appends the cached faces behind those already
    // in this database, so existing ids keep their meaning.
    if (cache.folders == folders && cache.files == files) {
      impl_->faces.insert(impl_->faces.end(), cache.faces.begin(), cache.faces.end());
      return;
    }
  }
  // Marks where this scan's faces begin. Fonts added from memory before it must not get into the
  // cache shared by the whole process.
  const size_t first = impl_->faces.size();
  std::vector<uint8_t> buffer;
  for (const FileStamp& file : files) {
    // One buffer serves all the files, which is possible because the index stores the path and not
    // the bytes. Unreadable files are skipped.
    if (read_file(file.path, buffer)) impl_->add_source(buffer, file.path);
  }
  // Parsing ran without the lock, so slow scans do not hold up other threads. If two threads scan
  // at once, both parse and the later one's result stays in the cache.
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.folders = folders;
  cache.files = std::move(files);
  cache.faces.assign(impl_->faces.begin() + std::ptrdiff_t(first), impl_->faces.end());
}

size_t FontDatabase::add_font_data(FontBytes bytes) {
  if (!bytes) return 0;
  // The face entries share ownership of the bytes, so the data lives as long as a face indexed
  // from it.
  return impl_->add_source(*bytes, bytes);
}

std::optional<FaceId> FontDatabase::query(std::string_view family, uint16_t weight, uint16_t stretch,
                                          bool italic) const {
  std::optional<FaceId> best;
  std::tuple<int, int, int, int> best_rank{};
  for (FaceId id = 0; id < impl_->faces.size(); ++id) {
    const FaceInfo& f = impl_->faces[id];
    const bool named = std::any_of(f.families.begin(), f.families.end(),
                                   [&](const std::string& n) { return equals_ignoring_ascii_case(n, family); });
    if (!named) continue;
    // Compared from left to right: width, then italic, then weight, then memory before file. A
    // bold request therefore takes a bold face from a file over a regular one of the same family
    // from memory, since the weights rank 0 and 1300.
    const std::tuple<int, int, int, int> rank{stretch_rank(stretch, f.stretch), f.italic == italic ? 0 : 1,
                                              weight_rank(weight, f.weight),
                                              std::holds_alternative<FontBytes>(f.source) ? 0 : 1};
    // The strict comparison keeps the earlier face when ranks are equal. `best_rank` has no
    // meaning until `best` is set.
    if (!best || rank < best_rank) {
      best = id;
      best_rank = rank;
    }
  }
  return best;
}

// These names are looked up as they stand, without substitutes, so a system lacking the family
// gets no generic match.
std::string_view FontDatabase::generic_family(Generic generic) {
  switch (generic) {
    case Generic::SansSerif:
      return "Arial";
    case Generic::Serif:
      return "Times New Roman";
    case Generic::Monospace:
      return "Courier New";
  }
  return "Arial";
}

std::optional<FaceId> FontDatabase::query_generic(Generic generic, uint16_t weight, uint16_t stretch,
                                                  bool italic) const {
  return query(generic_family(generic), weight, stretch, italic);
}

bool FaceInfo::covers(char32_t c) const {
  if (!coverage) return false;
  // Finds the first range that starts after `c`; the one before it is then the sole candidate.
  // With ranges 41 to 5A and 61 to 7A, 5F leads to the first, which ends before it, so the answer
  // is false.
  auto it = std::upper_bound(coverage->begin(), coverage->end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  return it != coverage->begin() && std::prev(it)->second >= c;
}

std::optional<FaceId> FontDatabase::query_covering(char32_t c, uint16_t weight, bool italic) const {
  for (std::string_view family : kFallbackOrder) {
    // The query yields one face per family, the best in style. If that face lacks the character,
    // the next family is tried.
    auto id = query(family, weight, 5, italic);
    if (id && impl_->faces[*id].covers(c)) return id;
  }
  std::optional<FaceId> best;
  std::tuple<int, int> best_rank;
  for (FaceId id = 0; id < impl_->faces.size(); ++id) {
    const FaceInfo& f = impl_->faces[id];
    if (!f.covers(c)) continue;
    // A matching slant comes before closeness in weight, and on equal ranks the face with the
    // lower id stays.
    const std::tuple<int, int> rank{f.italic != italic ? 1 : 0, std::abs(int(f.weight) - int(weight))};
    if (!best || rank < best_rank) {
      best = id;
      best_rank = rank;
    }
  }
  return best;
}

const FaceInfo* FontDatabase::face(FaceId id) const {
  // The pointer leads into a growing vector, so it must not be kept across adding further faces.
  // An unknown id gives null.
  return id < impl_->faces.size() ? &impl_->faces[id] : nullptr;
}

size_t FontDatabase::size() const { return impl_->faces.size(); }

std::vector<fs::path> system_font_folders() {
  std::vector<fs::path> folders;
#ifdef _WIN32
  const char* root = std::getenv("SystemRoot");
  // An unset or empty SystemRoot falls back to the usual Windows folder. The per-user folders
  // below are added when the profile is known.
  folders.push_back(fs::path(root != nullptr && root[0] != '\0' ? root : "C:\\Windows") / "Fonts");
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && profile[0] != '\0') {
    folders.push_back(fs::path(profile) / "AppData" / "Local" / "Microsoft" / "Windows" / "Fonts");
    folders.push_back(fs::path(profile) / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Fonts");
  }
#else
  // Only fontconfig's list of folders is used; its matching always answers something and would hide
  // a missing family. The library is opened here (dlopen) rather than linked, so that a program
  // that lays nothing out does not map it; without it there are no system folders.
  struct Fontconfig {
    decltype(&::FcInitLoadConfig) init_load_config = nullptr;
    decltype(&::FcConfigGetFontDirs) config_get_font_dirs = nullptr;
    decltype(&::FcStrListNext) str_list_next = nullptr;
    decltype(&::FcStrListDone) str_list_done = nullptr;
    decltype(&::FcConfigDestroy) config_destroy = nullptr;
    bool whole = false;
  };
  // The library is opened and its functions looked up once per process, at the first call.
  static const Fontconfig fc = [] {
    Fontconfig f;
    qel::SharedLibrary so("libfontconfig.so.1", "fontconfig");
    so.bind(f.init_load_config, "FcInitLoadConfig");
    so.bind(f.config_get_font_dirs, "FcConfigGetFontDirs");
    so.bind(f.str_list_next, "FcStrListNext");
    so.bind(f.str_list_done, "FcStrListDone");
    so.bind(f.config_destroy, "FcConfigDestroy");
    f.whole = so.whole();
    return f;
  }();
  // Without the complete set of functions, or when no configuration loads, the list stays empty
  // and that is not an error.
  FcConfig* config = fc.whole ? fc.init_load_config() : nullptr;
  if (config != nullptr) {
    FcStrList* dirs = fc.config_get_font_dirs(config);
    if (dirs != nullptr) {
      while (FcChar8* dir = fc.str_list_next(dirs)) folders.emplace_back(reinterpret_cast<const char*>(dir));
      // The strings were copied into paths in the loop, so the list can be released here, before
      // the configuration it came from.
      fc.str_list_done(dirs);
    }
    fc.config_destroy(config);
  }
#endif
  return folders;
}

// ---- resolution ----------------------------------------------------------------------------

namespace {

struct FallbackRow {
  std::string_view family;
  std::vector<std::string_view> substitutes;
};

// Substitutes are tried from left to right, so those listed first are preferred. The views point
// to string literals and stay valid for the whole run.
const std::vector<FallbackRow>& family_fallbacks() {
  static const std::vector<FallbackRow> rows = {
      {"Arial", {"Liberation Sans", "Helvetica"}},
      {"Times New Roman", {"Liberation Serif", "Times"}},
      {"Courier New", {"Liberation Mono", "Courier"}},
      {"Calibri", {"Carlito"}},
      {"Calibri Light", {"Carlito"}},
      {"Cambria", {"Caladea"}},
      {"Cambria Math", {"Cambria", "Caladea"}},
      {"Consolas", {"Liberation Mono", "DejaVu Sans Mono"}},
      {"Segoe UI", {"Carlito", "Liberation Sans"}},
      {"Tahoma", {"Liberation Sans", "Helvetica"}},
      {"Verdana", {"Liberation Sans", "DejaVu Sans"}},
      {"Trebuchet MS", {"Liberation Sans", "DejaVu Sans"}},
      {"Comic Sans MS", {"Liberation Sans", "DejaVu Sans"}},
      {"Impact", {"Liberation Sans", "Arial"}},
      {"Georgia", {"Caladea", "Liberation Serif"}},
      {"Garamond", {"Caladea", "Liberation Serif"}},
      {"Book Antiqua", {"Palatino", "Liberation Serif"}},
      {"Palatino Linotype", {"Palatino", "Liberation Serif"}},
      {"Symbol", {"DejaVu Sans"}},
      {"Wingdings", {"Symbol"}},
  };
  return rows;
}

constexpr std::string_view kGenericFallbacks[] = {"Carlito", "Arial", "Liberation Sans",
                                                  "Helvetica", "DejaVu Sans", "Noto Sans"};

}  // namespace

// The result has no repeats and begins with the requested name. "Calibri Light" gives itself,
// Carlito, Arial, Liberation Sans, Helvetica, DejaVu Sans and Noto Sans. Substitutes are not
// looked up in turn for substitutes of their own.
std::vector<std::string> candidate_families(std::string_view name) {
  std::vector<std::string> list{std::string(name)};
  for (const FallbackRow& row : family_fallbacks()) {
    if (row.family != name) continue;
    for (std::string_view s : row.substitutes) {
      if (s != name) list.emplace_back(s);
    }
    break;
  }
  for (std::string_view g : kGenericFallbacks) {
    if (std::find(list.begin(), list.end(), g) == list.end()) list.emplace_back(g);
  }
  return list;
}

size_t FontManager::CacheKeyHash::operator()(const CacheKey& k) const {
  // The two flags mix in different constants, so the four styles of one family get different
  // hashes.
  return std::hash<std::string>()(k.family) ^ (k.bold ? 0x9e3779b97f4a7c15ull : 0) ^ (k.italic ? 0x7f4a7c159e3779b9ull : 0);
}

FontManager::FontManager() : FontManager(system_font_folders()) {}

FontManager::FontManager(const std::vector<fs::path>& folders) : lib_(freetype::make_library()) {
  database_.load_folders(folders);
}

FontManager::~FontManager() = default;
FontManager::FontManager(FontManager&&) noexcept = default;
FontManager& FontManager::operator=(FontManager&&) noexcept = default;

void FontManager::add_font_data(std::vector<uint8_t> bytes) {
  // The bytes move into a shared buffer that cannot be modified. A family resolved earlier keeps
  // its cached face until `clear_resolution_cache` is called.
  database_.add_font_data(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

void FontManager::clear_resolution_cache() {
  // Loaded fonts stay in the list, so ids handed out earlier remain usable. Clearing the second
  // cache also forgets characters for which no face was found, which a newly added font may have.
  cache_.clear();
  fallback_cache_.clear();
}

std::optional<std::pair<FontBytes, uint32_t>> FontManager::load_face(FaceId id) const {
  const FaceInfo* face = database_.face(id);
  if (face == nullptr) return std::nullopt;
  if (const auto* bytes = std::get_if<FontBytes>(&face->source)) {
    return std::make_pair(std::make_shared<const std::vector<uint8_t>>(**bytes), face->index);
  }
  // The index keeps just the path, so the file is read again here and can fail if it has gone
  // since the scan.
  std::vector<uint8_t> bytes;
  if (!read_file(std::get<fs::path>(face->source), bytes)) return std::nullopt;
  return std::make_pair(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), face->index);
}

qel::Result<FontId, LayoutError> FontManager::resolve_font(std::optional<std::string_view> family, bool bold,
                                                           bool italic) {
  const std::string name(family ? *family : DEFAULT_FONT_FAMILY);
  CacheKey key{name, bold, italic};
  if (!cache_.empty()) {
    // The cache holds a position in `fonts_`, not an id; the two can differ after a failed load.
    // The key is the requested name, so two names that lead to the same face are loaded as
    // separate fonts.
    if (auto hit = cache_.find(key); hit != cache_.end()) return fonts_[hit->second].id;
  }

  const uint16_t weight = bold ? 700 : 400;
  constexpr uint16_t kNormalStretch = 5;
  std::optional<FaceId> found;
  // The family counts for more than the style: if the first candidate has just a regular face, a
  // bold request takes it and does not go on to a bold face of the next candidate.
  for (const std::string& candidate : candidate_families(name)) {
    found = database_.query(candidate, weight, kNormalStretch, italic);
    if (found) break;
  }
  if (!found) {
    for (Generic g : {Generic::SansSerif, Generic::Serif, Generic::Monospace}) {
      found = database_.query_generic(g, weight, kNormalStretch, italic);
      if (found) break;
    }
  }
  if (!found) {
    return qel::Err(layout_error(LayoutError::Kind::FontNotFound, "No font found for family '" + name + "'"));
  }

  // A load failure is passed to the caller and not cached, so the next request tries again.
  QEL_TRY(FontId id, load_font(*found, name, bold, italic));
  // `load_font` has just appended the font, so the last position is the right one. Nothing may be
  // added to `fonts_` in between.
  cache_.emplace(std::move(key), fonts_.size() - 1);
  return id;
}

qel::Result<FontId, LayoutError> FontManager::load_font(FaceId face, const std::string& name, bool bold, bool italic) {
  // The id is used up even if loading fails below, so ids can have gaps and do not serve as
  // positions in `fonts_`.
  const FontId id = next_id_++;
  auto loaded = load_face(face);
  if (!loaded) return qel::Err(layout_error(LayoutError::Kind::FontParse, "Failed to load font data"));

  auto parsed = freetype::open_face(lib_.get(), *loaded->first, loaded->second);
  if (!parsed.ok()) return qel::Err(parser_error(parsed.error().message));
  const uint16_t units_per_em = parsed.value()->units_per_EM;
  // Font units are divided by this value in shaping and metrics, so zero must not get into a
  // loaded font.
  if (units_per_em == 0) return qel::Err(parser_error("the face has no units per em"));

  const FaceInfo* info = database_.face(face);
  LoadedFont font;
  // The name is that of the face actually found, which for a substitute differs from the requested
  // one.
  font.name = (info != nullptr && !info->families.empty()) ? info->families.front() : name;
  font.data = std::move(loaded->first);
  font.id = id;
  font.face_index = loaded->second;
  font.units_per_em = units_per_em;
  // These record the style asked for, which the chosen face may not have. Fallback faces are
  // searched with the same flags.
  font.bold = bold;
  font.italic = italic;
  font.database_face = face;
  // Worked out once here so that `fallback_spans` can pass plain ASCII text without looking at
  // single characters.
  font.covers_ascii = info != nullptr && std::all_of(kPrintableAscii.begin(), kPrintableAscii.end(),
                                                     [&](char c) { return info->covers(char32_t(c)); });
  fonts_.push_back(std::move(font));
  return id;
}

const LoadedFont* FontManager::font(FontId id) const {
  // Searches by id because ids and positions can differ. The pointer leads into `fonts_` and may
  // become invalid when another font is loaded.
  for (const LoadedFont& f : fonts_) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// ---- shaping and metrics -------------------------------------------------------------------

namespace {

// These four release their HarfBuzz object at the end of the scope, on early returns too. Copying
// one would release the same object twice. HarfBuzz counts references, so a face keeps its blob,
// and a font its face, as long as needed.
struct HbBlob {
  hb_blob_t* p;
  ~HbBlob() { hb_blob_destroy(p); }
};
struct HbFace {
  hb_face_t* p;
  ~HbFace() { hb_face_destroy(p); }
};
struct HbFont {
  hb_font_t* p;
  ~HbFont() { hb_font_destroy(p); }
};
struct HbBuffer {
  hb_buffer_t* p;
  ~HbBuffer() { hb_buffer_destroy(p); }
};

}  // namespace

namespace {

// The length in bytes of the UTF-8 character starting at `at` (1 for a stray byte).
size_t utf8_length(std::string_view text, size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min(len, text.size() - at);
}

}  // namespace

qel::Result<ShapedText, LayoutError> FontManager::shape_text(FontId id, std::string_view text, double font_size) const {
  const LoadedFont* font = this->font(id);
  if (font == nullptr) return qel::Err(font_not_loaded(id));

  // The blob borrows the font's bytes without copying them and has no release callback; the loaded
  // font has to stay in place while shaping runs.
  HbBlob blob{hb_blob_create(reinterpret_cast<const char*>(font->data->data()),
                             static_cast<unsigned>(font->data->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr)};
  HbFace face{hb_face_create(blob.p, font->face_index)};
  // HarfBuzz answers an empty face for data it cannot read instead of failing.
  if (hb_face_get_glyph_count(face.p) == 0) {
    return qel::Err(layout_error(LayoutError::Kind::Shaping, "the font data cannot be used for shaping"));
  }
  HbFont hb_font{hb_font_create(face.p)};
  // With the scale set to the units per em, HarfBuzz reports positions in font units, which are
  // converted to points below.
  hb_font_set_scale(hb_font.p, font->units_per_em, font->units_per_em);

  ShapedText out;
  // Checked after the font, so an unknown id or unusable data is reported for empty text as well.
  if (text.empty()) return out;
  HbBuffer buffer{hb_buffer_create()};
  hb_buffer_add_utf8(buffer.p, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  // Direction, script and language are guessed from the text itself, so right-to-left text comes
  // back in visual order.
  hb_buffer_guess_segment_properties(buffer.p);
  hb_shape(hb_font.p, buffer.p, nullptr, 0);

  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.p, &count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.p, &count);
  // At 12 points and 1000 units per em, an advance of 500 units becomes 6 points.
  const double scale = font_size / static_cast<double>(font->units_per_em);
  out.glyph_ids.reserve(count);
  out.advances.reserve(count);
  // Clusters are kept only where they say more than "one glyph per character, in text order".
  bool one_per_character = true;
  size_t at = 0;
  for (unsigned i = 0; i < count && one_per_character; ++i) {
    // For UTF-8 input a cluster is the byte offset of the character. If "fi" becomes one ligature
    // glyph, the walk ends at byte 1 of 2, so the clusters are kept; two glyphs at offsets 0 and 1
    // need none.
    one_per_character = at < text.size() && infos[i].cluster == at;
    at += utf8_length(text, at);
  }
  if (!one_per_character || at != text.size()) {
    out.clusters.reserve(count);
    for (unsigned i = 0; i < count; ++i) out.clusters.push_back(infos[i].cluster);
  }
  for (unsigned i = 0; i < count; ++i) {
    // After shaping, HarfBuzz's `codepoint` field holds the glyph index and no longer the
    // character.
    out.glyph_ids.push_back(static_cast<uint16_t>(infos[i].codepoint));
    const double advance = static_cast<double>(positions[i].x_advance) * scale;
    out.advances.push_back(advance);
    out.width += advance;
  }
  return out;
}

namespace {

// The character at `at` of UTF-8 text and its length; U+FFFD for a malformed sequence.
std::pair<char32_t, size_t> utf8_char(std::string_view text, size_t at) {
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  // The macro moves `i` on by at least one byte even for malformed input, so a loop adding the
  // returned length makes progress.
  U8_NEXT_OR_FFFD(text.data(), i, static_cast<int32_t>(text.size()), c);
  return {char32_t(c), static_cast<size_t>(i) - at};
}

bool is_mark(char32_t c) {
  const int8_t type = u_charType(UChar32(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Characters no font is asked to draw: controls, spaces of the line breaker and the invisible
// format characters the shaper leaves out anyway.
bool needs_no_glyph(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F);
}

}  // namespace

// Splits the text into stretches of one font each. The spans are byte ranges in text order that
// follow on from one another and together cover the whole text; an unknown font or empty text
// gives one span with the id passed in.
std::vector<FontManager::FontSpan> FontManager::fallback_spans(FontId id, std::string_view text) {
  std::vector<FontSpan> spans;
  const LoadedFont* font = this->font(id);
  if (font == nullptr || text.empty()) return {FontSpan{id, 0, text.size()}};
  // Copied now, because loading a fallback font below may move the list that `font` points into.
  // `own` can be kept, since it belongs to the database, to which this method adds nothing.
  const bool bold = font->bold, italic = font->italic;
  // Most text is printable ASCII, which most fonts have whole.
  if (font->covers_ascii && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return {FontSpan{id, 0, text.size()}};
  const FaceInfo* own = database_.face(font->database_face);
  if (own == nullptr) return {FontSpan{id, 0, text.size()}};
  FontId current = id;
  size_t begin = 0;
  for (size_t at = 0; at < text.size();) {
    const auto [c, len] = utf8_char(text, at);
    FontId wanted = current;
    if (needs_no_glyph(c) || (at > 0 && is_mark(c))) {
      // Stays with the stretch it stands in: a mark is shaped with the character it follows.
    } else if (own->covers(c)) {
      // The text goes back to its own font at the first character that font has, so a fallback
      // font is not used longer than necessary.
      wanted = id;
    } else {
      // The two lowest bits hold the style and the rest the character: bold U+2022 gives 0x8088
      // with bit 1 set, which is 0x808A.
      const uint64_t key = (uint64_t(c) << 2) | (bold ? 2 : 0) | (italic ? 1 : 0);
      auto hit = fallback_cache_.find(key);
      if (hit == fallback_cache_.end()) {
        std::optional<FontId> found;
        if (auto face_id = database_.query_covering(c, bold ? 700 : 400, italic)) {
          const FaceInfo* info = database_.face(*face_id);
          const std::string name = info && !info->families.empty() ? info->families.front() : std::string();
          // Each face is loaded once for all the characters it stands in for.
          CacheKey face_key{std::string("\x01") + "face " + std::to_string(*face_id), bold, italic};
          // The key starts with a control byte to keep it apart from family names in the same
          // cache. Another character that needs this face in the same style then finds the font
          // already loaded.
          if (auto loaded = cache_.find(face_key); loaded != cache_.end()) {
            found = fonts_[loaded->second].id;
          } else if (auto made = load_font(*face_id, name, bold, italic); made.ok()) {
            cache_.emplace(std::move(face_key), fonts_.size() - 1);
            found = made.value();
          }
        }
        // A search without result is stored as well, so a character that no face has does not cost
        // a walk through the faces each time it occurs.
        hit = fallback_cache_.emplace(key, found).first;
      }
      // A character no face has stays with the font, which draws its missing-glyph box.
      wanted = hit->second.value_or(id);
    }
    // Closes the stretch before this character. For "a", a missing three-byte character and "b",
    // the spans are 0 to 1, 1 to 4 and 4 to 5. The check against `begin` avoids an empty span when
    // the first character already needs another font.
    if (wanted != current) {
      if (at > begin) spans.push_back(FontSpan{current, begin, at});
      begin = at;
      current = wanted;
    }
    at += len;
  }
  spans.push_back(FontSpan{current, begin, text.size()});
  return spans;
}

qel::Result<FontMetrics, LayoutError> FontManager::metrics(FontId id, double font_size) const {
  const LoadedFont* font = this->font(id);
  if (font == nullptr) return qel::Err(font_not_loaded(id));

  auto parsed = freetype::open_face(lib_.get(), *font->data, font->face_index);
  if (!parsed.ok()) return qel::Err(parser_error(parsed.error().message));
  FT_Face ft = parsed.value().get();

  // hhea values, or the OS/2 typographic ones when the font sets USE_TYPO_METRICS; FreeType's own
  // figures stand in for a font whose tables give none.
  HbBlob blob{hb_blob_create(reinterpret_cast<const char*>(font->data->data()),
                             static_cast<unsigned>(font->data->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr)};
  HbFace face{hb_face_create(blob.p, font->face_index)};
  HbFont hb_font{hb_font_create(face.p)};
  hb_font_set_scale(hb_font.p, font->units_per_em, font->units_per_em);
  hb_position_t ascender = 0, descender = 0, line_gap = 0;
  if (!hb_ot_metrics_get_position(hb_font.p, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender)) {
    ascender = ft->ascender;
  }
  if (!hb_ot_metrics_get_position(hb_font.p, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender)) {
    descender = ft->descender;
  }
  if (!hb_ot_metrics_get_position(hb_font.p, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP, &line_gap)) {
    // FreeType's descender is negative, so the inner difference is the full glyph height. A height
    // of 1200 with 900 and -200 leaves a gap of 100; a negative rest becomes 0.
    line_gap = std::max(0, ft->height - (ft->ascender - ft->descender));
  }

  const double scale = font_size / static_cast<double>(font->units_per_em);
  FontMetrics m;
  m.ascent = static_cast<double>(ascender) * scale;
  // The sign is turned so that the descent is a positive distance below the baseline: -200 units
  // at 10 points and 1000 units per em give 2 points.
  m.descent = -(static_cast<double>(descender) * scale);
  m.line_gap = static_cast<double>(line_gap) * scale;
  m.units_per_em = font->units_per_em;
  return m;
}

}  // namespace wordlet_layout::font
