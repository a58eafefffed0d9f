/*
 * Fixes the byte layout of the compact form by comparing written entries with hand-made hex and by
 * reading such bytes back. An entry is a variant index followed by its fields in order: text is a
 * varint length and then its bytes, a bool is one byte, and an optional is a tag of 0 or 1 before
 * any value. The tests start from exact bytes and go on to varint limits, the error kind of each
 * malformed input, address normalisation, round trips and maps.
 */
#include "qel-objects/src/compact.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "common/encoding.h"

namespace {

using namespace qel_objects;
using namespace qel_objects::model;
using K = CompactErrorKind;

// Spaces are dropped first, so the literals can be grouped by field. Bad hex is recorded as a test
// failure and gives an empty string; the fatal ASSERT macros cannot be used in a function that
// returns a value.
std::string hex(std::string_view h) {
  std::string compact;
  for (char c : h)
    if (c != ' ') compact.push_back(c);
  auto bytes = qel::encoding::hex_decode(compact);
  EXPECT_TRUE(bytes.ok()) << h;
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Only for text that parses, since the result is dereferenced without a check.
qel::url::Url url(std::string_view text) { return *qel::url::Url::parse(text); }

// Index 1, then "a17" with length 3, "m.gguf" with length 6, the bool true and two absent
// optionals: 15 bytes in all.
const std::string kArtifact = "01 03 613137 06 6D2E67677566 01 00 00";

TEST(CompactForm, WorkedExamples) {
  ModelDownloadEntry artifact = DashboardArtifact{"a17", "m.gguf", true, std::nullopt, std::nullopt};
  EXPECT_EQ(*serialize_compact(artifact), hex(kArtifact));
  EXPECT_EQ(*serialize_compact(LocalFile{"a.gguf", std::nullopt}), hex("02 06 612E67677566 00"));

  const auto u = url("https://hosts.io/m.gguf");  // 23 bytes of normalised text
  ASSERT_EQ(u.as_str().size(), 23u);
  const std::string http = *serialize_compact(NormalHttp{u, "m.gguf", false, std::string("p.gguf")});
  EXPECT_EQ(http.size(), 41u);
  // 1 index byte, 1 + 23 for the address, 1 + 6 for the file name, 1 for the bool, and 1 + 1 + 6
  // for the present optional make the 41 bytes.
  EXPECT_EQ(http, hex("00 17") + u.as_str() + hex("06 6D2E67677566 00 01 06 702E67677566"));
  EXPECT_EQ(*deserialize_compact(hex(kArtifact)), artifact);
  // Reading stops after one entry, so whatever follows it is ignored and is no error.
  EXPECT_EQ(*deserialize_compact(hex(kArtifact) + "trailing bytes"), artifact);
}

// Each byte carries seven bits, lowest group first, and its high bit says that more follow. 200 is
// 1 * 128 + 72, so it is written as 72 + 128 = C8 and then 01.
TEST(CompactForm, VarintsUseTheFewestBytesAndReadLongerOnes) {
  struct Case {
    uint64_t value;
    std::string_view bytes;
  } cases[] = {{0, "00"}, {127, "7F"}, {128, "8001"}, {200, "C801"}, {16384, "808001"},
               {UINT64_MAX, "FFFFFFFFFFFFFFFFFF01"}};
  for (const auto& c : cases) {
    CompactWriter w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), hex(c.bytes)) << c.value;
    CompactReader r(w.bytes());
    EXPECT_EQ(*r.count(), c.value);
  }
  // 80 00 is zero spread over two bytes, which the writer never produces but the reader takes. FF
  // FF FF FF 0F is 28 bits plus 4 more, the largest 32-bit index.
  const std::string padded_bytes = hex("8000"), index_bytes = hex("FFFFFFFF0F");
  CompactReader padded(padded_bytes);
  EXPECT_EQ(*padded.count(), 0u);
  CompactReader largest_index(index_bytes);
  EXPECT_EQ(*largest_index.variant_index(), UINT32_MAX);
}

TEST(CompactForm, EveryMalformedInputHasItsKind) {
  const std::string artifact = hex(kArtifact);
  std::string bad_bool = artifact;
  // Offset 12 is the bool and offset 13 the tag of the first optional, counted from the index byte
  // of the artifact example; a new layout moves both.
  bad_bool[12] = 2;
  std::string bad_option = artifact;
  bad_option[13] = 2;
  struct Case {
    std::string name, input;
    K kind;
  } cases[] = {
      {"empty", "", K::UnexpectedEnd},
      {"http without url", hex("00"), K::UnexpectedEnd},
      {"index 4", hex("04"), K::Refused},
      {"largest index", hex("FFFFFFFF0F"), K::Refused},
      {"index varint too long", hex("FFFFFFFF10"), K::BadVarint},
      {"index varint cut short", hex("80"), K::UnexpectedEnd},
      {"length varint tenth byte 2", hex("02 FFFFFFFFFFFFFFFFFF02"), K::BadVarint},
      {"length varint tenth byte with high bit", hex("02 FFFFFFFFFFFFFFFFFF81"), K::BadVarint},
      {"huge length", hex("02 FFFFFFFFFFFFFFFFFF01"), K::UnexpectedEnd},
      {"bool 2", bad_bool, K::BadBool},
      {"option tag 2", bad_option, K::BadOption},
      {"last byte dropped", artifact.substr(0, artifact.size() - 1), K::UnexpectedEnd},
      {"text longer than the rest", hex("02 C801") + std::string(199, 'a'), K::UnexpectedEnd},
      {"ill-formed utf-8", hex("02 02 C328 00"), K::BadUtf8},
      {"relative url", hex("00 0D") + "models/a.gguf" + hex("00 00 00"), K::Refused},
      {"api url refused", hex("03 00 00 01") + "x", K::Refused},
  };
  // The kinds separate broken bytes from well-formed content that is turned down: index 4 is a
  // good varint, but the variants end at 3, so it is Refused. FF FF FF FF 10 needs a 33rd bit and
  // is BadVarint. A 64-bit length has one bit left for its tenth byte, so 02 there is BadVarint,
  // while 01 is a valid but huge length that runs out of data.
  for (const auto& c : cases) {
    auto r = deserialize_compact(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(CompactForm, MessagesAreFixedPerKind) {
  EXPECT_EQ(CompactError(K::UnexpectedEnd).message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(CompactError(K::BadBool).message(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(CompactError(K::BadUtf8).message(), "Tried to parse invalid utf-8");
  EXPECT_EQ(CompactError(K::BadOption).message(), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_FALSE(CompactError(K::BadVarint).message().empty());
  EXPECT_NE(CompactError(K::Refused).message(), CompactError(K::Unwritable).message());
}

TEST(CompactForm, UrlsAreNormalisedAndPathsMustBeText) {
  const std::string upper = "HTTPS://EXAMPLE.COM";
  // The length fits in one varint byte because 19 is below 128. Normalising adds the final slash,
  // so the entry is written back with length 20, hex 14.
  std::string bytes = hex("00") + static_cast<char>(upper.size()) + upper + hex("01 61 01 00");
  auto e = deserialize_compact(bytes);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(std::get<NormalHttp>(*e).url.as_str(), "https://example.com/");
  EXPECT_EQ(*serialize_compact(*e), hex("00 14") + "https://example.com/" + hex("01 61 01 00"));

  // An empty path that is present is written as tag 01 and length 00, which keeps it apart from an
  // absent one, written as the single tag 00.
  ModelDownloadEntry empty_mmproj = LocalFile{"a", std::filesystem::path()};
  EXPECT_EQ(*serialize_compact(empty_mmproj), hex("02 01 61 01 00"));
  EXPECT_EQ(*deserialize_compact(hex("02 01 61 01 00")), empty_mmproj);

  // C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so the path is not text and
  // writing has to fail.
  auto bad = serialize_compact(LocalFile{"a", std::filesystem::path(std::string("\xC3\x28"))});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, K::Unwritable);
}

TEST(CompactForm, EveryEntryRoundTrips) {
  const ModelDownloadEntry entries[] = {
      NormalHttp{url("http://127.0.0.1:8080/a b?q"), "", true, std::nullopt},
      NormalHttp{url("https://h/m"), "m.gguf", false, std::string("")},
      DashboardArtifact{"a", "o", false, std::string("ma"), std::string("mo")},
      LocalFile{"C:\\models\\ü.gguf", std::filesystem::path("p")},
      OpenAICompatibleAPI{"k", "model", url("http://localhost:1234/v1")},
  };
  for (const auto& e : entries) {
    auto bytes = serialize_compact(e);
    ASSERT_TRUE(bytes.ok());
    auto back = deserialize_compact(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, e) << debug_text(e);
  }
}

TEST(CompactForm, MapCountsDoNotReserveBeyondTheCap) {
  using Map = std::unordered_map<std::string, std::string>;
  auto key = [](CompactReader& r) { return r.text(); };
  CompactWriter w;
  // The map is a varint count followed by each key and its value. Both are text here, so one
  // reader function serves for both.
  write_compact_map(w, Map{{"a", "1"}}, [](CompactWriter& w, const std::string& k) { w.text(k); },
                    [](CompactWriter& w, const std::string& v) { w.text(v); });
  CompactReader good(w.bytes());
  EXPECT_EQ(*read_compact_map<Map>(good, key, key), (Map{{"a", "1"}}));

  // Two entries under one key: the later value stays.
  const std::string two = hex("02 0161 0131 0161 0132");
  CompactReader repeated(two);
  EXPECT_EQ(*read_compact_map<Map>(repeated, key, key), (Map{{"a", "2"}}));

  // The count claims 2^64 - 1 entries but only one follows, so the read has to fail at the second
  // key instead of allocating for the claimed count.
  const std::string many = hex("FFFFFFFFFFFFFFFFFF01 0161 0131");
  CompactReader huge(many);
  auto r = read_compact_map<Map>(huge, key, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::UnexpectedEnd);
  // The reservation is capped at 2^20 bytes: with 64-byte entries that is 16384 of them, while a
  // small count such as 3 is kept as it is.
  EXPECT_EQ(compact_reservation(UINT64_MAX, 64), (size_t{1} << 20) / 64);
  EXPECT_EQ(compact_reservation(3, 64), 3u);
}

}  // namespace
