/*
 * Paints laid-out pages with Cairo into ARGB pixmaps and encodes them as PNG. A page's size in
 * points and the dpi give the pixel size, create_pixmap checks it and makes the surface, and
 * paint_into clears that to white and draws the items in list order, so later ones cover earlier
 * ones. Cairo is reached through a table of functions loaded on first use; create_pixmap refuses
 * to work unless the table is complete, and the painting code relies on that check. PagePainter
 * runs the same steps as the single-page functions but keeps its pixmap, parsed fonts and RGBA
 * buffer from page to page.
 */
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"

#include <cairo.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/freetype.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/image.h"
#include "common/shared_library.h"
#include FT_OUTLINE_H

namespace {

// Cairo, opened when the first pixmap is made (dlopen) rather than linked: a program that never
// paints a page does not map it nor the X11, XCB and pixman libraries it brings at every start.
struct CairoLibrary {
  // Each pointer must stay null until bound below; a function added here needs its own bind line
  // in cairo().
  decltype(&::cairo_close_path) close_path = nullptr;
  decltype(&::cairo_create) create = nullptr;
  decltype(&::cairo_curve_to) curve_to = nullptr;
  decltype(&::cairo_destroy) destroy = nullptr;
  decltype(&::cairo_fill) fill = nullptr;
  decltype(&::cairo_identity_matrix) identity_matrix = nullptr;
  decltype(&::cairo_image_surface_create) image_surface_create = nullptr;
  decltype(&::cairo_image_surface_create_for_data) image_surface_create_for_data = nullptr;
  decltype(&::cairo_image_surface_get_data) image_surface_get_data = nullptr;
  decltype(&::cairo_image_surface_get_stride) image_surface_get_stride = nullptr;
  decltype(&::cairo_line_to) line_to = nullptr;
  decltype(&::cairo_move_to) move_to = nullptr;
  decltype(&::cairo_new_path) new_path = nullptr;
  decltype(&::cairo_paint) paint = nullptr;
  decltype(&::cairo_pattern_create_for_surface) pattern_create_for_surface = nullptr;
  decltype(&::cairo_pattern_destroy) pattern_destroy = nullptr;
  decltype(&::cairo_pattern_set_extend) pattern_set_extend = nullptr;
  decltype(&::cairo_pattern_set_filter) pattern_set_filter = nullptr;
  decltype(&::cairo_rectangle) rectangle = nullptr;
  decltype(&::cairo_scale) scale = nullptr;
  decltype(&::cairo_set_antialias) set_antialias = nullptr;
  decltype(&::cairo_set_dash) set_dash = nullptr;
  decltype(&::cairo_set_fill_rule) set_fill_rule = nullptr;
  decltype(&::cairo_set_line_cap) set_line_cap = nullptr;
  decltype(&::cairo_set_line_join) set_line_join = nullptr;
  decltype(&::cairo_set_line_width) set_line_width = nullptr;
  decltype(&::cairo_set_miter_limit) set_miter_limit = nullptr;
  decltype(&::cairo_set_operator) set_operator = nullptr;
  decltype(&::cairo_set_source) set_source = nullptr;
  decltype(&::cairo_set_source_rgb) set_source_rgb = nullptr;
  decltype(&::cairo_set_source_rgba) set_source_rgba = nullptr;
  decltype(&::cairo_status) status = nullptr;
  decltype(&::cairo_stroke) stroke = nullptr;
  decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&::cairo_surface_finish) surface_finish = nullptr;
  decltype(&::cairo_surface_flush) surface_flush = nullptr;
  decltype(&::cairo_surface_status) surface_status = nullptr;
  decltype(&::cairo_translate) translate = nullptr;
  bool whole = false;  // every function found
};

// Loaded once, on the first call, and kept for the life of the program. Callers other than
// create_pixmap use the pointers unchecked, so they must hold a pixmap or context that was made
// after the check of `whole`.
const CairoLibrary& cairo() {
  static const CairoLibrary library = [] {
    CairoLibrary lib;
    qel::SharedLibrary so("libcairo.so.2", "Cairo");
    so.bind(lib.close_path, "cairo_close_path");
    so.bind(lib.create, "cairo_create");
    so.bind(lib.curve_to, "cairo_curve_to");
    so.bind(lib.destroy, "cairo_destroy");
    so.bind(lib.fill, "cairo_fill");
    so.bind(lib.identity_matrix, "cairo_identity_matrix");
    so.bind(lib.image_surface_create, "cairo_image_surface_create");
    so.bind(lib.image_surface_create_for_data, "cairo_image_surface_create_for_data");
    so.bind(lib.image_surface_get_data, "cairo_image_surface_get_data");
    so.bind(lib.image_surface_get_stride, "cairo_image_surface_get_stride");
    so.bind(lib.line_to, "cairo_line_to");
    so.bind(lib.move_to, "cairo_move_to");
    so.bind(lib.new_path, "cairo_new_path");
    so.bind(lib.paint, "cairo_paint");
    so.bind(lib.pattern_create_for_surface, "cairo_pattern_create_for_surface");
    so.bind(lib.pattern_destroy, "cairo_pattern_destroy");
    so.bind(lib.pattern_set_extend, "cairo_pattern_set_extend");
    so.bind(lib.pattern_set_filter, "cairo_pattern_set_filter");
    so.bind(lib.rectangle, "cairo_rectangle");
    so.bind(lib.scale, "cairo_scale");
    so.bind(lib.set_antialias, "cairo_set_antialias");
    so.bind(lib.set_dash, "cairo_set_dash");
    so.bind(lib.set_fill_rule, "cairo_set_fill_rule");
    so.bind(lib.set_line_cap, "cairo_set_line_cap");
    so.bind(lib.set_line_join, "cairo_set_line_join");
    so.bind(lib.set_line_width, "cairo_set_line_width");
    so.bind(lib.set_miter_limit, "cairo_set_miter_limit");
    so.bind(lib.set_operator, "cairo_set_operator");
    so.bind(lib.set_source, "cairo_set_source");
    so.bind(lib.set_source_rgb, "cairo_set_source_rgb");
    so.bind(lib.set_source_rgba, "cairo_set_source_rgba");
    so.bind(lib.status, "cairo_status");
    so.bind(lib.stroke, "cairo_stroke");
    so.bind(lib.surface_destroy, "cairo_surface_destroy");
    so.bind(lib.surface_finish, "cairo_surface_finish");
    so.bind(lib.surface_flush, "cairo_surface_flush");
    so.bind(lib.surface_status, "cairo_surface_status");
    so.bind(lib.translate, "cairo_translate");
    lib.whole = so.whole();
    return lib;
  }();
  return library;
}

// Deflate of stb_image_write replaced by zlib's, which is several times faster at the same size.
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int /*quality*/) {
  // The upper bound on the compressed size, so compress2 cannot run out of room. The call then
  // overwrites it with the real length.
  uLongf size = compressBound(static_cast<uLong>(data_len));
  // Taken from malloc because stb_image_write releases this buffer itself, by default with free.
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(data_len), 6) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}

}  // namespace

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
// Has to stand before the include, since the header picks its compressor while its implementation
// is compiled.
#define STBIW_ZLIB_COMPRESS zlib_compress
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace wordlet_pdf::raster {

namespace output = wordlet_layout::output;
namespace freetype = wordlet_layout::freetype;

// ---- pixmap --------------------------------------------------------------------------------

Pixmap::Pixmap(_cairo_surface* surface, uint32_t width, uint32_t height)
    : surface_(surface), width_(width), height_(height) {}
// The source is left with a null surface, which its destructor skips, so the surface is released
// once.
Pixmap::Pixmap(Pixmap&& o) noexcept
    : surface_(std::exchange(o.surface_, nullptr)), width_(o.width_), height_(o.height_) {}
Pixmap& Pixmap::operator=(Pixmap&& o) noexcept {
  // Without this test, assigning a pixmap to itself would destroy the surface it is about to keep.
  if (this != &o) {
    if (surface_ != nullptr) cairo().surface_destroy(surface_);
    surface_ = std::exchange(o.surface_, nullptr);
    width_ = o.width_;
    height_ = o.height_;
  }
  return *this;
}
Pixmap::~Pixmap() {
  if (surface_ != nullptr) cairo().surface_destroy(surface_);
}

// Returns red, green, blue and alpha as stored, that is with colours still multiplied by alpha,
// unlike to_rgba. The coordinates are not checked, so they must lie inside the pixmap.
std::array<uint8_t, 4> Pixmap::pixel(uint32_t x, uint32_t y) const {
  // Cairo may hold back drawing; the flush must come before the pixel memory is read directly.
  cairo().surface_flush(surface_);
  const unsigned char* data = cairo().image_surface_get_data(surface_);
  const int stride = cairo().image_surface_get_stride(surface_);
  uint32_t v = 0;
  std::memcpy(&v, data + size_t(y) * size_t(stride) + size_t(x) * 4, 4);
  return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24)};
}

namespace {

// Straight RGBA of a surface's premultiplied pixels into `out` (resized to fit).
void surface_to_rgba(_cairo_surface* surface, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  // Pending drawing has to reach the pixel memory before it is read.
  cairo().surface_flush(surface);
  const unsigned char* data = cairo().image_surface_get_data(surface);
  const int stride = cairo().image_surface_get_stride(surface);
  out.resize(size_t(width) * height * 4);
  uint8_t* dst = out.data();
  for (uint32_t y = 0; y < height; ++y) {
    // Rows are found through the stride, which Cairo chooses and which may exceed four bytes per
    // pixel.
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    for (uint32_t x = 0; x < width; ++x, dst += 4) {
      const uint32_t v = row[x];
      const uint32_t a = v >> 24;
      uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      // Divides alpha out again, rounding to nearest: a stored red of 64 at alpha 128 gives (16320
      // + 64) / 128 = 128. Opaque pixels need no change, and alpha 0 would divide by zero. The cap
      // at 255 covers a stored colour larger than its alpha.
      if (a != 255 && a != 0) {
        r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
      }
      dst[0] = uint8_t(r);
      dst[1] = uint8_t(g);
      dst[2] = uint8_t(b);
      dst[3] = uint8_t(a);
    }
  }
}

}  // namespace

std::vector<uint8_t> Pixmap::to_rgba() const {
  std::vector<uint8_t> out;
  surface_to_rgba(surface_, width_, height_, out);
  return out;
}

// Refuses empty and oversized pages before Cairo is touched, so such a call does not even load the
// library. The area is multiplied in 64 bits, where two 32-bit sides cannot overflow.
std::optional<Pixmap> create_pixmap(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxPageSide || height > kMaxPageSide ||
      uint64_t(width) * height > kMaxPagePixels) {
    return std::nullopt;
  }
  if (!cairo().whole) return std::nullopt;
  cairo_surface_t* s = cairo().image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  // Cairo reports failure through an error surface rather than a null pointer, so the status has
  // to be asked, and the surface is released in that case too.
  if (cairo().surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo().surface_destroy(s);
    return std::nullopt;
  }
  return Pixmap(s, width, height);
}

namespace {

// The least whole n with n × unit ≥ length × dpi, the product taken exactly: it is split into its
// rounded value and the rounding error (length × dpi = hi + lo exactly), and the first guess from
// hi is moved until it fits, each test made without rounding.
double exact_ceil_of_product(double length, double dpi, double unit) {
  const double hi = length * dpi;
  // Infinity and NaN go back as they are, since the loops below could not settle on them;
  // page_pixel_size turns them into a usable integer.
  if (!std::isfinite(hi)) return hi;
  // The fused multiply-add rounds once, at the end, and so yields exactly what the product above
  // lost.
  const double lo = std::fma(length, dpi, -hi);
  // For 468 pt at 150 dpi the caller passes 9360 twips and unit 1440: hi is 1404000, lo is 0 and
  // the guess is 975. 974 falls short by 1440 and 975 fits with nothing over, so 975 is returned.
  double n = std::ceil(hi / unit);
  // From 2^40 on the guess is returned without adjustment, as steps of 1 and exact products are no
  // longer assured there. The negated comparison also catches NaN.
  if (!(std::abs(n) < 0x1p40)) return n;
  // n × unit and n × unit − hi are exact for the sizes a page can have (n lies next to hi / unit).
  const auto covers = [&](double k) { return k * unit - hi >= lo; };
  while (covers(n - 1)) n -= 1;
  while (!covers(n)) n += 1;
  return n;
}

// ceil(points × dpi / 72), exactly. Page sizes are whole twips (points = twips / 20), which a
// double holds only rounded (345.6 pt is 6912 twips): a size that is the double nearest a whole
// number of twips is taken as that number. So 468 pt at 150 dpi is 975 pixels, where the rounded
// scale 150 / 72 gives 975.0000000000001 and so 976.
double exact_pixel_ceil(double points, double dpi) {
  const double twips = std::nearbyint(points * 20.0);
  // Dividing back by 20 shows whether the value really was the double nearest to that twip count.
  // The unit becomes 1440 because 72 points of 20 twips each make an inch.
  if (std::abs(twips) < 0x1p40 && twips / 20.0 == points) return exact_ceil_of_product(twips, dpi, 1440.0);
  return exact_ceil_of_product(points, dpi, 72.0);
}

}  // namespace

// NaN and negative sizes become 0, which create_pixmap refuses. The clamp at the top is needed
// because converting a double outside the range of uint32_t is undefined.
std::pair<uint32_t, uint32_t> page_pixel_size(const Page& page, double dpi) {
  auto side = [](double v) -> uint32_t {
    if (std::isnan(v)) return 0;
    return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
  };
  return {side(exact_pixel_ceil(page.width, dpi)), side(exact_pixel_ceil(page.height, dpi))};
}

// ---- painting ------------------------------------------------------------------------------

namespace {

// Cuts off the fraction instead of rounding, so 0.5 becomes 127. NaN has to be caught first, as
// clamp would let it through to the cast.
uint8_t channel(double c) {
  if (std::isnan(c)) return 0;
  return static_cast<uint8_t>(std::clamp(c * 255.0, 0.0, 255.0));
}

void set_color(cairo_t* cr, const output::Color& c) {
  // Dividing the bytes by 255 again gives Cairo a colour that stands for a whole 8-bit value: 0.5
  // goes in as 127 / 255.
  cairo().set_source_rgba(cr, channel(c.r) / 255.0, channel(c.g) / 255.0, channel(c.b) / 255.0, channel(c.a) / 255.0);
}

// The paint functions test their geometry with this first, because a NaN or infinite number would
// put the Cairo context into an error state or draw nonsense.
bool finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Receives a glyph outline in font units and appends it to the current Cairo path, whose
// transform maps font units to pixels. Quadratic segments are raised to cubic ones exactly.
struct GlyphPathSink {
  cairo_t* cr;
  double x = 0, y = 0;  // current point
  // True while a contour has been begun but not closed.
  bool open = false;

  // FreeType announces each new contour by a move and sends no closing call, so the previous
  // contour is closed here and the last one by close(). All four callbacks return 0, as another
  // value would stop the decomposition.
  static int move_to(const FT_Vector* to, void* user) {
    auto* s = static_cast<GlyphPathSink*>(user);
    if (s->open) cairo().close_path(s->cr);
    s->x = double(to->x);
    s->y = double(to->y);
    cairo().move_to(s->cr, s->x, s->y);
    s->open = true;
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* s = static_cast<GlyphPathSink*>(user);
    s->x = double(to->x);
    s->y = double(to->y);
    cairo().line_to(s->cr, s->x, s->y);
    return 0;
  }
  // Both cubic control points lie two thirds of the way from an end point to the quadratic one:
  // from 0 to 60 with control 30 they are 20 and 40. This needs the starting point, which is why
  // each callback records where it ended, and here only after the old value has been used.
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* s = static_cast<GlyphPathSink*>(user);
    const double cx = double(control->x), cy = double(control->y);
    const double tx = double(to->x), ty = double(to->y);
    cairo().curve_to(s->cr, s->x + 2.0 / 3.0 * (cx - s->x), s->y + 2.0 / 3.0 * (cy - s->y),
                   tx + 2.0 / 3.0 * (cx - tx), ty + 2.0 / 3.0 * (cy - ty), tx, ty);
    s->x = tx;
    s->y = ty;
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* s = static_cast<GlyphPathSink*>(user);
    s->x = double(to->x);
    s->y = double(to->y);
    cairo().curve_to(s->cr, double(c1->x), double(c1->y), double(c2->x), double(c2->y), s->x, s->y);
    return 0;
  }
  // To be called once after the decomposition. An outline that began no contour leaves the path
  // untouched.
  void close() {
    if (open) cairo().close_path(cr);
    open = false;
  }
};

// The two zeros are shift and delta: coordinates arrive as the font units they are.
constexpr FT_Outline_Funcs kOutlineFuncs = {&GlyphPathSink::move_to, &GlyphPathSink::line_to,
                                            &GlyphPathSink::conic_to, &GlyphPathSink::cubic_to, 0, 0};

}  // namespace

// The faces of one output's fonts, each parsed on first use and kept (a font that does not parse
// is remembered as such).
struct PagePainter::Faces {
  // Declared before the faces so that it is destroyed after them; a face must not outlive its
  // FreeType library.
  freetype::Library lib = freetype::make_library();
  // Keyed by the address of the font, so the font list must neither move nor be reallocated while
  // this cache is in use.
  std::unordered_map<const OutputFont*, freetype::Face> faces;

  // Gives null for a font that does not open. The empty face is stored as well, so later texts in
  // that font do not parse it again. The font's data pointer must be set, which paint_text checks
  // beforehand.
  FT_Face face(const OutputFont& font) {
    auto found = faces.find(&font);
    if (found != faces.end()) return found->second.get();
    freetype::Face parsed;
    if (auto opened = freetype::open_face(lib.get(), *font.data, font.face_index); opened.ok()) {
      parsed = std::move(opened).value();
    }
    return faces.emplace(&font, std::move(parsed)).first->second.get();
  }
};

namespace {

void paint_text(cairo_t* cr, PagePainter::Faces& faces, const output::Text& t, const std::vector<OutputFont>& fonts,
                double m) {
  const OutputFont* font = output::find_font(fonts, t.font_id);
  if (font == nullptr || !font->data) return;
  FT_Face f = faces.face(*font);
  if (f == nullptr) return;
  // Fonts that are not scalable report 0 units per em, which would divide by zero below.
  if (f->units_per_EM == 0) return;
  // Points per font unit: 12 pt type in a font of 1000 units gives 0.012.
  const double s = t.font_size / double(f->units_per_EM);
  // A scale of 0 cannot be inverted, and Cairo would answer it with an error that stops the
  // context from drawing.
  if (!finite({s, t.x, t.y}) || s == 0) return;

  set_color(cr, t.color);
  cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo().set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo().new_path(cr);
  double pen_x = t.x;
  for (size_t i = 0; i < t.glyph_ids.size(); ++i) {
    // Unscaled loading keeps the outline in font units, so one transform does all the sizing. A
    // glyph that fails to load or has no contours, such as a space, draws nothing, but the pen
    // still moves on below.
    if (FT_Load_Glyph(f, t.glyph_ids[i], FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        f->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->glyph->outline.n_contours > 0 && std::isfinite(pen_x)) {
      // Font units to pixels: ((pen x + s × gx) × m, (y − s × gy) × m).
      cairo().identity_matrix(cr);
      // Cairo applies the transform added last to the points first, so the order of these calls
      // matters. The negative scale flips the font's upward y axis. With s = 0.012, m = 2 and the
      // pen at (100, 50), the font point (500, 700) lands at ((100 + 6) × 2, (50 − 8.4) × 2) =
      // (212, 83.2).
      cairo().scale(cr, m, m);
      cairo().translate(cr, pen_x, t.y);
      cairo().scale(cr, s, -s);
      GlyphPathSink sink{cr};
      FT_Outline_Decompose(&f->glyph->outline, &kOutlineFuncs, &sink);
      sink.close();
      // The path is already stored in device coordinates, so dropping the transform here does not
      // move it. The fill also clears the path, which leaves it empty for the next glyph.
      cairo().identity_matrix(cr);
      cairo().fill(cr);
    }
    // Advances are in points like the pen. When the list is shorter than the glyphs, the remaining
    // ones are drawn without moving the pen.
    if (i < t.advances.size()) pen_x += t.advances[i];
  }
  cairo().identity_matrix(cr);
  cairo().new_path(cr);
}

// All pen settings are made anew, so a line does not depend on what earlier items left in the
// context. Coordinates and width are in points, and the transform turns both into pixels.
void paint_line(cairo_t* cr, const output::Line& l, double m) {
  if (!finite({l.x1, l.y1, l.x2, l.y2, l.width}) || l.width < 0) return;
  cairo().identity_matrix(cr);
  cairo().scale(cr, m, m);
  set_color(cr, l.color);
  cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo().set_line_width(cr, static_cast<float>(l.width));
  cairo().set_miter_limit(cr, 4.0);
  cairo().set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo().set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  // No dash lengths means a solid line.
  cairo().set_dash(cr, nullptr, 0, 0);
  cairo().new_path(cr);
  cairo().move_to(cr, l.x1, l.y1);
  cairo().line_to(cr, l.x2, l.y2);
  cairo().stroke(cr);
}

void paint_rect(cairo_t* cr, const output::Rect& r, double m) {
  if (!finite({r.x, r.y, r.width, r.height}) || r.width < 0 || r.height < 0) return;
  cairo().identity_matrix(cr);
  cairo().scale(cr, m, m);
  set_color(cr, r.color);
  // Without antialiasing a pixel is either filled or left alone, so edges between whole pixels do
  // not turn into blended fringes. The default is put back after the fill.
  cairo().set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo().new_path(cr);
  cairo().rectangle(cr, static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                  static_cast<float>(r.height));
  cairo().fill(cr);
  cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
}

// Premultiplied native-endian ARGB words of a prepared picture, or none for a colour space or a
// sample count that does not fit.
std::optional<std::vector<uint32_t>> argb_pixels(const image::PreparedImage& img) {
  const size_t count = size_t(img.width) * img.height;
  std::vector<uint32_t> out;
  if (img.color_space == image::kDeviceRGB) {
    const size_t triples = img.samples.size() / 3;
    const bool masked = img.soft_mask.has_value();
    // Takes the smaller of the two counts, so samples or a mask that are too short fail the
    // comparison with the pixel count instead of being read past their end.
    const size_t n = masked ? std::min(triples, img.soft_mask->size()) : triples;
    if (n != count) return std::nullopt;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t a = masked ? (*img.soft_mask)[i] : 255;
      uint32_t r = img.samples[3 * i], g = img.samples[3 * i + 1], b = img.samples[3 * i + 2];
      // Cairo expects colours already multiplied by alpha. Adding 127 rounds to nearest: 100 at
      // alpha 51 is (5100 + 127) / 255 = 20.
      if (a != 255) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      out[i] = a << 24 | r << 16 | g << 8 | b;
    }
  } else if (img.color_space == image::kDeviceGray) {
    if (img.samples.size() != count) return std::nullopt;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t v = img.samples[i];
      out[i] = 0xFF000000u | v << 16 | v << 8 | v;
    }
  } else {
    return std::nullopt;
  }
  return out;
}

// Returns without drawing when the picture cannot be prepared or decoded, so one bad image does
// not stop the page.
void paint_image(cairo_t* cr, const output::Image& item, double m) {
  if (item.data.empty()) return;
  if (!finite({item.x, item.y, item.width, item.height}) || item.width == 0 || item.height == 0) return;
  auto prepared = image::prepare_image(item.data, item.content_type);
  if (!prepared) return;
  if (prepared->is_jpeg) {
    // The argument views the samples of the very object being assigned to; this works because the
    // decode has finished before its result replaces them.
    prepared = image::decode_jpeg(prepared->samples);
    if (!prepared) return;
  }
  if (prepared->width == 0 || prepared->height == 0) return;
  // Checked for the size that is actually painted. It also guarantees that width, height and row
  // length fit the int values used below.
  if (uint64_t(prepared->width) * prepared->height * 4 > image::kMaxRgbaBytes) return;
  auto pixels = argb_pixels(*prepared);
  if (!pixels) return;

  const int w = int(prepared->width), h = int(prepared->height);
  // The surface borrows the pixel vector and does not copy it, so `pixels` must stay alive and
  // unmoved until the surface is finished. Four bytes per pixel already meet the row alignment
  // Cairo asks for in this format.
  cairo_surface_t* src = cairo().image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels->data()),
                                                             CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo().surface_status(src) != CAIRO_STATUS_SUCCESS) {
    cairo().surface_destroy(src);
    return;
  }
  cairo_pattern_t* pattern = cairo().pattern_create_for_surface(src);
  cairo().pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  // Repeats the border pixels outwards; otherwise bilinear filtering would mix the edges with
  // transparent surroundings.
  cairo().pattern_set_extend(pattern, CAIRO_EXTEND_PAD);

  cairo().identity_matrix(cr);
  cairo().scale(cr, m, m);
  cairo().translate(cr, static_cast<float>(item.x), static_cast<float>(item.y));
  // Maps picture pixels to points: 200 pixels shown 100 pt wide give 0.5. The rectangle below can
  // then be stated in picture pixels.
  cairo().scale(cr, static_cast<float>(item.width / prepared->width), static_cast<float>(item.height / prepared->height));
  // Cairo ties a pattern to the transform in force at this call, so it has to follow the scaling
  // and translation above.
  cairo().set_source(cr, pattern);
  cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo().new_path(cr);
  cairo().rectangle(cr, 0, 0, w, h);
  cairo().fill(cr);
  cairo().identity_matrix(cr);
  // Replaces the picture as the source, so the context no longer holds a reference to the pattern
  // and through it to the surface.
  cairo().set_source_rgb(cr, 0, 0, 0);
  cairo().pattern_destroy(pattern);
  // Finishing cuts the surface off from the borrowed pixels, which are freed when this function
  // returns.
  cairo().surface_finish(src);
  cairo().surface_destroy(src);
}

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo().destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, CairoDeleter>;

// Paints `page` over the whole of `pixmap` (which has the page's pixel size at `m` pixels a point).
void paint_into(Pixmap& pixmap, const Page& page, const std::vector<OutputFont>& fonts, PagePainter::Faces& faces,
                double m) {
  Context cr(cairo().create(pixmap.surface()));
  // The SOURCE operator overwrites instead of blending, so nothing remains of the previous page in
  // a pixmap that PagePainter uses again. Drawing then switches to OVER, which blends the items.
  cairo().set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo().set_source_rgba(cr.get(), 1, 1, 1, 1);
  cairo().paint(cr.get());
  cairo().set_operator(cr.get(), CAIRO_OPERATOR_OVER);

  for (const auto& item : page.items) {
    if (const auto* t = std::get_if<output::Text>(&item)) {
      paint_text(cr.get(), faces, *t, fonts, m);
    } else if (const auto* l = std::get_if<output::Line>(&item)) {
      paint_line(cr.get(), *l, m);
    } else if (const auto* r = std::get_if<output::Rect>(&item)) {
      paint_rect(cr.get(), *r, m);
    } else if (const auto* i = std::get_if<output::Image>(&item)) {
      paint_image(cr.get(), *i, m);
    }
    // A context that an item drove into an error state stops drawing: the next item gets a new one.
    if (cairo().status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      // The white background is not painted again, so what the earlier items drew stays on the
      // page.
      cr.reset(cairo().create(pixmap.surface()));
      cairo().set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    }
  }
  // The context is released before the flush, so all its drawing is in the surface when the caller
  // reads the pixels.
  cr.reset();
  cairo().surface_flush(pixmap.surface());
}

// PNG of straight RGBA pixels: colour type 6 whatever the pixels (Cairo's own writer would switch
// to RGB for an opaque page).
std::optional<std::vector<uint8_t>> encode_rgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  int len = 0;
  // The second argument is the row length in bytes; rgba holds rows without padding, four bytes
  // per pixel. The returned block belongs to the caller and is freed after copying, and free
  // accepts the null of a failure.
  unsigned char* png = stbi_write_png_to_mem(rgba.data(), int(width) * 4, int(width), int(height), 4, &len);
  if (png == nullptr || len <= 0) {
    std::free(png);
    return std::nullopt;
  }
  std::vector<uint8_t> out(png, png + len);
  std::free(png);
  return out;
}

}  // namespace

// Makes a pixmap and a font cache for this call alone, so fonts are parsed again each time;
// PagePainter avoids that for many pages. At 150 dpi a point is 150 / 72 ≈ 2.083 pixels.
std::optional<Pixmap> paint_page(const Page& page, const std::vector<OutputFont>& fonts, double dpi) {
  const auto [width, height] = page_pixel_size(page, dpi);
  auto pixmap = create_pixmap(width, height);
  if (!pixmap) return std::nullopt;
  PagePainter::Faces faces;
  paint_into(*pixmap, page, fonts, faces, dpi / 72.0);
  return pixmap;
}

std::optional<std::vector<uint8_t>> encode_png(const Pixmap& pixmap) {
  return encode_rgba(pixmap.to_rgba(), pixmap.width(), pixmap.height());
}

// Keeps a pointer to the font list, not a copy. The list must outlive the painter and keep its
// elements in place, as the face cache also goes by their addresses.
PagePainter::PagePainter(const std::vector<OutputFont>& fonts) : fonts_(&fonts), faces_(std::make_unique<Faces>()) {}
PagePainter::PagePainter(PagePainter&&) noexcept = default;
// Defined here, where Faces is a complete type, because the unique_ptr has to be able to delete
// it.
PagePainter::~PagePainter() = default;

// The result points to the painter's own pixmap: the next call to paint overwrites or replaces it,
// so it must be encoded or copied before that. Null means that no pixmap of this size could be
// made.
const Pixmap* PagePainter::paint(const Page& page, double dpi) {
  const auto [width, height] = page_pixel_size(page, dpi);
  if (!pixmap_ || pixmap_->width() != width || pixmap_->height() != height) {
    // Lets the old pixmap go before the new one is made, so the two do not take up memory
    // together. If the new one fails the member stays empty, and the next call tries again.
    pixmap_.reset();
    pixmap_ = create_pixmap(width, height);
    if (!pixmap_) return nullptr;
  }
  paint_into(*pixmap_, page, *fonts_, *faces_, dpi / 72.0);
  return &*pixmap_;
}

// Does the work of encode_png but converts into a member buffer, which keeps its capacity for
// following pages. One painter must therefore not encode on two threads at once.
std::optional<std::vector<uint8_t>> PagePainter::encode(const Pixmap& pixmap) {
  surface_to_rgba(pixmap.surface(), pixmap.width(), pixmap.height(), rgba_);
  return encode_rgba(rgba_, pixmap.width(), pixmap.height());
}

std::vector<std::vector<uint8_t>> render_pages_to_png(const LayoutOutput& layout, double dpi) {
  std::vector<std::vector<uint8_t>> out;
  PagePainter painter(layout.fonts);
  for (const Page& page : layout.pages) {
    const Pixmap* pixmap = painter.paint(page, dpi);
    // A page that cannot be painted or encoded is left out, so the result may be shorter than the
    // page list and its positions need not match page indexes.
    if (pixmap == nullptr) continue;
    auto png = painter.encode(*pixmap);
    if (png) out.push_back(std::move(*png));
  }
  return out;
}

std::optional<std::vector<uint8_t>> render_page_to_png(const LayoutOutput& layout, size_t page_index, double dpi) {
  // Page indexes count from 0, and one past the end gives none, as does a page that fails to paint
  // or encode.
  if (page_index >= layout.pages.size()) return std::nullopt;
  auto pixmap = paint_page(layout.pages[page_index], layout.fonts, dpi);
  if (!pixmap) return std::nullopt;
  return encode_png(*pixmap);
}

}  // namespace wordlet_pdf::raster
