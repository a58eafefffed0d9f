/*
 * Each call starts from the file on disk: the bytes are read and opened as a PDF or DOCX, then
 * pages are counted or one page becomes a PNG with its pixel size. PDF pages go through MuPDF
 * inside a context made for that call, and DOCX pages come from the DocxPageRenderer passed in.
 * DOCX calls share a process-wide keeper that hands out the last opened document while a
 * KeepDocxLayout lives. Two locks are involved and are not held together by these functions: the
 * keeper's guards the kept entry, the document's own guards its use. Failures come back as
 * RenderError, running out of memory while counting or rendering included.
 */
#include "document-page-renderer/renderer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stb/stb_image.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <optional>
#include <utility>

#include "common/blake3_hash.h"
#include "common/decode_memory.h"
#include "common/files.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/pagelet-md/mupdf_support.h"
#include "document-page-renderer/read_file.h"

namespace document_page_renderer {
namespace {

using pagelet_md::LoadedPage;
using pagelet_md::MupdfContext;
using pagelet_md::OpenedPdf;


RenderError io_error(std::string message, const std::error_code& ec) { return RenderError(std::move(message), ec.message()); }

// Opens the PDF at the request's path within `ctx`.
qel::Result<void, RenderError> load_pdf(fz_context* ctx, const std::filesystem::path& path, OpenedPdf& pdf) {
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return qel::Err(io_error(fmt::format("failed to read PDF bytes {}", path.string()), bytes.error()));
  if (!pdf.open(ctx, bytes.value())) return qel::Err(pdf_load_error(path, pdf.error()));
  // An encrypted file can open without an error, so the password is asked about separately, before
  // any page is counted or loaded.
  if (pdf_needs_password(ctx, pdf.doc())) return qel::Err(pdf_load_error(path, "document is encrypted and needs a password"));
  return {};
}

// An opened DOCX document with the lock that its users take in turn.
struct OpenedDocx {
  // Needed because load_docx can hand the same document to several threads at once.
  std::mutex mu;
  std::unique_ptr<DocxPageDocument> doc;
};

// The document kept while a KeepDocxLayout lives, with what identifies its file.
struct KeptDocx {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  qel::blake3::Digest digest{};
  // Compared by address, so a document laid out by one renderer is not handed to a caller who
  // passed another.
  const DocxPageRenderer* renderer = nullptr;
  std::shared_ptr<OpenedDocx> opened;
};

// `mu` guards both other fields. `kept` is set only while `holders` is above zero and is emptied
// when the count returns to zero.
struct DocxKeeper {
  std::mutex mu;
  int holders = 0;
  std::optional<KeptDocx> kept;
};

DocxKeeper& docx_keeper() {
  // Initialized on first use, which the language makes safe when several threads arrive together.
  static DocxKeeper keeper;
  return keeper;
}

// Returns the kept document when the file still matches it, otherwise opens the file and, with a
// holder alive, makes it the kept one. The caller must lock the returned document's `mu` before
// using it.
RenderResult<std::shared_ptr<OpenedDocx>> load_docx(const std::filesystem::path& path, const DocxPageRenderer& docx) {
  DocxKeeper& keeper = docx_keeper();
  bool keep = false;
  {
    std::lock_guard lock(keeper.mu);
    keep = keeper.holders > 0;
  }
  // What identifies the file, read before its bytes: a change after this point shows in the digest.
  std::error_code ec;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  if (keep) {
    size = std::filesystem::file_size(path, ec);
    // Skipped after a failed size query, since a successful call would clear `ec` and hide the
    // failure. On either failure the document is still loaded, only not kept.
    if (!ec) modified = std::filesystem::last_write_time(path, ec);
    keep = !ec;
  }
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return qel::Err(io_error(fmt::format("failed to read DOCX bytes {}", path.string()), bytes.error()));
  qel::blake3::Digest digest{};
  if (keep) {
    // The digest costs a pass over all bytes, so it is computed only when a kept document could be
    // matched or stored.
    digest = qel::blake3::hash(bytes.value());
    std::lock_guard lock(keeper.mu);
    const auto& k = keeper.kept;
    if (k && k->renderer == &docx && k->path == path && k->size == size && k->modified == modified && k->digest == digest) {
      // The shared pointer is copied while the lock is still held. From then on the caller's copy
      // keeps the document alive, even if the keeper replaces or releases it.
      return k->opened;
    }
  }
  // Opening runs without the keeper's lock, so other calls are not held up. Two threads that miss
  // at the same time each open their own copy, and the one stored last stays.
  auto doc = docx.open(bytes.value());
  // The cause is part of the message: whoever shows only the message still says why.
  if (!doc.ok()) return qel::Err(RenderError(fmt::format("failed to load DOCX {}: {}", path.string(), doc.error().message)));
  auto opened = std::make_shared<OpenedDocx>();
  opened->doc = std::move(doc).value();
  if (keep) {
    std::lock_guard lock(keeper.mu);
    // Counted again because the last holder may have ended while the document was being opened.
    // Storing it then would leave a document in memory with no holder to release it.
    if (keeper.holders > 0) keeper.kept = KeptDocx{path, size, modified, digest, &docx, opened};
  }
  return opened;
}

// Owns a pixmap for the length of a scope. The drop call accepts null, so a failed paint needs no
// special case.
struct Pixmap {
  fz_context* ctx;
  fz_pixmap* pix = nullptr;
  ~Pixmap() { fz_drop_pixmap(ctx, pix); }
};

struct Buffer {
  fz_context* ctx;
  fz_buffer* buf = nullptr;
  ~Buffer() { fz_drop_buffer(ctx, buf); }
};

// The page's pixel box at `scale`, as MuPDF rounds it.
fz_irect pixel_box(fz_context* ctx, fz_page* page, fz_matrix ctm, std::string& error) {
  fz_irect box = fz_empty_irect;
  // MuPDF's fz_try is built on setjmp, so a local changed inside it could hold a stale value after
  // an error. fz_var prevents that here and in the two functions below.
  fz_var(box);
  fz_try(ctx) { box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm)); }
  fz_catch(ctx) { error = fz_caught_message(ctx); }
  return box;
}

// Paints in RGB without an alpha channel. On failure it returns null with the cause in `error`; on
// success the caller owns the pixmap.
fz_pixmap* paint(fz_context* ctx, fz_page* page, fz_matrix ctm, std::string& error) {
  fz_pixmap* pix = nullptr;
  fz_var(pix);
  fz_try(ctx) { pix = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_rgb(ctx), 0); }
  fz_catch(ctx) {
    error = fz_caught_message(ctx);
    // Returning is allowed in fz_catch, but not from inside fz_try, where it would leave MuPDF's
    // exception stack unbalanced.
    return nullptr;
  }
  return pix;
}

fz_buffer* encode_png(fz_context* ctx, fz_pixmap* pix, std::string& error) {
  fz_buffer* buf = nullptr;
  fz_var(buf);
  fz_try(ctx) { buf = fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params); }
  fz_catch(ctx) {
    error = fz_caught_message(ctx);
    return nullptr;
  }
  return buf;
}

RenderResult<PageImage> render_pdf_page(const RenderRequest& request, size_t page_index) {
  // Declared before the document, page, pixmap and buffer, so it is destroyed after them; their
  // release still needs the context.
  MupdfContext context;
  if (!context) return qel::Err(pdf_load_error(request.path, "cannot create a PDF context"));
  fz_context* ctx = context.get();
  OpenedPdf pdf;
  if (auto loaded = load_pdf(ctx, request.path, pdf); !loaded.ok()) return qel::Err(std::move(loaded).error());
  const size_t count = static_cast<size_t>(pdf.page_count());
  // Comes before the cast to int below: the count was an int, so an index under it fits.
  if (page_index >= count) return qel::Err(page_out_of_range_error(page_index));

  const auto render_error = [&](std::string cause) {
    return RenderError(fmt::format("failed to render PDF page {} from {}", page_index + 1, request.path.string()),
                       std::move(cause));
  };
  LoadedPage page(ctx, pdf.doc(), static_cast<int>(page_index));
  if (!page.get()) return qel::Err(render_error(page.error()));
  // NaN compares false with everything, so `dpi <= 0` alone would let it through.
  if (!std::isfinite(request.dpi) || request.dpi <= 0) {
    return qel::Err(render_error(fmt::format("resolution of {} dpi is not a positive number", request.dpi)));
  }
  // PDF lengths are in points, 72 to the inch. At 150 dpi the scale is about 2.083, and a page of
  // 612 x 792 points becomes 1275 x 1650 pixels.
  const float scale = request.dpi / 72.0f;
  const fz_matrix ctm = fz_scale(scale, scale);
  std::string error;
  const fz_irect box = pixel_box(ctx, page.get(), ctm, error);
  if (!error.empty()) return qel::Err(render_error(error));
  // Widened first, so that subtracting extreme int coordinates cannot overflow.
  const int64_t width = int64_t{box.x1} - box.x0;
  const int64_t height = int64_t{box.y1} - box.y0;
  // Checked before painting, which allocates the pixels. The sides are tested first, so the
  // product stays within 64 bits. Both limits matter: 16384 x 16384 is exactly 2^28 and passes,
  // while 65535 x 65535 passes the side limit but not the total.
  if (width > kMaxPixmapSide || height > kMaxPixmapSide || width * height > static_cast<int64_t>(kMaxPixmapPixels)) {
    return qel::Err(render_error(fmt::format(
        "a page of {} x {} pixels at {} dpi passes the limit of {} pixels a side and {} pixels in all", width, height,
        request.dpi, kMaxPixmapSide, kMaxPixmapPixels)));
  }
  Pixmap pix{ctx, paint(ctx, page.get(), ctm, error)};
  if (!pix.pix) return qel::Err(render_error(error));
  Buffer png{ctx, encode_png(ctx, pix.pix, error)};
  if (!png.buf) {
    return qel::Err(RenderError(fmt::format("failed to encode PDF page {} as PNG", page_index + 1), error));
  }
  unsigned char* data = nullptr;
  // `data` points into the buffer's own storage, so the bytes are copied out before `png` drops
  // it.
  const size_t size = fz_buffer_storage(ctx, png.buf, &data);
  PageImage out;
  out.png.assign(reinterpret_cast<const char*>(data), size);
  out.page_index = page_index;
  out.width = static_cast<uint32_t>(fz_pixmap_width(ctx, pix.pix));
  out.height = static_cast<uint32_t>(fz_pixmap_height(ctx, pix.pix));
  return out;
}

RenderResult<PageImage> render_docx_page(const RenderRequest& request, size_t page_index, const DocxPageRenderer& docx) {
  auto doc = load_docx(request.path, docx);
  if (!doc.ok()) return qel::Err(std::move(doc).error());
  // Held only for the rendering itself; the PNG is checked after the unlock, so other threads can
  // use the document meanwhile.
  std::unique_lock lock(doc.value()->mu);
  auto png = doc.value()->doc->render_page(page_index, request.dpi);
  lock.unlock();
  if (!png.ok()) {
    return qel::Err(RenderError(fmt::format("failed to render DOCX page {} from {}", page_index + 1, request.path.string()),
                                png.error()));
  }
  // A successful result without an image means the index lies past the last page.
  if (!png.value()) return qel::Err(page_out_of_range_error(page_index));
  const std::string& bytes = *png.value();
  const auto decode_error = [&](std::string cause) {
    return RenderError(fmt::format("failed to decode PNG for page {}", page_index + 1), std::move(cause));
  };
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb_image takes the length as an int, so larger sizes are capped instead of wrapping to a
  // negative number.
  const int len = bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // Reads only the header, which gives the dimensions for the memory estimate before any pixels
  // are allocated.
  if (!stbi_info_from_memory(data, len, &width, &height, &channels)) return qel::Err(decode_error(stbi_failure_reason()));
  // The whole decode within the shared limit: the decoder's compressed and inflated copies with
  // its output.
  const auto header = qel::decode_memory::read_png_header(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const bool interlaced = header && header->interlaced;
  const auto peak = qel::decode_memory::png_decode_bytes(uint64_t(width), uint64_t(height), uint64_t(channels), 1,
                                                         interlaced, bytes.size(), uint64_t(channels));
  // A missing estimate counts as over the limit.
  if (!peak || *peak > qel::decode_memory::kDecodeLimit) {
    return qel::Err(decode_error(fmt::format("decoding needs more than {} bytes", qel::decode_memory::kDecodeLimit)));
  }
  // The pixels are decoded to prove the PNG readable and to get its size, then dropped; the caller
  // receives the renderer's own bytes.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(stbi_load_from_memory(data, len, &width, &height, &channels, 0),
                                                               &stbi_image_free);
  if (!pixels) return qel::Err(decode_error(stbi_failure_reason()));
  PageImage out;
  out.png = bytes;
  out.page_index = page_index;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  return out;
}

}  // namespace

KeepDocxLayout::KeepDocxLayout() {
  DocxKeeper& keeper = docx_keeper();
  std::lock_guard lock(keeper.mu);
  ++keeper.holders;
}

KeepDocxLayout::~KeepDocxLayout() {
  DocxKeeper& keeper = docx_keeper();
  std::optional<KeptDocx> released;
  {
    std::lock_guard lock(keeper.mu);
    // Moving out of an optional leaves it engaged, so the exchange also resets `kept` to empty.
    if (--keeper.holders == 0) released = std::exchange(keeper.kept, std::nullopt);
  }
  // The document goes once the lock is released (a renderer still using it keeps it until done).
}

qel::Result<void, RenderError> check_input_file(const std::filesystem::path& path) {
  // Opened by common/files (without blocking, looked at on the opened file): a FIFO named like a
  // document answers at once.
  auto opened = qel::files::open_regular_file(path);
  if (!opened.ok()) {
    const auto& f = opened.error();
    // A directory can be reported either way, and both give the same message.
    if (f.kind == qel::files::ReadFailure::Kind::NotRegular ||
        (f.kind == qel::files::ReadFailure::Kind::System && f.code == EISDIR))
      return qel::Err(RenderError(fmt::format("input document is not a file: {}", path.string())));
    return qel::Err(io_error(fmt::format("failed to access input document {}", path.string()),
                             std::error_code(f.code, std::generic_category())));
  }
  if (opened->size() > kMaxInputDocumentBytes) {
    return qel::Err(RenderError(fmt::format("input document {} is {} bytes, larger than the limit of {} bytes",
                                            path.string(), opened->size(), kMaxInputDocumentBytes)));
  }
  return {};
}

RenderResult<DocumentFormat> detect_document_format(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  const auto unknown = [&] {
    return RenderError(fmt::format("unable to determine document format from {}", path.string()));
  };
  if (ext.empty()) return qel::Err(unknown());
  // Drops the dot: "Report.PDF" gives "PDF", then "pdf". A file named just ".pdf" has no extension
  // by the library's rules and was refused above.
  std::string lower = ext.substr(1);
  if (!qel::unicode::is_valid_utf8(lower)) return qel::Err(unknown());
  for (char& ch : lower) {
    // Only ASCII letters change, so the result does not depend on the locale and multi-byte
    // characters stay whole.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "pdf") return DocumentFormat::Pdf;
  if (lower == "docx") return DocumentFormat::Docx;
  return qel::Err(unsupported_extension_error(lower));
}

RenderResult<size_t> page_count(const RenderRequest& request, const DocxPageRenderer& docx) try {
  if (request.format == DocumentFormat::Pdf) {
    MupdfContext context;
    if (!context) return qel::Err(pdf_load_error(request.path, "cannot create a PDF context"));
    OpenedPdf pdf;
    if (auto loaded = load_pdf(context.get(), request.path, pdf); !loaded.ok()) return qel::Err(std::move(loaded).error());
    return static_cast<size_t>(pdf.page_count());
  }
  auto doc = load_docx(request.path, docx);
  if (!doc.ok()) return qel::Err(std::move(doc).error());
  std::unique_lock lock(doc.value()->mu);
  auto count = doc.value()->doc->page_count();
  lock.unlock();
  if (!count.ok()) {
    return qel::Err(
        RenderError(fmt::format("failed to count DOCX pages {}: {}", request.path.string(), count.error().message)));
  }
  return count.value();
} catch (const std::bad_alloc&) {
  // Memory running out while a document is laid out ends the call with an error.
  return qel::Err(RenderError(fmt::format("failed to count pages of {}", request.path.string()),
                              std::make_error_code(std::errc::not_enough_memory).message()));
}

RenderResult<PageImage> render_document_page(const RenderRequest& request, size_t page_index,
                                             const DocxPageRenderer& docx) try {
  // Any format other than Pdf takes the DOCX path.
  if (request.format == DocumentFormat::Pdf) return render_pdf_page(request, page_index);
  return render_docx_page(request, page_index, docx);
} catch (const std::bad_alloc&) {
  return qel::Err(RenderError(fmt::format("failed to render page {} from {}", page_index + 1, request.path.string()),
                              std::make_error_code(std::errc::not_enough_memory).message()));
}

}  // namespace document_page_renderer
