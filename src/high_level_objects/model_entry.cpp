#include "src/high_level_objects/model_entry.h"

#include "common/unicode.h"
#include "common/url.h"

namespace qel::high_level_objects {

Result<ModelType> model_type_from_name(std::string_view name) {
  constexpr auto spec = qel_enum(codec::tag<ModelType>{});
  for (size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return static_cast<ModelType>(i);
  return Err(codec::unknown_variant_text(name, spec.names.data(), spec.names.size()));
}

namespace {

constexpr std::string_view kUnexpectedEnd = "Hit the end of buffer, expected more data";
constexpr std::string_view kBadVarint = "Found a varint that didn't terminate. Is the size of the varint correct?";
constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";
constexpr std::string_view kBadOption = "Found an Option discriminant that wasn't 0 or 1";
constexpr std::string_view kRefused = "The deserialize implementation refused the input";

// A cursor over the compact form; every read checks the bytes it uses.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}

  Result<uint8_t> byte() {
    if (i_ >= b_.size()) return Err(std::string(kUnexpectedEnd));
    return static_cast<uint8_t>(b_[i_++]);
  }
  // Unsigned LEB128 of at most `max_bytes`; the last allowed byte may not exceed `last_max`.
  Result<uint64_t> varint(size_t max_bytes, uint8_t last_max) {
    uint64_t v = 0;
    for (size_t n = 0;; ++n) {
      QEL_TRY(uint8_t b, byte());
      if (n + 1 == max_bytes && b > last_max) return Err(std::string(kBadVarint));
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
      if (!(b & 0x80)) return v;
    }
  }
  Result<std::string> text() {
    QEL_TRY(uint64_t len, varint(10, 1));
    if (len > b_.size() - i_) return Err(std::string(kUnexpectedEnd));
    std::string_view s = b_.substr(i_, len);
    i_ += len;
    if (!unicode::is_valid_utf8(s)) return Err(std::string(kBadUtf8));
    return std::string(s);
  }
  Result<bool> boolean() {
    QEL_TRY(uint8_t b, byte());
    if (b > 1) return Err(std::string(kBadBool));
    return b == 1;
  }
  Result<bool> option_tag() {
    QEL_TRY(uint8_t b, byte());
    if (b > 1) return Err(std::string(kBadOption));
    return b == 1;
  }
  Result<std::optional<std::string>> optional_text() {
    QEL_TRY(bool present, option_tag());
    if (!present) return std::optional<std::string>{};
    QEL_TRY(std::string s, text());
    return std::optional<std::string>(std::move(s));
  }
  Result<UrlText> url() {
    QEL_TRY(std::string s, text());
    auto u = url::Url::parse(s);
    if (!u.ok()) return Err(std::string(kRefused));
    return UrlText{u.value().as_str()};
  }

 private:
  std::string_view b_;
  size_t i_ = 0;
};

}  // namespace

Result<ModelDownloadEntry> deserialize_compact(std::string_view bytes) {
  Cursor c(bytes);
  QEL_TRY(uint64_t index, c.varint(5, 0x0f));
  switch (index) {
    case 0: {
      NormalHttp e;
      QEL_TRY(e.url, c.url());
      QEL_TRY(e.output_file, c.text());
      QEL_TRY(e.auto_download, c.boolean());
      QEL_TRY(e.mmproj_path, c.optional_text());
      return ModelDownloadEntry(std::move(e));
    }
    case 1: {
      DashboardArtifact e;
      QEL_TRY(e.artifact_id, c.text());
      QEL_TRY(e.output_file, c.text());
      QEL_TRY(e.auto_download, c.boolean());
      QEL_TRY(e.mmproj_artifact_id, c.optional_text());
      QEL_TRY(e.mmproj_output_file, c.optional_text());
      return ModelDownloadEntry(std::move(e));
    }
    case 2: {
      LocalFile e;
      QEL_TRY(std::string path, c.text());
      e.path = std::filesystem::path(path);
      QEL_TRY(std::optional<std::string> mmproj, c.optional_text());
      if (mmproj) e.mmproj_path = std::filesystem::path(*mmproj);
      return ModelDownloadEntry(std::move(e));
    }
    case 3: {
      OpenAICompatibleAPI e;
      QEL_TRY(e.api_key, c.text());
      QEL_TRY(e.model, c.text());
      QEL_TRY(e.base_url, c.url());
      return ModelDownloadEntry(std::move(e));
    }
    default:
      return Err(std::string(kRefused));
  }
}

}  // namespace qel::high_level_objects

qel::Status qel::codec::Codec<qel::high_level_objects::UrlText>::read(json::Reader& r, value_type& out) {
  QEL_TRY_VOID(expect_kind(r, json::Kind::String, expected()));
  QEL_TRY(json::Scalar s, r.scalar());
  auto u = url::Url::parse(s.s);
  if (!u.ok()) {
    std::string msg = u.error().message + ": ";
    json::append_quoted(msg, s.s);
    return Err(r.error(std::move(msg)));
  }
  out.text = u.value().as_str();
  return Ok();
}
