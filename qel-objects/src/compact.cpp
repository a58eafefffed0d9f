/*
 * Turns values into compact bytes and back. The writer appends to one string that take() moves
 * out; the reader advances one position over its input, and each part starts where the last one
 * ended. Field names and field types are not stored, so serialize_compact and deserialize_compact
 * must handle the fields in the same order or the bytes are misread. The first failure leaves
 * through QEL_TRY with its kind, and no partial entry is returned.
 */
#include "qel-objects/src/compact.h"

#include "common/unicode.h"

namespace qel_objects {

std::string_view CompactError::message() const {
  switch (kind) {
    case CompactErrorKind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case CompactErrorKind::BadVarint: return "Varint did not terminate within its allowed number of bytes";
    case CompactErrorKind::BadBool: return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::BadUtf8: return "Tried to parse invalid utf-8";
    case CompactErrorKind::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::Refused: return "The value was refused while decoding";
    case CompactErrorKind::Unwritable: return "The value could not be encoded";
  }
  // Reached only when kind holds a value outside the enumerators, which a cast can produce.
  return "The value was refused while decoding";
}

// ---- Writing ------------------------------------------------------------------------------------

void CompactWriter::varint(uint64_t v) {
  // Seven bits go into each byte, lowest first, with the high bit set while more follow: 300 gives
  // AC 02. Zero skips the loop and still writes one byte, 00.
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void CompactWriter::text(std::string_view s) {
  // The length counts bytes, not characters: "é" is written as 02 C3 A9.
  varint(s.size());
  out_.append(s);
}

CompactStatus CompactWriter::path(const std::filesystem::path& p) {
  // Checked before anything is appended, so a refused path leaves the buffer as it was.
  if (!qel::unicode::is_valid_utf8(p.native())) return compact_fail(CompactErrorKind::Unwritable);
  text(p.native());
  return {};
}

void CompactWriter::optional_text(const std::optional<std::string>& s) {
  option_tag(s.has_value());
  if (s) text(*s);
}

// ---- Reading ------------------------------------------------------------------------------------

CompactResult<uint8_t> CompactReader::byte() {
  if (pos_ >= in_.size()) return compact_fail(CompactErrorKind::UnexpectedEnd);
  return static_cast<uint8_t>(in_[pos_++]);
}

// last_max limits the final allowed byte to the bits that still fit. With (10, 1), nine bytes give
// 63 bits and the tenth adds one; with (5, 0x0F), four give 28 and the fifth adds four. A
// continuation bit in that byte exceeds last_max too, so it fails as BadVarint. Padded forms are
// read: 80 00 gives 0.
CompactResult<uint64_t> CompactReader::varint(int max_bytes, uint8_t last_max) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    QEL_TRY(uint8_t b, byte());
    if (i == max_bytes - 1) {
      if (b > last_max) return compact_fail(CompactErrorKind::BadVarint);
      return v | (uint64_t{b} << (7 * i));
    }
    v |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return compact_fail(CompactErrorKind::BadVarint);  // not reached: the last byte returns above
}

CompactResult<uint64_t> CompactReader::count() { return varint(10, 1); }

CompactResult<uint32_t> CompactReader::variant_index() {
  QEL_TRY(uint64_t v, varint(5, 0x0F));
  return static_cast<uint32_t>(v);
}

CompactResult<bool> CompactReader::boolean() {
  QEL_TRY(uint8_t b, byte());
  if (b > 1) return compact_fail(CompactErrorKind::BadBool);
  return b == 1;
}

CompactResult<std::string> CompactReader::text() {
  QEL_TRY(uint64_t n, count());
  // Compared with the bytes left, because pos_ + n could wrap for a huge n; pos_ never passes the
  // input size, so the subtraction cannot. Checking first also means no string is allocated for a
  // length the input cannot fill.
  if (n > in_.size() - pos_) return compact_fail(CompactErrorKind::UnexpectedEnd);
  std::string_view bytes = in_.substr(pos_, static_cast<size_t>(n));
  if (!qel::unicode::is_valid_utf8(bytes)) return compact_fail(CompactErrorKind::BadUtf8);
  pos_ += bytes.size();
  return std::string(bytes);
}

CompactResult<std::filesystem::path> CompactReader::path() {
  QEL_TRY(std::string s, text());
  // A NUL would cut the path where the system reads it, and the JSON form refuses it: refused here
  // too, so that every decoded entry reads back from its JSON form.
  if (s.find('\0') != std::string::npos) return compact_fail(CompactErrorKind::Refused);
  return std::filesystem::path(std::move(s));
}

CompactResult<qel::url::Url> CompactReader::url() {
  QEL_TRY(std::string s, text());
  auto parsed = qel::url::Url::parse(s);
  if (!parsed.ok()) return compact_fail(CompactErrorKind::Refused);
  return std::move(parsed).value();
}

// Same check as boolean(), kept apart so that a bad tag reports BadOption and not BadBool.
CompactResult<bool> CompactReader::option_tag() {
  QEL_TRY(uint8_t b, byte());
  if (b > 1) return compact_fail(CompactErrorKind::BadOption);
  return b == 1;
}

CompactResult<std::optional<std::string>> CompactReader::optional_text() {
  QEL_TRY(bool present, option_tag());
  if (!present) return std::optional<std::string>();
  QEL_TRY(std::string s, text());
  return std::optional<std::string>(std::move(s));
}

CompactResult<std::optional<std::filesystem::path>> CompactReader::optional_path() {
  QEL_TRY(bool present, option_tag());
  if (!present) return std::optional<std::filesystem::path>();
  QEL_TRY(std::filesystem::path p, path());
  return std::optional<std::filesystem::path>(std::move(p));
}

// ---- Model download entries ---------------------------------------------------------------------

namespace model {

CompactResult<std::string> serialize_compact(const ModelDownloadEntry& entry) {
  CompactWriter w;
  w.variant_index(static_cast<uint32_t>(entry.index()));
  if (const auto* e = std::get_if<NormalHttp>(&entry)) {
    w.url(e->url);
    w.text(e->output_file);
    w.boolean(e->auto_download);
    w.optional_text(e->mmproj_path);
  } else if (const auto* e = std::get_if<DashboardArtifact>(&entry)) {
    w.text(e->artifact_id);
    w.text(e->output_file);
    w.boolean(e->auto_download);
    w.optional_text(e->mmproj_artifact_id);
    w.optional_text(e->mmproj_output_file);
  } else if (const auto* e = std::get_if<LocalFile>(&entry)) {
    // A failed path returns here and drops the variant index already written to w.
    QEL_TRY_VOID(w.path(e->path));
    // The tag is written separately because a path needs the UTF-8 check that optional_text does
    // not make. With path a.gguf and no second path the whole entry is 02 06 61 2E 67 67 75 66 00.
    w.option_tag(e->mmproj_path.has_value());
    if (e->mmproj_path) QEL_TRY_VOID(w.path(*e->mmproj_path));
  } else if (const auto* e = std::get_if<OpenAICompatibleAPI>(&entry)) {
    w.text(e->api_key);
    w.text(e->model);
    w.url(e->base_url);
  }
  return w.take();
}

CompactResult<ModelDownloadEntry> deserialize_compact(std::string_view bytes) {
  CompactReader r(bytes);
  QEL_TRY(uint32_t index, r.variant_index());
  switch (index) {
    case 0: {
      NormalHttp e;
      QEL_TRY(e.url, r.url());
      QEL_TRY(e.output_file, r.text());
      QEL_TRY(e.auto_download, r.boolean());
      QEL_TRY(e.mmproj_path, r.optional_text());
      return ModelDownloadEntry(std::move(e));
    }
    case 1: {
      DashboardArtifact e;
      QEL_TRY(e.artifact_id, r.text());
      QEL_TRY(e.output_file, r.text());
      QEL_TRY(e.auto_download, r.boolean());
      QEL_TRY(e.mmproj_artifact_id, r.optional_text());
      QEL_TRY(e.mmproj_output_file, r.optional_text());
      return ModelDownloadEntry(std::move(e));
    }
    case 2: {
      LocalFile e;
      QEL_TRY(e.path, r.path());
      QEL_TRY(e.mmproj_path, r.optional_path());
      return ModelDownloadEntry(std::move(e));
    }
    case 3: {
      OpenAICompatibleAPI e;
      QEL_TRY(e.api_key, r.text());
      QEL_TRY(e.model, r.text());
      QEL_TRY(e.base_url, r.url());
      return ModelDownloadEntry(std::move(e));
    }
    // An index of 4 or more names no variant, so nothing after it can be interpreted.
    default: return compact_fail(CompactErrorKind::Refused);
  }
}

}  // namespace model
}  // namespace qel_objects
