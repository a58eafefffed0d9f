// Build tool: compresses the built-in catalogue (a JSON text) into one raw deflate stream (no zlib
// or gzip framing) and writes it as a C++ source file with the bytes and the inflated length.
//
//   sizora_embed_catalogue <input.json> <output.cpp>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool deflate_raw(const std::string& in, std::vector<unsigned char>& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input.json> <output.cpp>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> packed;
  if (!deflate_raw(text, packed)) {
    std::fprintf(stderr, "deflate failed\n");
    return 1;
  }
  std::string src =
      "// Generated from the built-in catalogue at build time; do not edit.\n"
      "#include \"sizora-core/src/models/embedded_catalogue.h\"\n\n"
      "namespace qel::sizora::models {\n\nnamespace {\nconst unsigned char kPacked[] = {";
  for (size_t i = 0; i < packed.size(); ++i) {
    if (i % 24 == 0) src += "\n   ";
    src += " " + std::to_string(packed[i]) + ",";
  }
  src += "\n};\n}  // namespace\n\n"
         "std::span<const unsigned char> embedded_catalogue_deflate() { return {kPacked, sizeof kPacked}; }\n"
         "size_t embedded_catalogue_text_size() { return " +
         std::to_string(text.size()) + "; }\n\n}  // namespace qel::sizora::models\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << src;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
