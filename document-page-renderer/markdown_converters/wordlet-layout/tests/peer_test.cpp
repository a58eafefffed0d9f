// The layout against LibreOffice on documents inside what the layout models. LibreOffice's PDF
// (text boxes from pdftotext, pages rendered by pdftoppm at 150 dpi) is kept in a build folder
// under the digest of the document's parts, so LibreOffice runs only for new documents.
//
// Behaviour the layout keeps on purpose and that the comparison therefore allows for: every
// section starts a new page, even-page headers are ignored, one column, no hyphenation,
// "distribute" is not stretched, the fonts' line gap is left out (the corpus uses exact line
// spacing so pages fill alike), exact row heights act as minimums, nested tables are flattened,
// every custom tab stop is a left stop, lines fit with a tolerance of 0.01 points, widow and
// keep-with-next rules are the layout's own, outline entries keep the page they were taken on, and
// space before is not kept at the top of a page. LibreOffice puts a font's line gap above its
// ascent, so a baseline and the ink may stand lower there by up to the line gap of the line's
// font: the tolerances of baselines and ink boxes grow by it.
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/blake3_hash.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

struct CorpusDocument {
  std::string name;
  // Lines of exact height throughout: baselines and the ink's top and bottom are compared. Under
  // the other rules LibreOffice adds the line gap, and within an exact line taller than the text
  // it lowers the baseline by part of the extra height, where the layout keeps the baseline one
  // ascent below the line's top.
  bool baselines;
};

const std::vector<CorpusDocument> kCorpus = {
    {"plain", true},    {"headings", true},      {"alignment", true}, {"indents", true},
    {"spacing", false}, {"header_footer", true}, {"sections", true},  {"tables", true},
    {"tabs", true},     {"page_breaks", true},   {"floats", false},   {"header_table", true},
    {"pictures_beside", true},
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The digest of a package's parts (names and contents in name order): the same document gives the
// same digest whatever the zip entries' dates.
std::string document_digest(const std::string& bytes) {
  auto package = wordlet_opc::Package::from_bytes(bytes);
  if (!package.ok()) return qel::blake3::hash_hex(bytes);
  std::vector<std::string> names;
  for (const auto& [name, data] : package->parts) names.push_back(name);
  std::sort(names.begin(), names.end());
  qel::blake3::Hasher h;
  for (const auto& name : names) {
    const std::string& data = package->parts.at(name);
    h.update(name).update(std::string_view("\0", 1)).update(std::to_string(data.size())).update(data);
  }
  return qel::blake3::to_hex(h.finalize());
}

struct Word {
  std::string text;
  double baseline = 0;
  double x = 0;
  double line_gap = 0;  // the line gap of the word's font at its size (laid-out words only)
};

// The hhea line gap of a font file, in ems.
double line_gap_em(const std::vector<uint8_t>& font, uint32_t face_index) {
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 <= font.size() ? uint32_t(font[at]) << 8 | font[at + 1] : 0; };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) << 16 | u16(at + 2); };
  size_t base = 0;
  if (font.size() >= 12 && std::string(font.begin(), font.begin() + 4) == "ttcf") base = u32(12 + 4 * size_t(face_index));
  const uint32_t tables = u16(base + 4);
  size_t hhea = 0, head = 0;
  for (uint32_t i = 0; i < tables; ++i) {
    const size_t rec = base + 12 + 16 * size_t(i);
    if (rec + 16 > font.size()) break;
    const std::string tag(font.begin() + long(rec), font.begin() + long(rec) + 4);
    if (tag == "hhea") hhea = u32(rec + 8);
    if (tag == "head") head = u32(rec + 8);
  }
  const uint32_t upm = head ? u16(head + 18) : 0;
  if (!hhea || !upm) return 0;
  return double(int16_t(u16(hhea + 8))) / double(upm);
}

struct PeerPage {
  double width = 0, height = 0;
  std::vector<Word> words;
};

std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  return std::string(tag.substr(start, tag.find('"', start) - start));
}

std::string unescape(std::string s) {
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }
  return s;
}

// pdftotext -bbox-layout output: pages with their words. A word box spans 0.95 of the font size
// above the baseline and 0.35 below (poppler's text boxes), so the baseline lies at
// yMin + 0.95 × (yMax - yMin) / 1.3.
std::vector<PeerPage> parse_bbox(const std::string& html) {
  std::vector<PeerPage> pages;
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    const size_t end = html.find('>', pos);
    if (end == std::string::npos) break;
    const std::string_view tag(html.data() + pos, end - pos + 1);
    if (tag.rfind("<page ", 0) == 0) {
      pages.push_back({std::stod(attribute(tag, "width")), std::stod(attribute(tag, "height")), {}});
    } else if (tag.rfind("<word ", 0) == 0 && !pages.empty()) {
      const size_t close = html.find("</word>", end);
      const double y0 = std::stod(attribute(tag, "yMin")), y1 = std::stod(attribute(tag, "yMax"));
      pages.back().words.push_back(
          {unescape(html.substr(end + 1, close - end - 1)), y0 + 0.95 * (y1 - y0) / 1.3, std::stod(attribute(tag, "xMin"))});
    }
    pos = end + 1;
  }
  return pages;
}

// The words of a laid-out page: text items joined along each baseline, cut at white space.
std::vector<Word> layout_words(const wordlet_layout::output::Page& page,
                               const std::vector<wordlet_layout::output::OutputFont>& fonts) {
  std::map<long, std::vector<const wordlet_layout::output::Text*>> lines;
  for (const auto* t : texts(page)) lines[std::lround(t->y * 100)].push_back(t);
  std::vector<Word> words;
  for (auto& [y, items] : lines) {
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->x < b->x; });
    std::string joined;
    double last_right = -1e9;
    for (const auto* t : items) {
      // A gap between items (a tab) separates words.
      if (t->x > last_right + 0.5 && !joined.empty()) joined += ' ';
      joined += t->text;
      double right = t->x;
      for (double a : t->advances) right += a;
      last_right = right;
    }
    double gap = 0;
    if (const auto* f = wordlet_layout::output::find_font(fonts, items.front()->font_id))
      gap = line_gap_em(*f->data, f->face_index) * items.front()->font_size;
    std::istringstream in(joined);
    std::string w;
    while (in >> w) words.push_back({w, items.front()->y, 0, gap});
  }
  return words;
}

struct TextLine {
  double baseline = 0;
  double line_gap = 0;
  std::vector<std::string> words;
};

// Words grouped into lines by baseline (within half a point), top to bottom.
std::vector<TextLine> lines_of(std::vector<Word> words) {
  std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.baseline < b.baseline; });
  std::vector<TextLine> lines;
  for (const auto& w : words) {
    if (lines.empty() || std::fabs(w.baseline - lines.back().baseline) > 0.5) lines.push_back({w.baseline, w.line_gap, {}});
    lines.back().words.push_back(w.text);
  }
  return lines;
}

struct InkBox {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int width = 0, height = 0;
};

// The box holding every pixel darker than light grey.
InkBox ink_box(const std::string& png) {
  InkBox box;
  int n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()), int(png.size()),
                                            &box.width, &box.height, &n, 3);
  if (!px) return box;
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      const unsigned char* p = px + (size_t(y) * size_t(box.width) + size_t(x)) * 3;
      if (p[0] + p[1] + p[2] < 3 * 160) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x);
        box.y1 = std::max(box.y1, y);
      }
    }
  }
  stbi_image_free(px);
  return box;
}

bool have_peers() {
  return fs::exists("/usr/bin/python3") && run("/usr/bin/python3 -c 'import docx'") == 0 &&
         wordlet_test::have_tool("soffice") && wordlet_test::have_tool("pdftotext") && wordlet_test::have_tool("pdftoppm");
}

struct PeerResult {
  std::vector<PeerPage> pages;
  std::vector<std::string> pngs;
};

class PeerCorpus : public ::testing::Test {
 public:
  // Each test process (ctest runs the tests of the suite side by side) writes the documents and
  // converts what the cache lacks in folders of its own; a conversion enters the cache whole, by
  // renaming its folder, so a process never reads another's half-written files.
  static void SetUpTestSuite() {
    if (!have_peers()) return;
    available_ = true;
    const fs::path cache = WL_PEER_CACHE;
    const std::string own = std::to_string(std::random_device{}());
    docs_ = cache / ("documents-" + own);
    fs::remove_all(docs_);
    fs::create_directories(docs_);
    ASSERT_EQ(run("/usr/bin/python3 " + quoted(WL_CORPUS_SCRIPT) + " " + quoted(docs_)), 0);
    // Convert the documents LibreOffice has not seen yet, in one call.
    const fs::path incoming = cache / ("incoming-" + own);
    fs::remove_all(incoming);
    fs::create_directories(incoming);
    std::vector<std::pair<std::string, std::string>> missing;
    for (const auto& doc : kCorpus) {
      const std::string bytes = read_file(docs_ / (doc.name + ".docx"));
      const std::string digest = document_digest(bytes);
      digests_[doc.name] = digest;
      if (fs::exists(cache / digest / "done")) continue;
      fs::copy_file(docs_ / (doc.name + ".docx"), incoming / (digest + ".docx"));
      missing.push_back({doc.name, digest});
    }
    if (!missing.empty()) {
      const fs::path profile = cache / ("profile-" + own);
      ASSERT_EQ(run("cd " + quoted(incoming) + " && timeout 600 soffice --headless --norestore -env:UserInstallation=file://" +
                    profile.string() + " --convert-to pdf *.docx"),
                0);
      fs::remove_all(profile);
      for (const auto& [name, digest] : missing) {
        const fs::path dir = incoming / ("peer-" + digest);
        fs::create_directories(dir);
        const fs::path pdf = incoming / (digest + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << "LibreOffice made no PDF of " << name;
        fs::copy_file(pdf, dir / "peer.pdf", fs::copy_options::overwrite_existing);
        ASSERT_EQ(run("pdftotext -bbox-layout " + quoted(pdf) + " " + quoted(dir / "bbox.html")), 0);
        ASSERT_EQ(run("pdftoppm -r 150 -png " + quoted(pdf) + " " + quoted(dir / "page")), 0);
        std::ofstream(dir / "done") << name << "\n";
        std::error_code taken;  // another process may have entered the same conversion first
        fs::rename(dir, cache / digest, taken);
      }
    }
    fs::remove_all(incoming);
  }

  static void TearDownTestSuite() {
    if (!docs_.empty()) fs::remove_all(docs_);
  }

 protected:
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "python3-docx, LibreOffice or poppler-utils is missing";
  }

  static PeerResult peer(const std::string& name) {
    const fs::path dir = fs::path(WL_PEER_CACHE) / digests_.at(name);
    PeerResult r;
    r.pages = parse_bbox(read_file(dir / "bbox.html"));
    std::vector<fs::path> pngs;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".png") pngs.push_back(e.path());
    }
    std::sort(pngs.begin(), pngs.end());
    for (const auto& p : pngs) r.pngs.push_back(read_file(p));
    return r;
  }

  static inline bool available_ = false;
  static inline fs::path docs_;  // this process's copy of the documents
  static inline std::map<std::string, std::string> digests_;
};

TEST_F(PeerCorpus, PagesWordsLinesAndInk) {
  for (const auto& doc : kCorpus) {
    SCOPED_TRACE(doc.name);
    const PeerResult lo = peer(doc.name);
    auto opened = wordlet::Document::from_bytes(read_file(docs_ / (doc.name + ".docx")));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto laid = opened->layout();
    ASSERT_TRUE(laid.ok()) << laid.error().message();
    auto pngs = opened->render_pages(150);
    ASSERT_TRUE(pngs.ok());
    ASSERT_EQ(laid->pages.size(), lo.pages.size()) << "page count";
    ASSERT_EQ(pngs->size(), lo.pngs.size());
    for (size_t i = 0; i < lo.pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const std::string ours_png(pngs->at(i).begin(), pngs->at(i).end());
      const InkBox ours_ink = ink_box(ours_png), lo_ink = ink_box(lo.pngs[i]);
      EXPECT_LE(std::abs(ours_ink.width - lo_ink.width), 1);
      EXPECT_LE(std::abs(ours_ink.height - lo_ink.height), 1);

      const auto ours_words = layout_words(laid->pages[i], laid->fonts);
      std::map<std::string, int> bag;
      for (const auto& w : ours_words) bag[w.text] += 1;
      size_t common = 0;
      for (const auto& w : lo.pages[i].words) {
        if (bag[w.text] > 0) {
          --bag[w.text];
          ++common;
        }
      }
      const size_t most = std::max(ours_words.size(), lo.pages[i].words.size());
      EXPECT_GE(double(common), 0.98 * double(most)) << "words in common";

      const auto ours_lines = lines_of(ours_words), lo_lines = lines_of(lo.pages[i].words);
      EXPECT_EQ(ours_lines.size(), lo_lines.size()) << "lines";
      size_t same_count = 0;
      double page_gap = 0;
      for (size_t k = 0; k < std::min(ours_lines.size(), lo_lines.size()); ++k) {
        const bool same = ours_lines[k].words.size() == lo_lines[k].words.size();
        same_count += same;
        page_gap = std::max(page_gap, ours_lines[k].line_gap);
        if (!same && std::getenv("WL_PEER_VERBOSE")) {
          std::string a, b;
          for (const auto& w : ours_lines[k].words) a += w + " ";
          for (const auto& w : lo_lines[k].words) b += w + " ";
          std::fprintf(stderr, "line %zu\n ours: %s\n peer: %s\n", k + 1, a.c_str(), b.c_str());
        }
        if (doc.baselines) {
          EXPECT_NEAR(ours_lines[k].baseline, lo_lines[k].baseline, 2.0 + ours_lines[k].line_gap)
              << "baseline of line " << k + 1;
        }
      }
      EXPECT_EQ(same_count, lo_lines.size()) << "lines with as many words as LibreOffice's";

      if (ours_ink.x1 >= 0 && lo_ink.x1 >= 0) {
        const double vertical = 3 + page_gap * 150 / 72;
        EXPECT_NEAR(ours_ink.x0, lo_ink.x0, 3) << "ink box left";
        EXPECT_NEAR(ours_ink.x1, lo_ink.x1, 3) << "ink box right";
        if (doc.baselines) {
          EXPECT_NEAR(ours_ink.y0, lo_ink.y0, vertical) << "ink box top";
          EXPECT_NEAR(ours_ink.y1, lo_ink.y1, vertical) << "ink box bottom";
        }
      }
    }
  }
}

// Where each line of a page starts: its baseline and the left end of its first word.
struct LineStart {
  double baseline = 0;
  double x = 0;
};

std::vector<LineStart> line_starts(std::vector<std::pair<double, double>> baseline_x) {
  std::sort(baseline_x.begin(), baseline_x.end());
  std::vector<LineStart> lines;
  for (const auto& [baseline, x] : baseline_x) {
    if (lines.empty() || std::fabs(baseline - lines.back().baseline) > 0.5) lines.push_back({baseline, x});
    lines.back().x = std::min(lines.back().x, x);
  }
  return lines;
}

// The line starts of a laid-out page; items of white space alone (a line's trailing space) do not
// start a line.
std::vector<LineStart> layout_line_starts(const wordlet_layout::output::Page& page) {
  std::vector<std::pair<double, double>> starts;
  for (const auto* t : texts(page)) {
    if (t->text.find_first_not_of(' ') != std::string::npos) starts.push_back({t->y, t->x});
  }
  return line_starts(std::move(starts));
}

// The line starts of every page of LibreOffice's PDF of a corpus document, taken together.
std::vector<LineStart> peer_line_starts(const std::string& digest) {
  const std::string html = read_file(fs::path(WL_PEER_CACHE) / digest / "bbox.html");
  std::vector<std::pair<double, double>> starts;
  for (size_t pos = html.find("<word "); pos != std::string::npos; pos = html.find("<word ", pos + 1)) {
    const std::string_view tag(html.data() + pos, html.find('>', pos) - pos + 1);
    const double y0 = std::stod(attribute(tag, "yMin")), y1 = std::stod(attribute(tag, "yMax"));
    starts.push_back({y0 + 0.95 * (y1 - y0) / 1.3, std::stod(attribute(tag, "xMin"))});
  }
  return line_starts(std::move(starts));
}

TEST_F(PeerCorpus, PicturesStandByTheirOwnParagraphs) {
  const PeerResult lo = peer("floats");
  auto opened = wordlet::Document::from_bytes(read_file(docs_ / "floats.docx"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto laid = opened->layout();
  ASSERT_TRUE(laid.ok()) << laid.error().message();
  ASSERT_EQ(laid->pages.size(), 1u);
  ASSERT_EQ(lo.pages.size(), 1u);
  const auto a = layout_line_starts(laid->pages[0]), b = peer_line_starts(digests_.at("floats"));
  ASSERT_EQ(a.size(), b.size());
  // The top-and-bottom picture of the third paragraph stands below the first two paragraphs (six
  // lines), which keep their places; LibreOffice leaves some points more below that picture than
  // the layout does, the same for every line after it.
  std::vector<const wordlet_layout::output::Image*> images;
  for (const auto& item : laid->pages[0].items) {
    if (const auto* i = std::get_if<wordlet_layout::output::Image>(&item)) images.push_back(i);
  }
  ASSERT_EQ(images.size(), 3u);
  const auto top_bottom = std::find_if(images.begin(), images.end(), [](auto* i) { return i->width == 160; });
  ASSERT_NE(top_bottom, images.end());
  const size_t above = 6;
  ASSERT_GT(a.size(), above + 1);
  EXPECT_LT(a[above - 1].baseline, (*top_bottom)->y);
  EXPECT_GT(a[above].baseline, (*top_bottom)->y + (*top_bottom)->height);
  const double shift = b[above].baseline - a[above].baseline;
  EXPECT_LT(std::fabs(shift), 8.0);
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_NEAR(a[k].baseline + (k < above ? 0.0 : shift), b[k].baseline, 2.0) << "baseline of line " << k + 1;
    EXPECT_NEAR(a[k].x, b[k].x, 2.0) << "start of line " << k + 1;
  }
  // Pictures and text span the page as wide as LibreOffice's.
  auto pngs = opened->render_pages(150);
  ASSERT_TRUE(pngs.ok());
  const InkBox ours_ink = ink_box(std::string(pngs->at(0).begin(), pngs->at(0).end())), lo_ink = ink_box(lo.pngs.at(0));
  EXPECT_NEAR(ours_ink.x0, lo_ink.x0, 3);
  EXPECT_NEAR(ours_ink.x1, lo_ink.x1, 3);
  EXPECT_NEAR(ours_ink.y0, lo_ink.y0, 3);
}

// Two paragraphs, each beside a square-wrapped picture (on the left, then on the right) that
// reaches into its last line: every line of both stands beside its picture, where LibreOffice puts
// it, and the paragraph after them starts at the left margin again.
TEST_F(PeerCorpus, WrappedLinesStayBesideTheirPictures) {
  auto opened = wordlet::Document::from_bytes(read_file(docs_ / "pictures_beside.docx"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto laid = opened->layout();
  ASSERT_TRUE(laid.ok()) << laid.error().message();
  ASSERT_EQ(laid->pages.size(), 1u);
  ASSERT_EQ(peer("pictures_beside").pages.size(), 1u);
  const auto a = layout_line_starts(laid->pages[0]), b = peer_line_starts(digests_.at("pictures_beside"));
  ASSERT_EQ(a.size(), b.size());
  size_t beside_left = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_NEAR(a[k].baseline, b[k].baseline, 2.0) << "baseline of line " << k + 1;
    EXPECT_NEAR(a[k].x, b[k].x, 2.0) << "start of line " << k + 1;
    beside_left += b[k].x > 300;
  }
  EXPECT_GT(beside_left, 2u);  // the document does what it is for: lines start right of the left picture
}

}  // namespace
}  // namespace wordlet_layout_test
