/*
 * Reads the numbering part into two flat lists, abstract definitions and the instances that refer
 * to them by id. parse_numbering walks the top level and hands each element to a parser of its
 * own, which reads up to the matching end tag. The ids sit on start tags, so the caller reads them
 * first and passes them in. Links between the lists are not checked while reading;
 * abstract_numbering_for resolves them on lookup, so the two kinds may come in either order.
 */
#include "document-page-renderer/markdown_converters/wordlet/numbering.h"

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// The last attribute named `wanted` read as an unsigned number; 0 when there is none.
OxmlResult<uint32_t> id_attribute(const Event& ev, std::string_view wanted) {
  WORDLET_TRY(auto text, read_last_attribute(ev, wanted));
  // A missing attribute counts as 0, while text that is present but does not read as a number
  // gives an error that stops the parse.
  if (!text) return 0u;
  return read_u32(*text);
}

}  // namespace

// Names are compared exactly, including case. "decimal" has no test of its own and reaches the
// last return together with every unknown name.
NumberFormat parse_number_format(std::string_view t) {
  if (t == "upperRoman") return NumberFormat::UpperRoman;
  if (t == "lowerRoman") return NumberFormat::LowerRoman;
  if (t == "upperLetter") return NumberFormat::UpperLetter;
  if (t == "lowerLetter") return NumberFormat::LowerLetter;
  if (t == "ordinal") return NumberFormat::Ordinal;
  if (t == "bullet") return NumberFormat::Bullet;
  if (t == "none") return NumberFormat::None;
  return NumberFormat::Decimal;
}

// Looks up in two steps: with an instance of num_id 3 and abstract_num_id 1, asking for 3 returns
// the first definition whose id is 1. The pointer refers into abstract_numberings and does not
// survive a change to that vector.
const AbstractNumbering* Numbering::abstract_numbering_for(uint32_t num_id) const {
  for (const auto& inst : instances) {
    if (inst.num_id != num_id) continue;
    for (const auto& a : abstract_numberings) {
      if (a.abstract_num_id == inst.abstract_num_id) return &a;
    }
    // The first matching instance settles the answer: if its definition does not exist, later
    // instances with the same num_id are not tried.
    return nullptr;
  }
  return nullptr;
}

// Expects the reader just behind the start tag of the level and leaves it behind the end tag.
// Settings that do not occur stay unset, so a caller can tell "not given" from a given value.
// Input that ends early returns what was read so far.
OxmlResult<NumberingLevel> parse_numbering_level(XmlReader& reader, uint32_t ilvl) {
  NumberingLevel lvl;
  lvl.ilvl = ilvl;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "lvl"))) return lvl;
    if (ev.is_start()) {
      if (is(ev, "pPr")) {
        WORDLET_TRY(lvl.paragraph_properties, parse_paragraph_properties(reader));
      } else if (is(ev, "rPr")) {
        WORDLET_TRY(lvl.run_properties, parse_run_properties(reader));
      } else {
        // Skips to the end of the unknown element, so that nothing nested in it is taken for a
        // setting of this level.
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "start")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        if (val) {
          WORDLET_TRY(lvl.start, read_u32(*val));
        }
      } else if (is(ev, "numFmt")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        // Without a value the format keeps its earlier state, usually unset. An unknown value is
        // different: it is stored as Decimal.
        if (val) lvl.number_format = parse_number_format(*val);
      } else if (is(ev, "lvlText")) {
        // Assigned without a test, so an element without a value leaves the text unset, even if an
        // earlier one had set it.
        WORDLET_TRY(lvl.level_text, read_val_attribute(ev));
      } else if (is(ev, "lvlJc")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        if (val) {
          WORDLET_TRY(lvl.justification, parse_justification(*val));
        }
      }
    }
  }
}

// Levels are stored in document order under the ilvl they state, and neither sorted nor checked
// for duplicates. The index in the vector is therefore not the level number; compare ilvl instead.
OxmlResult<AbstractNumbering> parse_abstract_numbering(XmlReader& reader, uint32_t abstract_num_id) {
  AbstractNumbering an;
  an.abstract_num_id = abstract_num_id;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "abstractNum"))) return an;
    if (ev.is_start()) {
      if (is(ev, "lvl")) {
        WORDLET_TRY(uint32_t ilvl, id_attribute(ev, "ilvl"));
        WORDLET_TRY(NumberingLevel lvl, parse_numbering_level(reader, ilvl));
        WORDLET_TRY_VOID(push_record(an.levels, std::move(lvl)));
      } else {
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty() && is(ev, "multiLevelType")) {
      WORDLET_TRY(an.multi_level_type, read_val_attribute(ev));
    }
  }
}

// If no abstractNumId with a value is found, abstract_num_id stays 0, which looks the same as a
// real reference to definition 0.
OxmlResult<NumberingInstance> parse_numbering_instance(XmlReader& reader, uint32_t num_id) {
  NumberingInstance inst;
  inst.num_id = num_id;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "num"))) return inst;
    if (ev.is_start()) {
      // Skipping the whole element also keeps the end tags inside it away from the check for the
      // end of this instance.
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));  // level overrides are not modelled
    } else if (ev.is_empty() && is(ev, "abstractNumId")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      if (val) {
        WORDLET_TRY(inst.abstract_num_id, read_u32(*val));
      }
    }
  }
}

OxmlResult<Numbering> parse_numbering(std::string_view xml) {
  RecordBudgetScope budget;
  XmlReader reader(xml);
  Numbering n;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return n;
    if (!ev.is_start()) continue;
    if (is(ev, "abstractNum")) {
      WORDLET_TRY(uint32_t id, id_attribute(ev, "abstractNumId"));
      WORDLET_TRY(AbstractNumbering an, parse_abstract_numbering(reader, id));
      WORDLET_TRY_VOID(push_record(n.abstract_numberings, std::move(an)));
    } else if (is(ev, "num")) {
      WORDLET_TRY(uint32_t id, id_attribute(ev, "numId"));
      WORDLET_TRY(NumberingInstance inst, parse_numbering_instance(reader, id));
      WORDLET_TRY_VOID(push_record(n.instances, inst));
    } else if (!is(ev, "numbering")) {
      // The root is left out of the skip, since skipping it would pass over every definition.
      // Other unknown elements are passed over whole.
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

}  // namespace wordlet_oxml
