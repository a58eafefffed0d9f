// Interface files compiled into the program (Brotli-compressed, found through a perfect hash) and
// the provider that serves them to the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {

// The seeded FNV-1a hash shared by the asset compiler and the lookup.
constexpr std::uint64_t asset_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

struct EmbeddedFile {
  std::string_view path;  // begins with "/"
  const unsigned char* data;  // Brotli stream
  std::size_t size;
};

// A collision-free table: slot asset_path_hash(path, seed) % slots.size() holds the file's index or -1.
struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::int32_t> slots;
  std::uint32_t seed = 0;

  const EmbeddedFile* find(std::string_view path) const;
};

struct InterfaceAssets {
  EmbeddedTable files;
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" of inline scripts
  std::map<std::string_view, std::vector<std::string_view>> page_hashes;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  // The decompressed bytes of a file, or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<std::string> list() const = 0;
  // The script hashes that apply to a page: the global ones, then the page's own.
  virtual std::vector<std::string_view> csp_hashes(std::string_view page) const = 0;
};

class EmbeddedAssetProvider : public AssetProvider {
 public:
  explicit EmbeddedAssetProvider(InterfaceAssets assets) : assets_(std::move(assets)) {}
  std::optional<std::string> get(std::string_view path) const override;
  std::vector<std::string> list() const override;
  std::vector<std::string_view> csp_hashes(std::string_view page) const override;

 private:
  InterfaceAssets assets_;
};

// Decompresses one Brotli stream; nothing when it is corrupt.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The content type served for a path, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace qel::shell
