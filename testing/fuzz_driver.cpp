// Standalone replacement for libFuzzer's main: replays every file of the corpus folders given on the
// command line, then feeds mutations of them (and random bytes) for a bounded number of iterations.
// A crash or sanitizer report fails the test; the seed is printed so a failure can be replayed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long iterations = 10000;
  uint64_t seed = std::random_device{}();
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::strtol(argv[i] + 13, nullptr, 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(argv[i], ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  std::printf("fuzz driver: seed=%llu corpus=%zu iterations=%ld\n", static_cast<unsigned long long>(seed),
              corpus.size(), iterations);
  std::fflush(stdout);
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  if (corpus.empty()) corpus.emplace_back();

  std::mt19937_64 rng(seed);
  std::string buf;
  for (long i = 0; i < iterations; ++i) {
    buf = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = buf.empty() ? 0 : rng() % (buf.size() + 1);
      switch (rng() % 6) {
        case 0: buf.insert(buf.begin() + pos, static_cast<char>(rng())); break;
        case 1: if (pos < buf.size()) buf.erase(pos, 1 + rng() % 4); break;
        case 2: if (pos < buf.size()) buf[pos] = static_cast<char>(rng()); break;
        case 3: if (!buf.empty()) buf.insert(pos, buf.substr(rng() % buf.size(), 1 + rng() % 16)); break;
        case 4: if (pos < buf.size()) buf[pos] ^= static_cast<char>(1u << (rng() % 8)); break;
        default: if (pos < buf.size()) buf.resize(pos); break;
      }
    }
    if (buf.size() > 1 << 16) buf.resize(1 << 16);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  }
  std::printf("fuzz driver: done\n");
  return 0;
}
