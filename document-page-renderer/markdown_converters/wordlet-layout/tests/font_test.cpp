/*
 * Follows a requested family name through the font code: to an ordered list of candidates, to an
 * installed face, to a loaded font with an id, and from there to metrics and shaped glyphs. Most
 * tests build a FontManager over a temporary folder with a few copied fonts, so that the result
 * does not depend on what else is installed. Ids are handed out in the order of the requests, so
 * the calls within a test cannot be reordered without changing the expected numbers. Tests skip
 * when the font files they need are absent.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace wordlet_layout::font {
namespace {

namespace fs = std::filesystem;

const fs::path kLiberation = "/usr/share/fonts/truetype/liberation2";
const fs::path kCrosextra = "/usr/share/fonts/truetype/crosextra";
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Reads a whole file. A file that cannot be opened gives an empty vector, which the tests below
// use as the sign that a font is not installed.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A temporary folder holding copies of chosen installed font files.
class FontFolder {
 public:
  // A font that does not exist is noted rather than reported here, because a constructor cannot
  // skip a test. Tests that pass files check the folder with the macro below before they rely on
  // it.
  explicit FontFolder(const std::vector<fs::path>& files) {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("wordlet-fonts-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    for (const fs::path& f : files) {
      if (!fs::exists(f)) missing_ = true;
      else fs::copy_file(f, dir_ / f.filename());
    }
  }
  ~FontFolder() {
    // With an error code the removal reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  bool missing() const { return missing_; }

 private:
  fs::path dir_;
  bool missing_ = false;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test go on.
#define SKIP_WITHOUT_FONTS(folder) \
  if ((folder).missing()) GTEST_SKIP() << "the Debian font packages of the set-up script are not installed"

// Only Carlito comes with a bold face. The tests use that gap to see what a bold request does for
// a family that has just a regular one.
const std::vector<fs::path> kStandardSet = {
    kCrosextra / "Carlito-Regular.ttf", kCrosextra / "Carlito-Bold.ttf",
    kLiberation / "LiberationSans-Regular.ttf", kDejaVu / "DejaVuSans.ttf"};

// The requested name comes first, then its substitutes from the table, then the generic list, with
// names already present left out. For "Impact" the table gives Liberation Sans and Arial, so the
// generic list adds Carlito, Helvetica, DejaVu Sans and Noto Sans. The table compares case:
// "calibri" and the empty name go straight to the generic list.
TEST(CandidateFamilies, FollowTheSubstituteTableThenTheGenericList) {
  struct Case {
    std::string family;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Impact", {"Impact", "Liberation Sans", "Arial", "Carlito", "Helvetica", "DejaVu Sans", "Noto Sans"}},
      {"Carlito", {"Carlito", "Arial", "Liberation Sans", "Helvetica", "DejaVu Sans", "Noto Sans"}},
      {"Liberation Sans", {"Liberation Sans", "Carlito", "Arial", "Helvetica", "DejaVu Sans", "Noto Sans"}},
      {"calibri", {"calibri", "Carlito", "Arial", "Liberation Sans", "Helvetica", "DejaVu Sans", "Noto Sans"}},
      {"", {"", "Carlito", "Arial", "Liberation Sans", "Helvetica", "DejaVu Sans", "Noto Sans"}},
      {std::string(DEFAULT_FONT_FAMILY),
       {"Arial", "Liberation Sans", "Helvetica", "Carlito", "DejaVu Sans", "Noto Sans"}},
      {"Cambria Math", {"Cambria Math", "Cambria", "Caladea", "Carlito", "Arial", "Liberation Sans", "Helvetica",
                        "DejaVu Sans", "Noto Sans"}},
      {"Wingdings", {"Wingdings", "Symbol", "Carlito", "Arial", "Liberation Sans", "Helvetica", "DejaVu Sans",
                     "Noto Sans"}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_families(c.family), c.expected) << "family '" << c.family << "'";
}

// Goes through the candidates until one is installed. Without a family the default, Arial, is
// used; it is not in the folder, so Liberation Sans is the first match. An empty family is a
// different request and ends at Carlito.
TEST(ResolveFont, PicksTheFirstInstalledCandidate) {
  FontFolder folder(kStandardSet);
  SKIP_WITHOUT_FONTS(folder);
  struct Case {
    std::optional<std::string> family;
    bool bold;
    std::string name;  // family recorded for the loaded font
    fs::path file;     // the face it was loaded from
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "Liberation Sans", kLiberation / "LiberationSans-Regular.ttf"},
      {"Calibri", false, "Carlito", kCrosextra / "Carlito-Regular.ttf"},
      {"Calibri", true, "Carlito", kCrosextra / "Carlito-Bold.ttf"},
      {"Impact", false, "Liberation Sans", kLiberation / "LiberationSans-Regular.ttf"},
      {"Verdana", false, "Liberation Sans", kLiberation / "LiberationSans-Regular.ttf"},
      // Lower case matches no table row, so the generic list decides.
      {"calibri", false, "Carlito", kCrosextra / "Carlito-Regular.ttf"},
      {"", false, "Carlito", kCrosextra / "Carlito-Regular.ttf"},
      {"Consolas", false, "Carlito", kCrosextra / "Carlito-Regular.ttf"},
      // The index itself compares family names without regard to ASCII case.
      {"dejavu sans", false, "DejaVu Sans", kDejaVu / "DejaVuSans.ttf"},
      // A family without a bold face still gives its nearest face.
      {"Liberation Sans", true, "Liberation Sans", kLiberation / "LiberationSans-Regular.ttf"},
  };
  for (const Case& c : cases) {
    // A fresh manager for each case keeps the cache and the ids of earlier cases out of the
    // result.
    FontManager fm({folder.path()});
    auto id = fm.resolve_font(c.family, c.bold, false);
    const std::string label = c.family.value_or("<none>") + (c.bold ? " bold" : "");
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(id.ok()) << label << ": " << id.error().message();
    const LoadedFont* f = fm.font(*id);
    ASSERT_NE(f, nullptr) << label;
    EXPECT_EQ(f->name, c.name) << label;
    // Comparing the bytes with the source file proves which face was loaded; the family name alone
    // could not tell Carlito's regular face from its bold one.
    EXPECT_EQ(*f->data, read_bytes(c.file)) << label;
    // The flag records what was asked for and not what the face is: Liberation Sans bold is served
    // by the regular file and still says bold.
    EXPECT_EQ(f->bold, c.bold) << label;
    EXPECT_EQ(f->units_per_em, 2048) << label;
  }
}

TEST(ResolveFont, CacheIsKeyedByTheRequestedFamily) {
  FontFolder folder(kStandardSet);
  SKIP_WITHOUT_FONTS(folder);
  FontManager fm({folder.path()});

  // No family and "Arial" share one cache entry, because a missing family is replaced by the
  // default before the lookup. Both give id 0 and one loaded font.
  auto none = fm.resolve_font(std::nullopt, false, false);
  auto arial = fm.resolve_font("Arial", false, false);
  ASSERT_TRUE(none.ok() && arial.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(*arial, 0u);
  EXPECT_EQ(fm.fonts().size(), 1u);

  // The same face reached through two requested names gives two ids and two copies of the bytes.
  auto calibri = fm.resolve_font("Calibri", false, false);
  auto carlito = fm.resolve_font("Carlito", false, false);
  ASSERT_TRUE(calibri.ok() && carlito.ok());
  EXPECT_EQ(*calibri, 1u);
  EXPECT_EQ(*carlito, 2u);
  EXPECT_NE(fm.font(1)->data.get(), fm.font(2)->data.get());
  EXPECT_EQ(*fm.font(1)->data, *fm.font(2)->data);

  // Bold and not bold are two entries, even for the same face.
  auto bold = fm.resolve_font("Liberation Sans", true, false);
  auto regular = fm.resolve_font("Liberation Sans", false, false);
  ASSERT_TRUE(bold.ok() && regular.ok());
  // The regular request also takes a new id, although "Arial" has already loaded that same file,
  // because the key is the name as requested.
  EXPECT_NE(*bold, *regular);
  EXPECT_TRUE(fm.font(*bold)->bold);
  EXPECT_FALSE(fm.font(*regular)->bold);

  EXPECT_EQ(*fm.resolve_font("Calibri", false, false), 1u);
  // Five entries so far: Arial, Calibri, Carlito, and Liberation Sans in bold and regular. The
  // repeated Calibri request above added none.
  EXPECT_EQ(fm.fonts().size(), 5u);

  // After clearing, a request searches again and takes a new id; the old fonts stay.
  fm.clear_resolution_cache();
  EXPECT_EQ(*fm.resolve_font("Calibri", false, false), 5u);
  EXPECT_EQ(fm.fonts().size(), 6u);
  EXPECT_NE(fm.font(1), nullptr);
}

TEST(ResolveFont, VanishedOrDamagedFaceTakesAnIdAndFails) {
  FontFolder folder({kCrosextra / "Carlito-Regular.ttf", kLiberation / "LiberationSans-Regular.ttf",
                     kDejaVu / "DejaVuSans.ttf"});
  SKIP_WITHOUT_FONTS(folder);
  FontManager fm({folder.path()});
  // The file is deleted after the manager has indexed the folder. The family is therefore still
  // found, and the failure comes only when the data is loaded.
  fs::remove(folder.path() / "LiberationSans-Regular.ttf");
  {
    // The inner block closes the stream, so the new content is on disk before the manager opens
    // the file. The name stays the same and the index still leads to it.
    std::ofstream damaged(folder.path() / "DejaVuSans.ttf", std::ios::binary | std::ios::trunc);
    damaged << "this is no longer a font";
  }

  auto gone = fm.resolve_font("Liberation Sans", false, false);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, LayoutError::Kind::FontParse);
  EXPECT_EQ(gone.error().message(), "font parsing error: Failed to load font data");

  auto damaged = fm.resolve_font("DejaVu Sans", false, false);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind, LayoutError::Kind::FontParse);
  // FreeType's own description follows the fixed prefix.
  EXPECT_EQ(damaged.error().message().rfind("font parsing error: FreeType: ", 0), 0u) << damaged.error().message();
  EXPECT_GT(damaged.error().text.size(), std::string("FreeType: ").size());

  auto ok = fm.resolve_font("Carlito", false, false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2u);  // ids 0 and 1 went to the failed requests
  // Only the successful request left a font, so ids are not positions in the list of loaded fonts:
  // the single entry has id 2.
  EXPECT_EQ(fm.fonts().size(), 1u);
  EXPECT_EQ(fm.font(0), nullptr);

  // Failures are not cached: the request searches and fails again, taking another id.
  EXPECT_FALSE(fm.resolve_font("Liberation Sans", false, false).ok());
  // The repeated failure just above used up id 3, so the next success gets 4. Calibri leads to the
  // Carlito face but has its own cache entry, hence a new id.
  EXPECT_EQ(*fm.resolve_font("Calibri", false, false), 4u);
}

TEST(ResolveFont, NothingInstalled) {
  // An empty folder gives an index without entries, whatever the machine has installed.
  FontFolder empty({});
  FontManager fm({empty.path()});
  auto r = fm.resolve_font("Foo", false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LayoutError::Kind::FontNotFound);
  EXPECT_EQ(r.error().text, "No font found for family 'Foo'");
  EXPECT_EQ(r.error().message(), "font not found: No font found for family 'Foo'");
  // The message names the family that was searched for, so a request without one reports the
  // default.
  EXPECT_EQ(fm.resolve_font(std::nullopt, true, true).error().text, "No font found for family 'Arial'");

  // Bytes that are not a font add nothing; a real font file added as bytes is found by its family,
  // and the failed requests above took no id.
  fm.add_font_data({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
  EXPECT_EQ(fm.database().size(), 0u);
  const auto carlito = read_bytes(kCrosextra / "Carlito-Regular.ttf");
  if (carlito.empty()) GTEST_SKIP() << "Carlito is not installed";
  fm.add_font_data(carlito);
  EXPECT_EQ(fm.database().size(), 1u);
  // "Foo" has no substitutes, so Carlito is found through the generic list.
  auto found = fm.resolve_font("Foo", false, false);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // A request that finds no candidate takes no id, unlike one whose face is found but fails to
  // load.
  EXPECT_EQ(*found, 0u);
  EXPECT_EQ(fm.font(0)->name, "Carlito");
  EXPECT_EQ(*fm.font(0)->data, carlito);
}

TEST(FontManager, UnknownIdIsReported) {
  FontFolder empty({});
  FontManager fm({empty.path()});
  // No font has been loaded here, so any id is unknown. Shaping and metrics both answer with an
  // error that names the id.
  auto shaped = fm.shape_text(42, "abc", 12);
  ASSERT_FALSE(shaped.ok());
  EXPECT_EQ(shaped.error().kind, LayoutError::Kind::FontNotFound);
  EXPECT_EQ(shaped.error().text, "FontId(42) not loaded");
  auto metrics = fm.metrics(7, 12);
  ASSERT_FALSE(metrics.ok());
  EXPECT_EQ(metrics.error().message(), "font not found: FontId(7) not loaded");
}

// Offset of a table in an OpenType file.
size_t table_offset(const std::vector<uint8_t>& font, const std::string& tag) {
  // OpenType numbers are stored with the high byte first, so they are put together byte by byte,
  // independent of the machine's own order.
  auto u16 = [&](size_t at) { return size_t(font[at]) << 8 | font[at + 1]; };
  auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
  for (size_t i = 0; i < u16(4); ++i) {
    // The number of tables is at byte 4, and the 16-byte records start at byte 12. A record holds
    // the tag in its first 4 bytes and the table's offset at byte 8.
    const size_t rec = 12 + 16 * i;
    if (std::string(font.begin() + rec, font.begin() + rec + 4) == tag) return u32(rec + 8);
  }
  ADD_FAILURE() << "no " << tag << " table";
  return 0;
}

// Sets the USE_TYPO_METRICS bit (7) of the OS/2 fsSelection field.
std::vector<uint8_t> with_typo_metrics_bit(std::vector<uint8_t> font) {
  // The field is 2 bytes long at offset 62 of the table with the high byte first, so bit 7 lies in
  // the byte at 63. The font is taken by value, which leaves the caller's bytes unchanged.
  font[table_offset(font, "OS/2") + 63] |= 0x80;
  return font;
}

TEST(FontManager, MetricsUseHheaUnlessTheFontAsksForTypographicValues) {
  const auto liberation = read_bytes(kLiberation / "LiberationSans-Regular.ttf");
  if (liberation.empty()) GTEST_SKIP() << "Liberation Sans is not installed";
  FontFolder empty({});
  {
    FontManager fm({empty.path()});
    fm.add_font_data(liberation);
    auto id = fm.resolve_font("Liberation Sans", false, false);
    ASSERT_TRUE(id.ok());
    auto m = fm.metrics(*id, 10);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->ascent, 9.052734375);  // 1854 × 10 / 2048
    // The descent is a positive distance below the baseline. Exact comparison works in this test
    // because dividing by 2048, a power of two, loses nothing here.
    EXPECT_EQ(m->descent, 2.119140625);  // 434 × 10 / 2048
    EXPECT_EQ(m->line_gap, 0.3271484375);  // 67 × 10 / 2048
    EXPECT_EQ(m->units_per_em, 2048);
  }
  {
    FontManager fm({empty.path()});
    // The same font with one bit changed must now give the typographic values, 1491, 431 and 307
    // units, in place of 1854, 434 and 67.
    fm.add_font_data(with_typo_metrics_bit(liberation));
    auto id = fm.resolve_font("Liberation Sans", false, false);
    ASSERT_TRUE(id.ok());
    auto m = fm.metrics(*id, 10);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->ascent, 1491 * 10 / 2048.0);
    EXPECT_EQ(m->descent, 431 * 10 / 2048.0);
    EXPECT_EQ(m->line_gap, 307 * 10 / 2048.0);
  }
}

TEST(FontManager, ShapesIntoFontUnitsScaledToPoints) {
  FontFolder folder({kLiberation / "LiberationSans-Regular.ttf"});
  SKIP_WITHOUT_FONTS(folder);
  FontManager fm({folder.path()});
  auto id = fm.resolve_font("Liberation Sans", false, false);
  ASSERT_TRUE(id.ok());

  auto j = fm.shape_text(*id, "J", 12);  // advance 1024 of 2048 units
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->glyph_ids.size(), 1u);
  EXPECT_EQ(j->glyph_ids[0], 45);
  // The advance is 1024 / 2048 × 12 = 6 points.
  EXPECT_EQ(j->advances[0], 6.0);
  EXPECT_EQ(j->width, 6.0);

  auto text = fm.shape_text(*id, "AJ 0.", 20.48);  // 20.48 pt: one unit is 0.01 pt
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->glyph_ids, (std::vector<uint16_t>{36, 45, 3, 19, 17}));
  const std::vector<double> units = {1366, 1024, 569, 1139, 569};
  ASSERT_EQ(text->advances.size(), units.size());
  double sum = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_DOUBLE_EQ(text->advances[i], units[i] * 0.01);
    sum += text->advances[i];
  }
  // The sum is built in the order of the glyphs, and the width must equal it exactly and not just
  // nearly.
  EXPECT_EQ(text->width, sum);

  // Right-to-left text comes out in visual order (the shaper guesses the direction).
  auto hebrew = fm.shape_text(*id, "\xD7\x90\xD7\x91", 12);  // alef, bet
  ASSERT_TRUE(hebrew.ok());
  ASSERT_EQ(hebrew->glyph_ids.size(), 2u);
  auto alef = fm.shape_text(*id, "\xD7\x90", 12);
  // Alef is first in the string but must be the last glyph, since the glyphs run from left to
  // right. Shaping alef alone supplies its glyph id.
  EXPECT_EQ(hebrew->glyph_ids[1], alef->glyph_ids[0]);

  auto empty = fm.shape_text(*id, "", 12);
  ASSERT_TRUE(empty.ok());
  // Empty text is a success with no glyphs and no width, so callers need no special case for it.
  EXPECT_TRUE(empty->glyph_ids.empty());
  EXPECT_EQ(empty->width, 0.0);
}

TEST(FontDatabase, ReusesTheLastScanOnlyWhileTheFilesStayTheSame) {
  FontFolder folder({kCrosextra / "Carlito-Regular.ttf"});
  SKIP_WITHOUT_FONTS(folder);
  // Each call makes a new manager over the same folder, which is when the files are looked at
  // again. A failed request returns its message, so it shows up in the comparison.
  auto resolved_name = [&](std::string_view family) {
    FontManager fm({folder.path()});
    auto id = fm.resolve_font(family, false, false);
    return id.ok() ? fm.font(*id)->name : id.error().message();
  };
  EXPECT_EQ(resolved_name("Liberation Sans"), "Carlito");
  EXPECT_EQ(resolved_name("Liberation Sans"), "Carlito");

  // A file added to the folder is seen by the next manager.
  const fs::path liberation = kLiberation / "LiberationSans-Regular.ttf";
  if (!fs::exists(liberation)) GTEST_SKIP() << "Liberation Sans is not installed";
  fs::copy_file(liberation, folder.path() / "added.ttf");
  EXPECT_EQ(resolved_name("Liberation Sans"), "Liberation Sans");

  // So is a file replaced by another of a different size.
  fs::remove(folder.path() / "added.ttf");
  // The new file takes the name of the removed one, so the path alone would not reveal the change.
  fs::copy_file(kDejaVu / "DejaVuSans.ttf", folder.path() / "added.ttf");
  // Liberation Sans is gone again. Carlito stands before DejaVu Sans in the generic list and is
  // chosen although both are installed.
  EXPECT_EQ(resolved_name("Liberation Sans"), "Carlito");
  EXPECT_EQ(resolved_name("DejaVu Sans"), "DejaVu Sans");

  // A removed file is gone from the index.
  fs::remove(folder.path() / "added.ttf");
  EXPECT_EQ(resolved_name("DejaVu Sans"), "Carlito");
}

TEST(FontManager, FontWithoutGlyphsCannotBeShaped) {
  auto font = read_bytes(kLiberation / "LiberationSans-Regular.ttf");
  if (font.empty()) GTEST_SKIP() << "Liberation Sans is not installed";
  const size_t maxp = table_offset(font, "maxp");
  // The glyph count is the 2-byte field after the 4-byte version. With zero glyphs the font can
  // still be indexed and resolved, and only shaping fails.
  font[maxp + 4] = font[maxp + 5] = 0;  // numGlyphs
  FontFolder empty({});
  FontManager fm({empty.path()});
  fm.add_font_data(font);
  auto id = fm.resolve_font("Liberation Sans", false, false);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto shaped = fm.shape_text(*id, "abc", 12);
  ASSERT_FALSE(shaped.ok());
  EXPECT_EQ(shaped.error().kind, LayoutError::Kind::Shaping);
  EXPECT_EQ(shaped.error().message(), "shaping error: the font data cannot be used for shaping");
}

TEST(SystemFonts, InstalledFoldersAreIndexed) {
  const auto folders = system_font_folders();
  ASSERT_FALSE(folders.empty());
  if (!fs::exists(kCrosextra / "Carlito-Regular.ttf")) GTEST_SKIP() << "Carlito is not installed";
  // A manager made without folders uses the system's own, so this test depends on the installed
  // fonts.
  FontManager fm;
  auto id = fm.resolve_font("Calibri", true, false);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(fm.font(*id)->name, "Carlito");
  // With the real folders a bold face is available, so the bold file itself must be loaded and not
  // the regular one.
  EXPECT_EQ(*fm.font(*id)->data, read_bytes(kCrosextra / "Carlito-Bold.ttf"));
}

}  // namespace
}  // namespace wordlet_layout::font
