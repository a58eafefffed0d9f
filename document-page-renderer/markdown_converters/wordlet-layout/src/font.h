// Fonts of one layout run: an index of the faces found in font folders (plus faces handed over as
// bytes), resolution of a family name with bold and italic flags to a loaded font through a fixed
// chain of substitutes, text shaping and vertical metrics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/freetype.h"
#include "document-page-renderer/markdown_converters/wordlet/errors.h"

namespace wordlet_layout::font {

using wordlet::LayoutError;

using FontId = uint32_t;
// Immutable font file bytes, shared by every holder.
using FontBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Family used when a caller names none.
inline constexpr std::string_view DEFAULT_FONT_FAMILY = "Arial";

struct LoadedFont {
  std::string name;  // first family name recorded for the face, else the requested family
  FontBytes data;    // the whole font file (or collection) the face lives in
  FontId id = 0;
  uint32_t face_index = 0;
  uint16_t units_per_em = 0;
  bool bold = false;    // as requested, not read from the face
  bool italic = false;  // as requested, not read from the face
  size_t database_face = 0;  // the face of the manager's database it was loaded from
  bool covers_ascii = false;  // has every printable ASCII character
};

struct FontMetrics {
  double ascent = 0;    // points above the baseline
  double descent = 0;   // points below the baseline (positive for ordinary fonts)
  double line_gap = 0;  // points
  uint16_t units_per_em = 0;
};

struct ShapedText {
  std::vector<uint16_t> glyph_ids;
  std::vector<double> advances;  // points, one per glyph
  // Per glyph, the byte offset in the text of the first character of the glyph's cluster (the
  // characters the glyph was made from, a ligature's or a base and its marks together); empty
  // when every glyph is one character, in text order.
  std::vector<uint32_t> clusters;
  double width = 0;  // sum of the advances
};

// ---------------------------------------------------------------------------------------------
// Face index

enum class Generic { SansSerif, Serif, Monospace };

struct FaceInfo {
  std::vector<std::string> families;  // typographic family names first, then legacy family names
  uint16_t weight = 400;              // OS/2 weight class (CSS scale)
  uint16_t stretch = 5;               // OS/2 width class, 1 (ultra-condensed) to 9; 5 is normal
  bool italic = false;                // italic or oblique
  std::variant<std::filesystem::path, FontBytes> source;
  uint32_t index = 0;  // face index within the source
  // The characters the face's Unicode character map gives glyphs, as sorted inclusive ranges
  // (shared, so copies of the index stay cheap).
  std::shared_ptr<const std::vector<std::pair<char32_t, char32_t>>> coverage;

  bool covers(char32_t c) const;
};

using FaceId = size_t;

// The faces of a set of font folders and of font data added at run time. Faces are found by family
// name (compared ignoring ASCII case) and matched to a weight, stretch and style the way CSS
// matches fonts: width first, then style, then weight; among equals a face added from memory wins,
// then the earlier one.
class FontDatabase {
 public:
  FontDatabase();
  ~FontDatabase();
  FontDatabase(FontDatabase&&) noexcept;
  FontDatabase& operator=(FontDatabase&&) noexcept;

  // Indexes every OpenType/TrueType face (.ttf, .otf, .ttc, .otc) below the folders, recursively.
  // Unreadable folders and files that do not parse are passed over. The process keeps the faces of
  // its last scan: when the same folders hold the same files (paths, sizes, modification times),
  // those faces are taken over without parsing the files again, unless `reuse_process_scan` is off.
  void load_folders(const std::vector<std::filesystem::path>& folders, bool reuse_process_scan = true);
  // Adds every face of one font file held in memory; returns how many were added (0 for data that
  // is not a font).
  size_t add_font_data(FontBytes bytes);

  std::optional<FaceId> query(std::string_view family, uint16_t weight, uint16_t stretch, bool italic) const;
  std::optional<FaceId> query_generic(Generic generic, uint16_t weight, uint16_t stretch, bool italic) const;
  // The face that draws `c` for text asking for the given weight and style: the first of the
  // generic fallback families that covers it, else the closest face (style, then weight) among
  // all that cover it.
  std::optional<FaceId> query_covering(char32_t c, uint16_t weight, bool italic) const;
  const FaceInfo* face(FaceId id) const;
  size_t size() const;

  // The families the generic names stand for.
  static std::string_view generic_family(Generic generic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folders the installed fonts live in: on Windows the system fonts folder and the per-user
// folders; elsewhere the font folders of the fontconfig configuration.
std::vector<std::filesystem::path> system_font_folders();

// The families tried for a requested family, in order (without the generic families tried last).
std::vector<std::string> candidate_families(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Font manager

class FontManager {
 public:
  // A manager over the installed fonts.
  FontManager();
  // A manager over the fonts below the given folders only.
  explicit FontManager(const std::vector<std::filesystem::path>& folders);
  ~FontManager();
  FontManager(FontManager&&) noexcept;
  FontManager& operator=(FontManager&&) noexcept;

  // Adds every face of a font file the database can read; bytes that are not a font add nothing.
  void add_font_data(std::vector<uint8_t> bytes);
  void clear_resolution_cache();

  qel::Result<FontId, LayoutError> resolve_font(std::optional<std::string_view> family, bool bold, bool italic);
  std::optional<std::pair<FontBytes, uint32_t>> load_face(FaceId face) const;

  qel::Result<ShapedText, LayoutError> shape_text(FontId id, std::string_view text, double font_size) const;
  // A stretch of text [begin, end) (byte offsets) and the font that draws it.
  struct FontSpan {
    FontId font = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  // `text` cut where font `id` has no glyph for a character that another face of the database
  // has: the stretches the font draws itself and those drawn by the face `query_covering` gives
  // (loaded with the font's bold and italic flags). One span when the font has every character,
  // and for characters no face has.
  std::vector<FontSpan> fallback_spans(FontId id, std::string_view text);
  qel::Result<FontMetrics, LayoutError> metrics(FontId id, double font_size) const;

  const std::vector<LoadedFont>& fonts() const { return fonts_; }
  const LoadedFont* font(FontId id) const;
  const FontDatabase& database() const { return database_; }

 private:
  struct CacheKey {
    std::string family;
    bool bold = false;
    bool italic = false;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const;
  };

  freetype::Library lib_;
  FontDatabase database_;
  std::vector<LoadedFont> fonts_;
  std::unordered_map<CacheKey, size_t, CacheKeyHash> cache_;
  std::unordered_map<uint64_t, std::optional<FontId>> fallback_cache_;  // by character, bold and italic
  qel::Result<FontId, LayoutError> load_font(FaceId face, const std::string& name, bool bold, bool italic);
  FontId next_id_ = 0;
};

}  // namespace wordlet_layout::font
