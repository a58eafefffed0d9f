// The tokenizer of the text-embedding model, read from the model's `tokenizer.json`: a BERT
// normaliser, the BERT pre-tokeniser, a WordPiece vocabulary, a template that puts the special
// tokens around the text, and truncation to the model's input length. A file that asks for any
// other component fails to load rather than tokenising differently from the model's training.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace qel::vector_db::text_embedding {

struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;  // 1 per token: one text is never padded
};

class Tokenizer {
 public:
  // `max_length` caps the encoding, special tokens included (the file's own truncation, when it
  // has a smaller one, applies instead).
  static Result<Tokenizer> from_json(std::string_view json_text, size_t max_length);
  static Result<Tokenizer> from_file(const std::string& path, size_t max_length);

  Encoding encode(std::string_view text) const;
  // The text as the model's words after normalising and pre-tokenising (for tests).
  std::vector<std::string> words(std::string_view text) const;

 private:
  struct Normalizer {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    std::optional<bool> strip_accents;
    bool lowercase = true;
  };
  struct TemplatePiece {
    bool is_sequence = false;
    std::vector<int64_t> ids;  // a special token's ids
    int64_t type_id = 0;
  };
  struct AddedToken {
    std::string content;
    int64_t id = 0;
  };

  std::string normalize(std::string_view text) const;
  void word_piece(std::string_view word, std::vector<int64_t>& out) const;

  std::optional<Normalizer> normalizer_;
  bool bert_pre_tokenizer_ = false;
  std::unordered_map<std::string, int64_t> vocab_;
  int64_t unk_id_ = 0;
  std::string prefix_ = "##";
  size_t max_input_chars_per_word_ = 100;
  std::vector<TemplatePiece> single_;
  std::vector<AddedToken> added_;  // longest first
  size_t max_length_ = 512;
  bool truncate_left_ = false;
};

}  // namespace qel::vector_db::text_embedding
