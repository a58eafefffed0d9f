// The zip reader against archives written by Debian's 7z (p7zip-full) and Info-ZIP's zip, and
// against archives put together here from libzstd's and liblzma's output where no Debian tool
// writes the method (Zstandard, 93) or where a damaged archive is wanted.
#include "platform/zip/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qel::zip::Entry;
using qel::zip::ErrorKind;
using qel::zip::Limits;
using qel::zip::Reader;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Content that makes every decoder work: text, a random block repeated further back than 32 KiB
// (Deflate64's far distances), a long run (its long lengths), and bytes of every value.
std::string varied_content() {
  std::mt19937 rng(7);
  std::string out;
  for (int i = 0; i < 3000; ++i) out += "line " + std::to_string(i) + " of the document, with words repeating\n";
  std::string block(40000, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  out += block + block + block;
  out += std::string(120000, 'a');
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

struct Read {
  bool ok = false;
  ErrorKind kind = ErrorKind::Archive;
  std::string message;
  std::string data;
};

Read read_entry(const Reader& r, uint64_t index) {
  Read out;
  auto got = r.read(index, [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), 64u * 1024);
    out.data.append(chunk);
    return true;
  });
  out.ok = got.ok();
  if (!got.ok()) {
    out.kind = got.error().kind;
    out.message = got.error().message;
  }
  return out;
}

// The index of the entry called `name`.
uint64_t find(const Reader& r, std::string_view name) {
  for (uint64_t i = 0; i < r.entry_count(); ++i) {
    auto e = r.entry(i);
    if (e.ok() && e->name == name) return i;
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zip-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    content_ = varied_content();
    spit(dir_ / "varied.bin", content_);
    spit(dir_ / "empty.txt", "");
    spit(dir_ / "small.txt", "one small line\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs a shell command in the test's folder; the tools are installed by scripts/install-deps.sh.
  void run(const std::string& command) {
    const std::string line = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  // An archive of the three files made by `command` (which writes out.zip).
  std::string made_by(const std::string& command) {
    fs::remove(dir_ / "out.zip");
    run(command);
    return slurp(dir_ / "out.zip");
  }

  fs::path dir_;
  std::string content_;
};

// Every method that Debian's tools write, read back byte for byte.
TEST_F(ZipReaderTest, ReadsWhatDebiansArchiversWrite) {
  struct Case {
    std::string command;
    uint16_t method;
  };
  const std::string files = " varied.bin empty.txt small.txt";
  const std::vector<Case> cases = {
      {"7z a -tzip -mm=Copy out.zip" + files, 0},       {"7z a -tzip -mm=Deflate out.zip" + files, 8},
      {"7z a -tzip -mm=Deflate64 out.zip" + files, 9},  {"7z a -tzip -mm=BZip2 out.zip" + files, 12},
      {"7z a -tzip -mm=LZMA out.zip" + files, 14},      {"7z a -tzip -mm=LZMA -mx=9 out.zip" + files, 14},
      {"7z a -tzip -mm=XZ out.zip" + files, 95},        {"7z a -tzip -mm=PPMd out.zip" + files, 98},
      {"7z a -tzip -mm=PPMd -mx=9 out.zip" + files, 98}, {"zip -0 out.zip" + files, 0},
      {"zip -9 out.zip" + files, 8},                     {"zip -Z bzip2 out.zip" + files, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string bytes = made_by(c.command);
    for (const bool from_file : {false, true}) {
      auto r = from_file ? Reader::open_file(dir_ / "out.zip") : Reader::open_bytes(bytes);
      ASSERT_TRUE(r.ok()) << r.error().message;
      ASSERT_EQ(r->entry_count(), 3u);
      const uint64_t varied = find(*r, "varied.bin");
      auto e = r->entry(varied);
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(e->method, c.method) << "the tool wrote another method";
      EXPECT_EQ(e->size, content_.size());
      Read got = read_entry(*r, varied);
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_TRUE(got.data == content_);
      got = read_entry(*r, find(*r, "small.txt"));
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_EQ(got.data, "one small line\n");
      got = read_entry(*r, find(*r, "empty.txt"));
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_EQ(got.data, "");
    }
  }
}

// ---- archives put together here ----

struct RawEntry {
  std::string name;
  uint16_t method = 0;
  std::string data;  // as stored (compressed)
  uint32_t crc = 0;
  uint64_t size = 0;  // uncompressed
};

void le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A plain zip archive: local headers with their data, the central directory, its end record.
std::string make_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const uint64_t offset = out.size();
    le(out, 0x04034b50, 4);
    le(out, 63, 2);
    le(out, 0, 2);
    le(out, e.method, 2);
    le(out, 0, 4);
    le(out, e.crc, 4);
    le(out, e.data.size(), 4);
    le(out, e.size, 4);
    le(out, e.name.size(), 2);
    le(out, 0, 2);
    out += e.name + e.data;
    le(central, 0x02014b50, 4);
    le(central, 0x033f, 2);  // made by Unix
    le(central, 63, 2);
    le(central, 0, 2);
    le(central, e.method, 2);
    le(central, 0, 4);
    le(central, e.crc, 4);
    le(central, e.data.size(), 4);
    le(central, e.size, 4);
    le(central, e.name.size(), 2);
    le(central, 0, 6);  // extra, comment, disk
    le(central, 0, 2);
    le(central, uint64_t{0100644} << 16, 4);
    le(central, offset, 4);
    central += e.name;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  return out;
}

uint32_t crc_of(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string zstd_compress(std::string_view s, int level) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string xz_compress(std::string_view s) {
  std::string out(lzma_stream_buffer_bound(s.size()), '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

RawEntry entry_of(std::string name, uint16_t method, std::string_view content, std::string stored) {
  return RawEntry{std::move(name), method, std::move(stored), crc_of(content), content.size()};
}

// Zstandard: one frame, several frames one after another, and an empty entry.
TEST_F(ZipReaderTest, ReadsZstandardEntries) {
  const std::string two_frames = zstd_compress(content_.substr(0, 1000), 3) + zstd_compress(content_.substr(1000), 19);
  const std::string bytes = make_zip({entry_of("one.bin", 93, content_, zstd_compress(content_, 3)),
                                      entry_of("two.bin", 93, content_, two_frames),
                                      entry_of("empty", 93, "", zstd_compress("", 3)),
                                      entry_of("x.xz", 95, content_, xz_compress(content_))});
  auto r = Reader::open_bytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (uint64_t i = 0; i < 4; ++i) {
    const Read got = read_entry(*r, i);
    ASSERT_TRUE(got.ok) << i << ": " << got.message;
    EXPECT_TRUE(got.data == (i == 2 ? std::string() : content_)) << i;
  }
}

// The offset of the first local header and of the first central-directory record.
size_t local_header(const std::string& z) { return z.find(std::string("PK\3\4", 4)); }
size_t central_record(const std::string& z) { return z.find(std::string("PK\1\2", 4)); }

void patch32(std::string& z, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const std::string& z, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(z[at + static_cast<size_t>(i)]);
  return v;
}

// Where the first entry's data starts.
size_t data_offset(const std::string& z) {
  const size_t h = local_header(z);
  return h + 30 + (static_cast<uint8_t>(z[h + 26]) | static_cast<uint8_t>(z[h + 27]) << 8) +
         (static_cast<uint8_t>(z[h + 28]) | static_cast<uint8_t>(z[h + 29]) << 8);
}

// Changes a field of the (only) entry in both its local header and its central-directory record.
enum class Field { Crc, CompressedSize, Size };
void patch_entry(std::string& z, Field f, int64_t delta) {
  const size_t local = local_header(z) + (f == Field::Crc ? 14 : f == Field::CompressedSize ? 18 : 22);
  const size_t central = central_record(z) + (f == Field::Crc ? 16 : f == Field::CompressedSize ? 20 : 24);
  const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(get32(z, central)) + delta);
  patch32(z, local, v);
  patch32(z, central, v);
}

// Damaged entries of every method decoded here: each read fails with the kind the readers map
// (a content error, "Invalid checksum" for a CRC-32 that does not match), and nothing beyond the
// recorded size ever reaches the sink.
TEST_F(ZipReaderTest, DamagedEntriesFailWithoutGrowingPastTheirSize) {
  struct Source {
    std::string what;
    std::string bytes;
  };
  std::vector<Source> sources;
  for (const char* m : {"Deflate64", "LZMA", "XZ", "PPMd"}) {
    sources.push_back({m, made_by(std::string("7z a -tzip -mm=") + m + " out.zip varied.bin")});
  }
  sources.push_back({"zstd", make_zip({entry_of("varied.bin", 93, content_, zstd_compress(content_, 3))})});

  struct Damage {
    std::string what;
    Field field;
    int64_t delta;
    std::vector<ErrorKind> kinds;
  };
  const std::vector<Damage> damages = {
      {"wrong CRC-32", Field::Crc, 1, {ErrorKind::Checksum}},
      {"recorded size one short", Field::Size, -1, {ErrorKind::Data, ErrorKind::Checksum}},
      {"recorded size one long", Field::Size, 1, {ErrorKind::Data}},
      {"compressed data cut in half", Field::CompressedSize, 0, {ErrorKind::Data}},
  };
  for (const auto& s : sources) {
    for (const auto& d : damages) {
      SCOPED_TRACE(s.what + ": " + d.what);
      std::string z = s.bytes;
      const int64_t delta = d.field == Field::CompressedSize ? -static_cast<int64_t>(get32(z, central_record(z) + 20) / 2) : d.delta;
      patch_entry(z, d.field, delta);
      auto r = Reader::open_bytes(z);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const uint64_t recorded = r->entry(0)->size;
      const Read got = read_entry(*r, 0);
      ASSERT_FALSE(got.ok);
      EXPECT_THAT(d.kinds, ::testing::Contains(got.kind)) << got.message;
      if (got.kind == ErrorKind::Checksum) {
        EXPECT_EQ(got.message, "Invalid checksum");
      }
      EXPECT_LE(got.data.size(), recorded);
    }
  }
}

// Decoders ask for no more memory than allowed; an LZMA dictionary larger than the entry is cut
// to the entry's size, so a small entry whose header asks for a large dictionary still reads.
TEST_F(ZipReaderTest, DecoderMemoryIsBounded) {
  const Limits small{.max_decoder_memory = 2u << 20};
  struct Case {
    std::string what;
    std::string bytes;
    bool reads;
    std::string message;
  };
  // Large enough that 7z does not shrink its dictionaries and models to the file.
  std::string big(8u << 20, '\0');
  std::mt19937 rng(3);
  for (size_t i = 0; i < big.size(); i += 512) big[i] = static_cast<char>(rng());
  spit(dir_ / "big.bin", big);
  // An LZMA entry whose header asks for a 1 GiB dictionary.
  std::string lzma = made_by("7z a -tzip -mm=LZMA out.zip varied.bin");
  patch32(lzma, data_offset(lzma) + 5, 1u << 30);
  const std::vector<Case> cases = {
      {"LZMA asking for a 1 GiB dictionary", lzma, true, ""},
      {"PPMd with a 16 MiB model", made_by("7z a -tzip -mm=PPMd:mem=16m out.zip big.bin"), false,
       "PPMd needs 16 MiB of working memory, more than the limit of 2 MiB"},
      {"xz with a 16 MiB dictionary", made_by("7z a -tzip -mm=XZ:d=16m out.zip big.bin"), false,
       "xz needs "},
      {"zstd frame of 8 MiB", make_zip({entry_of("big", 93, big, zstd_compress(big, 19))}), false,
       "zstd: the frame's window is larger than the limit of 2 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Reader::open_bytes(c.bytes, small);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Read got = read_entry(*r, 0);
    EXPECT_EQ(got.ok, c.reads) << got.message;
    if (!c.reads) {
      EXPECT_EQ(got.kind, ErrorKind::Data);
      EXPECT_THAT(got.message, HasSubstr(c.message));
      EXPECT_THAT(got.message, HasSubstr("limit of 2 MiB"));
    }
  }
}

// 7z's Deflate64 output uses what plain deflate lacks (far distances, long lengths): zlib refuses
// it, so the inflater above really decoded Deflate64.
TEST_F(ZipReaderTest, Deflate64StreamsAreNotPlainDeflate) {
  const std::string z = made_by("7z a -tzip -mm=Deflate64 out.zip varied.bin");
  const std::string raw = z.substr(data_offset(z), get32(z, local_header(z) + 18));
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out(content_.size() + 1024, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  EXPECT_NE(rc, Z_STREAM_END);
}

// Entries that cannot be opened: encrypted ones (no password is ever given) and unknown methods.
TEST_F(ZipReaderTest, EntriesThatCannotBeOpened) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  std::string unknown = make_zip({entry_of("a", 8, "x", "x")});
  unknown[local_header(unknown) + 8] = 97;  // WavPack
  unknown[central_record(unknown) + 10] = 97;
  const std::vector<Case> cases = {
      {"encrypted Deflate64", made_by("7z a -tzip -psecret -mm=Deflate64 out.zip varied.bin"), "password"},
      {"encrypted LZMA", made_by("7z a -tzip -psecret -mm=LZMA out.zip varied.bin"), "password"},
      {"encrypted deflate", made_by("7z a -tzip -psecret -mm=Deflate out.zip varied.bin"), "password"},
      {"WavPack", unknown, "Compression method 97 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Reader::open_bytes(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Read got = read_entry(*r, 0);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.kind, ErrorKind::Entry);
    EXPECT_THAT(got.message, HasSubstr(c.message));
  }
}

TEST_F(ZipReaderTest, NotAnArchiveAndAStoppedSink) {
  auto bad = Reader::open_bytes("not a zip");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Archive);
  EXPECT_EQ(bad.error().message, "Not a zip archive");

  for (const char* m : {"Deflate", "Deflate64", "PPMd"}) {
    SCOPED_TRACE(m);
    const std::string bytes = made_by(std::string("7z a -tzip -mm=") + m + " out.zip varied.bin");
    auto r = Reader::open_bytes(bytes);
    ASSERT_TRUE(r.ok());
    size_t calls = 0;
    auto got = r->read(0, [&](std::string_view) { return ++calls < 2; });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::Stopped) << got.error().message;
    EXPECT_EQ(calls, 2u);
  }
}

}  // namespace
