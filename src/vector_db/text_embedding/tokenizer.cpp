/*
 * Turns text into the ids a text-embedding model takes, following the components named in its JSON
 * file. Loading checks each section in turn and stops with an error at the first one it does not
 * support, so a Tokenizer is returned only when its settings are complete. Encoding finds the
 * added tokens in the raw text, passes the stretches between them through normalising, word
 * splitting and WordPiece, cuts the ids to the room left by the special tokens, and then fills the
 * template. Character tests work on code points, so text is decoded from UTF-8 for them and
 * encoded again afterwards.
 */
#include "src/vector_db/text_embedding/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/unicode.h"

namespace qel::vector_db::text_embedding {
namespace {

using nlohmann::json;

// Decodes UTF-8 into code points. The byte count is an upper bound for the reserve, as a code
// point takes at least one byte.
std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT advances `i` itself and gives a negative value for an ill-formed sequence. That
    // becomes U+FFFD, which `normalize` drops when clean_text is on.
    U8_NEXT(bytes, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_text(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) unicode::append_utf8(out, c);
  return out;
}

// Tab, line feed and carriage return count as white space, not as control characters.
bool is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c)); }

// What clean_text removes. Format characters count too, so a zero-width space (U+200B) disappears
// instead of separating words.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Ideographs only: Hiragana, Katakana and Hangul lie outside these ranges, so runs of them are not
// split into single characters.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  // In ASCII, symbols count as punctuation along with the real marks: `$` (36) falls in 33 to 47.
  // Beyond ASCII only the Unicode punctuation categories count, so the euro sign, a currency
  // symbol, does not split a word.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    // `char32At` joins a surrogate pair into one code point, and the step is then 2 units instead
    // of 1.
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

// An absent member and an explicit null both come back as a null value, which callers read as
// "this component is not configured". A member of another type is an error.
Result<json> member_object(const json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return json(nullptr);
  if (!it->is_object()) return Err(std::string("tokenizer.json: `") + key + "` is not an object");
  return *it;
}

// A member that is missing or not a boolean gives `fallback`.
bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::string& path, size_t max_length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read the tokenizer file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return from_json(buffer.str(), max_length);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text, size_t max_length) {
  // Exceptions are turned off for the parse, so malformed text yields a discarded value that the
  // next line reports as an error.
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return Err("tokenizer.json is not a JSON object");
  Tokenizer t;
  t.max_length_ = max_length;

  QEL_TRY(json normalizer, member_object(root, "normalizer"));
  if (!normalizer.is_null()) {
    if (normalizer.value("type", "") != "BertNormalizer")
      return Err("tokenizer.json: unsupported normalizer " + normalizer.value("type", std::string("(none)")));
    Normalizer n;
    n.clean_text = flag(normalizer, "clean_text", true);
    n.handle_chinese_chars = flag(normalizer, "handle_chinese_chars", true);
    // Left unset unless the file gives a boolean, because unset differs from false: `normalize`
    // then lets `lowercase` decide.
    if (auto it = normalizer.find("strip_accents"); it != normalizer.end() && it->is_boolean())
      n.strip_accents = it->get<bool>();
    n.lowercase = flag(normalizer, "lowercase", true);
    t.normalizer_ = n;
  }

  QEL_TRY(json pre, member_object(root, "pre_tokenizer"));
  if (!pre.is_null()) {
    if (pre.value("type", "") != "BertPreTokenizer")
      return Err("tokenizer.json: unsupported pre_tokenizer " + pre.value("type", std::string("(none)")));
    // Without this, `words` returns the whole normalised text as a single word.
    t.bert_pre_tokenizer_ = true;
  }

  QEL_TRY(json model, member_object(root, "model"));
  if (model.is_null() || model.value("type", "") != "WordPiece")
    return Err("tokenizer.json: unsupported model " + (model.is_null() ? std::string("(none)") : model.value("type", std::string("(none)"))));
  auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object()) return Err("tokenizer.json: the WordPiece model has no vocabulary");
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_integer()) return Err("tokenizer.json: vocabulary id of " + it.key() + " is not a number");
    t.vocab_.emplace(it.key(), it.value().get<int64_t>());
  }
  const std::string unk = model.value("unk_token", std::string("[UNK]"));
  auto unk_it = t.vocab_.find(unk);
  // `word_piece` falls back to this id whenever a word cannot be built from the vocabulary, so
  // loading fails without it.
  if (unk_it == t.vocab_.end()) return Err("tokenizer.json: the unknown token " + unk + " is not in the vocabulary");
  t.unk_id_ = unk_it->second;
  t.prefix_ = model.value("continuing_subword_prefix", std::string("##"));
  t.max_input_chars_per_word_ = model.value("max_input_chars_per_word", size_t{100});

  if (auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& a : *added) {
      // These options change where a token matches or how much text around it is taken. `encode`
      // does a plain substring search in the raw text, so a token that sets one of them is
      // refused.
      if (flag(a, "normalized", false) || flag(a, "lstrip", false) || flag(a, "rstrip", false) ||
          flag(a, "single_word", false))
        return Err("tokenizer.json: unsupported options of added token " + a.value("content", std::string()));
      if (!a.contains("id") || !a["id"].is_number_integer() || !a.contains("content") || !a["content"].is_string())
        return Err("tokenizer.json: an added token lacks its id or content");
      // An empty content would match at every position with length 0, and the loop in `encode`
      // would never move forward.
      if (a["content"].get<std::string>().empty()) continue;
      t.added_.push_back({a["content"].get<std::string>(), a["id"].get<int64_t>()});
    }
    // `encode` keeps the first token found at the leftmost position, so the order decides ties:
    // with "ab" and "abc" both matching at 0, "abc" is tried first and wins. Tokens of equal
    // length keep the file's order.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  }

  QEL_TRY(json post, member_object(root, "post_processor"));
  if (post.is_null()) {
    // With no post-processor the template is the text alone, with type id 0.
    t.single_.push_back({true, {}, 0});
  } else {
    if (post.value("type", "") != "TemplateProcessing")
      return Err("tokenizer.json: unsupported post_processor " + post.value("type", std::string("(none)")));
    auto single = post.find("single");
    auto specials = post.find("special_tokens");
    if (single == post.end() || !single->is_array() || specials == post.end() || !specials->is_object())
      return Err("tokenizer.json: the template lacks `single` or `special_tokens`");
    bool has_sequence = false;
    for (const auto& piece : *single) {
      if (piece.contains("Sequence")) {
        if (piece["Sequence"].value("id", "") != "A") return Err("tokenizer.json: the single template names sequence B");
        t.single_.push_back({true, {}, piece["Sequence"].value("type_id", int64_t{0})});
        has_sequence = true;
      } else if (piece.contains("SpecialToken")) {
        const std::string id = piece["SpecialToken"].value("id", std::string());
        auto special = specials->find(id);
        if (special == specials->end() || !special->contains("ids") || !(*special)["ids"].is_array())
          return Err("tokenizer.json: the template's special token " + id + " is not defined");
        // The ids come from the template's own `special_tokens` table, not from the vocabulary,
        // and one special token may stand for several ids.
        TemplatePiece p{false, {}, piece["SpecialToken"].value("type_id", int64_t{0})};
        for (const auto& v : (*special)["ids"]) p.ids.push_back(v.get<int64_t>());
        t.single_.push_back(std::move(p));
      } else {
        return Err("tokenizer.json: unsupported template piece");
      }
    }
    // Without a sequence piece the text's ids would have no place in the encoding.
    if (!has_sequence) return Err("tokenizer.json: the single template has no sequence");
  }

  QEL_TRY(json truncation, member_object(root, "truncation"));
  if (!truncation.is_null()) {
    const std::string direction = truncation.value("direction", std::string("Right"));
    if (direction != "Right" && direction != "Left") return Err("tokenizer.json: unsupported truncation " + direction);
    // Left drops ids from the start of the text and Right from its end. Right applies when the
    // file has no truncation section.
    t.truncate_left_ = direction == "Left";
  }
  return t;
}

// The order of steps matters: cleaning, spacing of ideographs, accent stripping, then lowercasing.
// Without a normaliser the text comes back unchanged.
std::string Tokenizer::normalize(std::string_view text) const {
  if (!normalizer_) return std::string(text);
  std::u32string chars = to_chars(text);
  std::u32string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (normalizer_->clean_text) {
      // Tested before white space, so a character that is both is dropped, not turned into a
      // space: a form feed between "a" and "b" gives "ab", whereas a tab gives "a b".
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    // The added spaces make each ideograph a word of its own once `words` splits on white space:
    // "a中b" becomes "a 中 b".
    if (normalizer_->handle_chinese_chars && is_chinese_char(c)) {
      out.push_back(' ');
      out.push_back(c);
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // An explicit strip_accents wins; unset, it follows `lowercase`. Decomposing first separates a
  // letter from its mark: "é" becomes "e" plus U+0301, and dropping the non-spacing mark leaves
  // "e". If the NFD data cannot be loaded, only marks that already stand alone are dropped.
  if (normalizer_->strip_accents.value_or(normalizer_->lowercase)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString s;
    for (char32_t c : out) s.append(static_cast<UChar32>(c));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(s, status) : s;
    std::u32string kept;
    for (char32_t c : to_u32(decomposed))
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
    out = std::move(kept);
  }
  if (normalizer_->lowercase) {
    // Character by character, as the model's tokenizer does: no context-dependent mappings.
    std::u32string lowered;
    lowered.reserve(out.size());
    for (char32_t c : out) {
      icu::UnicodeString one(static_cast<UChar32>(c));
      // The root locale keeps the result independent of the machine's settings; a Turkish locale
      // would lowercase "I" to a dotless "ı". As each character is lowered alone, a capital sigma
      // at the end of a word becomes "σ", not the final form "ς".
      one.toLower(icu::Locale::getRoot());
      // Appended as a string because one character can lower to several: "İ" gives "i" followed by
      // a combining dot.
      lowered += to_u32(one);
    }
    out = std::move(lowered);
  }
  return to_text(out);
}

// White space ends a word and is dropped, while a punctuation character ends a word and becomes
// one itself. "hello, world!" gives "hello", ",", "world", "!". Empty words are never produced.
std::vector<std::string> Tokenizer::words(std::string_view text) const {
  const std::string normalized = normalize(text);
  if (!bert_pre_tokenizer_) return normalized.empty() ? std::vector<std::string>{} : std::vector<std::string>{normalized};
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : to_chars(normalized)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!word.empty()) out.push_back(to_text(word));
      word.clear();
    } else if (is_punctuation(c)) {
      if (!word.empty()) out.push_back(to_text(word));
      word.clear();
      out.push_back(to_text(std::u32string(1, c)));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(to_text(word));
  return out;
}

// Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
// "unaffable" first shrinks from 9 bytes to "un", goes on from byte 2 to match "##aff", and from
// byte 5 matches "##able".
void Tokenizer::word_piece(std::string_view word, std::vector<int64_t>& out) const {
  // The limit counts code points, not bytes, so accented or non-Latin words are not cut off
  // earlier.
  if (unicode::char_count(word) > max_input_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  // Collected apart from `out` because a word succeeds or fails as a whole: if a later part has no
  // match, the pieces already found are dropped and the word gives one unknown id.
  std::vector<int64_t> pieces;
  size_t start = 0;
  std::string candidate;
  while (start < word.size()) {
    size_t end = word.size();
    std::optional<int64_t> found;
    while (start < end) {
      // Pieces after the first are looked up with the prefix, so "able" inside a word matches only
      // the entry "##able".
      candidate.assign(start > 0 ? prefix_ : std::string());
      candidate.append(word.substr(start, end - start));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        found = it->second;
        break;
      }
      // One character shorter.
      do {
        --end;
      } while (end > start && !unicode::is_char_boundary(word, end));
    }
    if (!found) {
      out.push_back(unk_id_);
      return;
    }
    pieces.push_back(*found);
    // A match has at least one character, so `start` moves forward each time and the loop ends.
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

Encoding Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  // Added tokens are matched in the raw text (leftmost, then longest) and kept as they are.
  size_t pos = 0;
  auto plain = [&](std::string_view segment) {
    for (const auto& w : words(segment)) word_piece(w, ids);
  };
  while (pos < text.size()) {
    size_t best_at = std::string_view::npos;
    const AddedToken* best = nullptr;
    for (const auto& a : added_) {
      const size_t at = text.find(a.content, pos);
      // Strictly smaller, so a later token at the same position does not replace an earlier,
      // longer one.
      if (at != std::string_view::npos && (at < best_at)) {
        best_at = at;
        best = &a;
      }
    }
    if (!best) break;
    // Each stretch between added tokens is normalised and split by itself, so no word reaches
    // across an added token.
    plain(text.substr(pos, best_at - pos));
    ids.push_back(best->id);
    pos = best_at + best->content.size();
  }
  if (pos < text.size()) plain(text.substr(pos));

  size_t specials = 0;
  for (const auto& p : single_) specials += p.is_sequence ? 0 : p.ids.size();
  // Special tokens are never cut; the text gives way. With a max_length of 512 and two special
  // ids, 510 ids of text remain. The comparison keeps the unsigned subtraction from wrapping, so
  // room is 0 when the specials fill the limit.
  const size_t room = max_length_ > specials ? max_length_ - specials : 0;
  if (ids.size() > room) {
    if (truncate_left_)
      ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
    else
      ids.resize(room);
  }

  Encoding e;
  for (const auto& p : single_) {
    // Ids and type ids are appended in equal numbers, so the two lists stay parallel, and the mask
    // takes its length from them.
    const auto& part = p.is_sequence ? ids : p.ids;
    e.ids.insert(e.ids.end(), part.begin(), part.end());
    e.type_ids.insert(e.type_ids.end(), part.size(), p.type_id);
  }
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

}  // namespace qel::vector_db::text_embedding
