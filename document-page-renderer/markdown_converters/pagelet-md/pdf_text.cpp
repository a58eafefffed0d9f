#include "document-page-renderer/markdown_converters/pagelet-md/pdf_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/pagelet-md/mupdf_support.h"

namespace pagelet_md {
namespace {

using qel::unicode::append_utf8;

void append_scalar(std::string& out, int cp) {
  const bool scalar = cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  append_utf8(out, scalar ? static_cast<char32_t>(cp) : U'\uFFFD');
}

// Collects one atom per glyph report. Lives for one page.
struct Collector {
  float page_height = 0;
  std::vector<TextAtom> atoms;
  bool out_of_memory = false;
  // The text size last computed and the c and d of M it was computed from.
  bool size_known = false;
  float size_c = 0, size_d = 0, last_size = 1;

  // A glyph as MuPDF reports it: its first item, then continuation items carrying the rest of a
  // one-glyph-to-many-characters mapping.
  void add(fz_matrix m, double advance, const std::string& text) {
    if (text.empty()) return;
    const double xs[4] = {0, advance, advance, 0};
    const double ys[4] = {0, 0, 1000, 1000};
    const auto corner_x = [&](int i) { return xs[i] * m.a + ys[i] * m.c + m.e; };
    const auto corner_y = [&](int i) { return xs[i] * m.b + ys[i] * m.d + m.f; };
    double min_x, max_x, min_y, max_y;
    if (std::isfinite(advance) && std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) &&
        std::isfinite(m.d) && std::isfinite(m.e) && std::isfinite(m.f)) {
      // Finite numbers from floats give no NaN in double; upright text (b and c zero, as nearly
      // all text is) has two distinct x and two distinct y among the corners.
      const bool upright = m.b == 0 && m.c == 0;
      const double x0 = corner_x(0), x1 = corner_x(1), x2 = upright ? x1 : corner_x(2), x3 = upright ? x0 : corner_x(3);
      const double y0 = corner_y(0), y2 = corner_y(2), y1 = upright ? y0 : corner_y(1), y3 = upright ? y2 : corner_y(3);
      min_x = std::min({x0, x1, x2, x3});
      max_x = std::max({x0, x1, x2, x3});
      min_y = std::min({y0, y1, y2, y3});
      max_y = std::max({y0, y1, y2, y3});
    } else {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      min_x = max_x = min_y = max_y = nan;
      const auto lower = [](double& cur, double v) {
        if (!std::isnan(v) && (std::isnan(cur) || v < cur)) cur = v;
      };
      const auto upper = [](double& cur, double v) {
        if (!std::isnan(v) && (std::isnan(cur) || v > cur)) cur = v;
      };
      for (int i = 0; i < 4; ++i) {
        lower(min_x, corner_x(i));
        upper(max_x, corner_x(i));
        lower(min_y, corner_y(i));
        upper(max_y, corner_y(i));
      }
    }
    TextAtom& atom = atoms.emplace_back();
    atom.text = text;
    atom.left = static_cast<float>(min_x);
    atom.top = page_height - static_cast<float>(max_y);
    atom.width = static_cast<float>(std::fabs(max_x - min_x));
    atom.height = static_cast<float>(std::fabs(max_y - min_y));
    // The effective text size: the length of the cell's left edge, (0, 0) to (0, 1000) under M,
    // which is one text-size unit in page space. The glyphs of a run share M's c and d, so the
    // size of the last glyph is taken again while they are the same numbers.
    if (!size_known || std::memcmp(&m.c, &size_c, sizeof m.c) != 0 || std::memcmp(&m.d, &size_d, sizeof m.d) != 0) {
      const double size = std::hypot(1000.0 * m.c, 1000.0 * m.d);
      float font_size = static_cast<float>(size);
      if (font_size < 1.0f) font_size = 1.0f;
      size_known = true;
      size_c = m.c;
      size_d = m.d;
      last_size = font_size;
    }
    atom.font_size = last_size;
  }

  // Marked content open on the page (BMC and BDC up to their EMC): whether it carries the text
  // its glyphs stand for (/ActualText), which then replaces theirs, and the first of its atoms.
  struct Marked {
    bool actual = false;
    std::string text;
    size_t first_atom = 0;
  };
  std::vector<Marked> marked;
  bool in_actual_text() const {
    return std::any_of(marked.begin(), marked.end(), [](const Marked& m) { return m.actual; });
  }
  void open_marked(std::optional<std::string> actual_text) {
    Marked m;
    if (actual_text && !in_actual_text()) {
      m.actual = true;
      m.text = std::move(*actual_text);
      m.first_atom = atoms.size();
    }
    marked.push_back(std::move(m));
  }
  // The glyphs drawn inside an /ActualText span read as its text: one character each when there
  // are as many glyphs as characters, else the whole text as one atom over all of their boxes.
  // A span that draws nothing gives nothing (it has no place on the page).
  void close_marked() {
    if (marked.empty()) return;
    Marked m = std::move(marked.back());
    marked.pop_back();
    if (!m.actual || m.first_atom >= atoms.size()) return;
    std::vector<std::string> characters;
    for (size_t i = 0; i < m.text.size();) {
      size_t n = 1;
      while (i + n < m.text.size() && (static_cast<unsigned char>(m.text[i + n]) & 0xC0) == 0x80) ++n;
      characters.push_back(m.text.substr(i, n));
      i += n;
    }
    const size_t count = atoms.size() - m.first_atom;
    if (characters.size() == count) {
      for (size_t i = 0; i < count; ++i) atoms[m.first_atom + i].text = std::move(characters[i]);
      return;
    }
    TextAtom merged = atoms[m.first_atom];
    float right = merged.left + merged.width, bottom = merged.top + merged.height;
    for (size_t i = m.first_atom + 1; i < atoms.size(); ++i) {
      const TextAtom& a = atoms[i];
      merged.left = std::min(merged.left, a.left);
      merged.top = std::min(merged.top, a.top);
      right = std::max(right, a.left + a.width);
      bottom = std::max(bottom, a.top + a.height);
    }
    merged.width = right - merged.left;
    merged.height = bottom - merged.top;
    merged.text = std::move(m.text);
    atoms.resize(m.first_atom);
    atoms.push_back(std::move(merged));
  }

  // The advance of `gid` in thousandths of the text size, as glyph_advance gives it, remembered
  // per font (which is kept while it is remembered) and writing mode.
  double advance(fz_context* ctx, fz_font* font, int gid, int wmode);

  ~Collector() {
    for (auto& f : advances) fz_drop_font(context, f.font);
  }
  struct FontAdvances {
    fz_font* font;
    int wmode;
    std::vector<double> by_gid;  // NaN: not looked up yet
  };
  fz_context* context = nullptr;
  std::vector<FontAdvances> advances;
  FontAdvances* last_font = nullptr;
};

struct AtomDevice {
  fz_device super;
  Collector* collector;
};

// The advance of a glyph in thousandths of the text size; 500 for Type 3 fonts.
double glyph_advance(fz_context* ctx, fz_font* font, int gid, int wmode) {
  if (fz_font_t3_procs(ctx, font)) return 500.0;
  float adv = 0.5f;
  fz_try(ctx) { adv = fz_advance_glyph(ctx, font, gid, wmode); }
  fz_catch(ctx) { adv = 0.5f; }
  return static_cast<double>(adv) * 1000.0;
}

double Collector::advance(fz_context* ctx, fz_font* font, int gid, int wmode) {
  constexpr int kMaxRemembered = 1 << 16;
  if (gid >= kMaxRemembered) return glyph_advance(ctx, font, gid, wmode);
  FontAdvances* f = last_font;
  if (!f || f->font != font || f->wmode != wmode) {
    f = nullptr;
    for (auto& known : advances) {
      if (known.font == font && known.wmode == wmode) f = &known;
    }
    if (!f) {
      context = ctx;
      advances.push_back({fz_keep_font(ctx, font), wmode, {}});
      f = &advances.back();
    }
    last_font = f;
  }
  if (static_cast<size_t>(gid) >= f->by_gid.size()) {
    f->by_gid.resize(static_cast<size_t>(gid) + 1, std::numeric_limits<double>::quiet_NaN());
  }
  double& known = f->by_gid[static_cast<size_t>(gid)];
  if (std::isnan(known)) known = glyph_advance(ctx, font, gid, wmode);
  return known;
}

void collect(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  Collector* c = reinterpret_cast<AtomDevice*>(dev)->collector;
  if (c->out_of_memory) return;
  try {
    for (const fz_text_span* span = text->head; span; span = span->next) {
      bool open = false;
      fz_matrix m{};
      double advance = 0;
      std::string glyph_text;
      // Glyph units (thousandths of the text size) to text space, then to page space: the
      // product of the scale, the span's matrix moved to the glyph and the page's matrix. Its
      // first four numbers are the same for every glyph of the span; its last two are the
      // glyph's position through the page's matrix, worked out as the product does.
      fz_matrix unmoved = span->trm;
      unmoved.e = unmoved.f = 0;
      const fz_matrix scaled = fz_concat(fz_scale(0.001f, 0.001f), unmoved);
      const fz_matrix linear = fz_concat(scaled, ctm);
      // The scale's own translation (none) through the span's matrix: what the glyph's position
      // is added to.
      const float scale_e = 0.0f * span->trm.a + 0.0f * span->trm.c;
      const float scale_f = 0.0f * span->trm.b + 0.0f * span->trm.d;
      for (int i = 0; i < span->len; ++i) {
        const fz_text_item& item = span->items[i];
        if (item.gid < 0) {
          if (open && item.ucs >= 0) append_scalar(glyph_text, item.ucs);
          continue;
        }
        if (open) c->add(m, advance, glyph_text);
        open = true;
        glyph_text.clear();
        if (item.ucs >= 0) append_scalar(glyph_text, item.ucs);
        advance = c->advance(ctx, span->font, item.gid, span->wmode);
        const float e = scale_e + item.x, f = scale_f + item.y;
        m = linear;
        m.e = e * ctm.a + f * ctm.c + ctm.e;
        m.f = e * ctm.b + f * ctm.d + ctm.f;
      }
      if (open) c->add(m, advance, glyph_text);
    }
  } catch (...) {
    c->out_of_memory = true;
  }
}

void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*, const float*,
               float, fz_color_params) {
  collect(ctx, dev, text, ctm);
}
void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  collect(ctx, dev, text, ctm);
}
void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  collect(ctx, dev, text, ctm);
}
void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                      fz_rect) {
  collect(ctx, dev, text, ctm);
}
void ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) { collect(ctx, dev, text, ctm); }

// The content interpreter's marked-content operators, watched for /ActualText. MuPDF's interpreter
// keeps the glyphs of a text object until something flushes them to the device; saving and
// restoring the graphics state does, so the glyphs drawn before a span and inside it reach the
// collector before its start and its end are noted.
struct MarkedContentHooks {
  Collector* collector = nullptr;
  void (*bdc)(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*) = nullptr;
  void (*bmc)(fz_context*, pdf_processor*, const char*) = nullptr;
  void (*emc)(fz_context*, pdf_processor*) = nullptr;
  void (*save)(fz_context*, pdf_processor*) = nullptr;
  void (*restore)(fz_context*, pdf_processor*) = nullptr;
  void flush(fz_context* ctx, pdf_processor* proc) const {
    save(ctx, proc);
    restore(ctx, proc);
  }
};
thread_local MarkedContentHooks* hooks = nullptr;

std::optional<std::string> actual_text(fz_context* ctx, pdf_obj* properties) {
  pdf_obj* text = pdf_dict_get(ctx, properties, PDF_NAME(ActualText));
  if (!pdf_is_string(ctx, text)) return std::nullopt;
  return decode_pdf_text_string(std::string_view(pdf_to_str_buf(ctx, text), pdf_to_str_len(ctx, text)));
}

void hooked_bdc(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw, pdf_obj* cooked) {
  MarkedContentHooks& h = *hooks;
  std::optional<std::string> text = actual_text(ctx, cooked);
  if (text && !h.collector->in_actual_text()) h.flush(ctx, proc);
  h.bdc(ctx, proc, tag, raw, cooked);
  if (h.collector->out_of_memory) return;
  try {
    h.collector->open_marked(std::move(text));
  } catch (...) {
    h.collector->out_of_memory = true;
  }
}
void hooked_bmc(fz_context* ctx, pdf_processor* proc, const char* tag) {
  hooks->bmc(ctx, proc, tag);
  if (hooks->collector->out_of_memory) return;
  try {
    hooks->collector->open_marked(std::nullopt);
  } catch (...) {
    hooks->collector->out_of_memory = true;
  }
}
void hooked_emc(fz_context* ctx, pdf_processor* proc) {
  MarkedContentHooks& h = *hooks;
  Collector& c = *h.collector;
  if (!c.marked.empty() && c.marked.back().actual) h.flush(ctx, proc);
  if (!c.out_of_memory) {
    try {
      c.close_marked();
    } catch (...) {
      c.out_of_memory = true;
    }
  }
  h.emc(ctx, proc);
}

// Runs the page's content (and its annotations' appearances) into the collector in PDF user space.
// Damaged content simply yields fewer atoms.
void interpret_page(fz_context* ctx, fz_page* page, Collector& collector) {
  fz_device* dev = nullptr;
  pdf_processor* proc = nullptr;
  MarkedContentHooks page_hooks;
  fz_var(dev);
  fz_var(proc);
  collector.marked.clear();
  fz_try(ctx) {
    pdf_page* pdf = reinterpret_cast<pdf_page*>(page);
    fz_rect bounds = fz_bound_page(ctx, page);
    collector.page_height = bounds.y1 - bounds.y0;
    fz_rect mediabox;
    fz_matrix page_ctm;
    pdf_page_transform(ctx, pdf, &mediabox, &page_ctm);
    AtomDevice* d = fz_new_derived_device(ctx, AtomDevice);
    d->collector = &collector;
    d->super.fill_text = fill_text;
    d->super.stroke_text = stroke_text;
    d->super.clip_text = clip_text;
    d->super.clip_stroke_text = clip_stroke_text;
    d->super.ignore_text = ignore_text;
    dev = &d->super;
    // The content stream through the interpreter with its marked-content operators watched (in
    // user space, as the page's own transform is not applied), then the annotations.
    proc = pdf_new_run_processor(ctx, dev, fz_identity, "View", nullptr, nullptr, nullptr);
    page_hooks = {&collector, proc->op_BDC, proc->op_BMC, proc->op_EMC, proc->op_q, proc->op_Q};
    if (page_hooks.bdc && page_hooks.bmc && page_hooks.emc && page_hooks.save && page_hooks.restore) {
      hooks = &page_hooks;
      proc->op_BDC = hooked_bdc;
      proc->op_BMC = hooked_bmc;
      proc->op_EMC = hooked_emc;
    }
    pdf_process_contents(ctx, proc, pdf->doc, pdf_page_resources(ctx, pdf), pdf_page_contents(ctx, pdf), nullptr);
    pdf_close_processor(ctx, proc);
    pdf_run_page_annots(ctx, pdf, dev, fz_invert_matrix(page_ctm), nullptr);
    pdf_run_page_widgets(ctx, pdf, dev, fz_invert_matrix(page_ctm), nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    hooks = nullptr;
    if (proc) pdf_drop_processor(ctx, proc);
    fz_drop_device(ctx, dev);
  }
  fz_catch(ctx) {}
  // A span still open at the end of the content keeps its glyphs' own texts.
  collector.marked.clear();
}

bool before(const TextAtom& a, const TextAtom& b) {
  if (a.top < b.top) return true;
  if (b.top < a.top) return false;
  return a.left < b.left;
}

// The raw bytes of the information dictionary's Title, or nothing without one.
bool read_title(fz_context* ctx, pdf_document* doc, std::string& out) {
  bool present = false;
  const char* bytes = nullptr;
  size_t len = 0;
  fz_var(present);
  fz_var(bytes);
  fz_var(len);
  fz_try(ctx) {
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    pdf_obj* title = pdf_dict_get(ctx, info, PDF_NAME(Title));
    if (title && !pdf_is_null(ctx, title)) {
      present = true;
      if (pdf_is_string(ctx, title)) {
        bytes = pdf_to_str_buf(ctx, title);
        len = pdf_to_str_len(ctx, title);
      } else if (pdf_is_name(ctx, title)) {
        bytes = pdf_to_name(ctx, title);
        len = std::char_traits<char>::length(bytes);
      }
    }
  }
  fz_catch(ctx) { return false; }
  if (bytes) out.assign(bytes, len);
  return present;
}

bool mentions_encryption(const std::string& message) {
  std::string lower = message;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("crypt") != std::string::npos;
}

}  // namespace

std::string PdfConvertError::message() const {
  if (kind == Kind::Io) return io.message();
  return "failed to load PDF: " + text;
}

std::string decode_pdf_text_string(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    const auto unit = [&](size_t i) {
      return static_cast<char32_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
    };
    size_t i = 2;
    while (i + 1 < bytes.size()) {
      const char32_t u = unit(i);
      i += 2;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < bytes.size()) {
          const char32_t low = unit(i);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 2;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            continue;
          }
        }
        append_utf8(out, U'\uFFFD');
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, U'\uFFFD');
      } else {
        append_utf8(out, u);
      }
    }
    if (i < bytes.size()) append_utf8(out, U'\uFFFD');
    return out;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return qel::unicode::to_valid_utf8(bytes.substr(3));
  for (unsigned char b : bytes) {
    const char32_t cp = fz_unicode_from_pdf_doc_encoding[b];
    append_utf8(out, (cp == 0 && b != 0) ? U'\uFFFD' : cp);
  }
  return out;
}

PdfResult<std::optional<std::string>> visit_pdf_pages(std::string_view bytes,
                                                     const std::function<void(PdfPageText&)>& visit) {
  MupdfContext context;
  if (!context) return qel::Err(PdfConvertError::invalid());
  fz_context* ctx = context.get();
  OpenedPdf pdf;
  if (!pdf.open(ctx, bytes)) {
    return qel::Err(mentions_encryption(pdf.error()) ? PdfConvertError::encrypted() : PdfConvertError::invalid());
  }
  if (pdf_needs_password(ctx, pdf.doc())) return qel::Err(PdfConvertError::encrypted());

  // The collection buffer, the sort order and the sorted page are reused from page to page.
  Collector collector;
  std::vector<uint32_t> order;
  PdfPageText sorted;
  const int count = pdf.page_count();
  for (int i = 0; i < count; ++i) {
    collector.atoms.clear();
    collector.out_of_memory = false;
    LoadedPage page(ctx, pdf.doc(), i);
    if (page.get()) interpret_page(ctx, page.get(), collector);
    // Atoms mostly come in reading order already: they are then taken as they are. (A NaN
    // position is no order at all: such a page is always sorted.)
    const auto& atoms = collector.atoms;
    bool in_order = true;
    for (size_t k = 0; k < atoms.size() && in_order; ++k)
      in_order = !std::isnan(atoms[k].top) && !std::isnan(atoms[k].left) && (k == 0 || !before(atoms[k], atoms[k - 1]));
    if (in_order) {
      std::swap(sorted.atoms, collector.atoms);
    } else {
      order.resize(atoms.size());
      for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return before(collector.atoms[a], collector.atoms[b]); });
      sorted.atoms.clear();
      for (uint32_t k : order) sorted.atoms.push_back(std::move(collector.atoms[k]));
    }
    visit(sorted);
  }
  std::optional<std::string> title;
  std::string raw_title;
  if (read_title(ctx, pdf.doc(), raw_title)) {
    const std::string decoded = decode_pdf_text_string(raw_title);
    title = std::string(qel::unicode::trim(decoded));
  }
  return title;
}

PdfResult<PdfDocument> load_pdf_document(std::string_view bytes) {
  PdfDocument out;
  auto title = visit_pdf_pages(bytes, [&](PdfPageText& page) { out.pages.push_back(PdfPageText{page.atoms}); });
  if (!title.ok()) return qel::Err(std::move(title).error());
  out.title = std::move(title).value();
  return out;
}

}  // namespace pagelet_md
