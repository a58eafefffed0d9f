#include "document-page-renderer/tests/peer_words.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace document_page_renderer::peer {

Words words(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normal;
  nfkc->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(normal);
  Words out;
  std::string word;
  bool letters = false;
  const auto flush = [&] {
    if (!word.empty() && letters) ++out[word];
    word.clear();
    letters = false;
  };
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(normal.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(normal.data(), i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(normal, static_cast<size_t>(start), static_cast<size_t>(i - start));
      letters = letters || !u_isdigit(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

Words missing(const Words& peer, const Words& ours) {
  Words out;
  for (const auto& [w, count] : peer) {
    const auto found = ours.find(w);
    const int have = found == ours.end() ? 0 : found->second;
    if (have < count) out[w] = count - have;
  }
  return out;
}

std::string describe(const Words& words) {
  std::string out;
  for (const auto& [w, n] : words) out += w + (n > 1 ? "x" + std::to_string(n) : "") + " ";
  return out;
}

double recall(const Words& peer, const Words& ours) {
  double total = 0, kept = 0;
  for (const auto& [w, count] : peer) {
    const auto found = ours.find(w);
    total += count;
    kept += std::min(count, found == ours.end() ? 0 : found->second);
  }
  return total == 0 ? 1.0 : kept / total;
}

}  // namespace document_page_renderer::peer
