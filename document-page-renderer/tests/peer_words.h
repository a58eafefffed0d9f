// Words of a text as the peer comparisons count them, and what one count lacks of another.
#pragma once

#include <map>
#include <string>

namespace document_page_renderer::peer {

using Words = std::map<std::string, int>;

// Words: maximal runs of letters and digits after compatibility normalisation (ligatures split);
// runs of digits alone are not words.
Words words(const std::string& text);
// The peer's words that ours lack, with how many are missing.
Words missing(const Words& peer, const Words& ours);
// The share of the peer's words (counted with repeats) that ours hold as often: 1 when the peer has none.
double recall(const Words& peer, const Words& ours);
std::string describe(const Words& words);

}  // namespace document_page_renderer::peer
