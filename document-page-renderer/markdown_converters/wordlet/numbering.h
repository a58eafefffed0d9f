// The numbering part: abstract numbering definitions with their levels, and the numbering
// instances that paragraphs refer to. No level is inherited or defaulted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/properties.h"

namespace wordlet_oxml {

enum class NumberFormat { Decimal, UpperRoman, LowerRoman, UpperLetter, LowerLetter, Ordinal, Bullet, None };

struct NumberingLevel {
  uint32_t ilvl = 0;
  std::optional<uint32_t> start;
  std::optional<NumberFormat> number_format;
  std::optional<std::string> level_text;
  std::optional<Justification> justification;
  std::optional<ParagraphProperties> paragraph_properties;
  std::optional<RunProperties> run_properties;
  bool operator==(const NumberingLevel&) const = default;
};

struct AbstractNumbering {
  uint32_t abstract_num_id = 0;
  std::optional<std::string> multi_level_type;
  std::vector<NumberingLevel> levels;
  bool operator==(const AbstractNumbering&) const = default;
};

struct NumberingInstance {
  uint32_t num_id = 0;
  uint32_t abstract_num_id = 0;
  bool operator==(const NumberingInstance&) const = default;
};

struct Numbering {
  std::vector<AbstractNumbering> abstract_numberings;
  std::vector<NumberingInstance> instances;
  // The abstract numbering of the first instance with `num_id`, or nullptr.
  const AbstractNumbering* abstract_numbering_for(uint32_t num_id) const;
};

OxmlResult<Numbering> parse_numbering(std::string_view xml);
OxmlResult<AbstractNumbering> parse_abstract_numbering(XmlReader& reader, uint32_t abstract_num_id);
OxmlResult<NumberingInstance> parse_numbering_instance(XmlReader& reader, uint32_t num_id);
OxmlResult<NumberingLevel> parse_numbering_level(XmlReader& reader, uint32_t ilvl);
NumberFormat parse_number_format(std::string_view text);

inline const AbstractNumbering* abstract_numbering_for(const Numbering& n, uint32_t num_id) {
  return n.abstract_numbering_for(num_id);
}

}  // namespace wordlet_oxml
