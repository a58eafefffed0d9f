// A small tar writer for archive tests: entries of any type flag, GNU long names, pax headers and
// GNU sparse files, written block by block through an xz encoder (or plainly) into a file, so a
// test can make payloads of hundreds of MiB without holding them in memory.
//
//   auto tar = qel::testing::TarWriter::create(dir / "payload.tar.xz");
//   tar->file("ext/extension.json", R"({"id":"x",...})");
//   tar->directory("ext/assets");
//   tar->entry({.name = "ext/link", .type = '2', .link = "../x"});
//   tar->finish();
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

class TarWriter {
 public:
  struct Entry {
    std::string name;  // over 100 bytes is an error: use long_name() or pax() first
    char type = '0';
    std::string data{};
    // Data of this many zero bytes instead of `data` (streamed).
    std::optional<uint64_t> zeros{};
    // The size the header declares; by default the data's length. The data written stays as given.
    std::optional<uint64_t> declared_size{};
    std::string link{};
    uint32_t mode = 0644;
    uint64_t mtime = 1700000000;
    bool base256_size = false;  // the size field in base-256 instead of octal
  };

  // Compressed with xz (preset 0) unless `xz` is false.
  static std::unique_ptr<TarWriter> create(const std::filesystem::path& file, bool xz = true);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  void entry(const Entry& e);
  void file(const std::string& name, std::string_view data, uint32_t mode = 0644);
  void directory(const std::string& name);
  // A GNU long-name record ('L') for the next entry.
  void long_name(const std::string& name);
  // A pax header: 'x' for the next entry, 'g' global.
  void pax(const std::map<std::string, std::string>& records, char type = 'x');
  // A GNU sparse file ('S'): each chunk's bytes at its offset of a file of `real_size` bytes.
  void sparse(const std::string& name, uint64_t real_size, const std::vector<std::pair<uint64_t, std::string>>& chunks);
  // Bytes as they are (for broken archives).
  void raw(std::string_view bytes);
  // Writes the end-of-archive blocks (unless `end_marker` is false) and closes the file; false
  // when anything failed on the way.
  bool finish(bool end_marker = true);

 private:
  TarWriter() = default;
  void header(const Entry& e, uint64_t size, std::string_view extra = {});
  void put(std::string_view bytes);
  void pad(uint64_t size);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::testing
