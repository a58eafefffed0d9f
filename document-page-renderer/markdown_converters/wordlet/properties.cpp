/*
 * Reads the formatting elements of runs, paragraphs and sections into plain records, and lays one
 * set of run properties over another. Functions that take an Event read the attributes of that one
 * tag. Those that take the XmlReader expect the element's start tag to have been consumed already
 * and read through its end tag, so that the caller's loop resumes at the next sibling;
 * parse_paragraph_properties relies on this when it hands over to the run, border, tab and section
 * parsers. Input that ends early gives back what was read so far, while a value that does not
 * parse ends the whole call with an error.
 */
#include "document-page-renderer/markdown_converters/wordlet/properties.h"

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// Sets `field` to the val attribute read as a number; a missing val changes nothing.
template <class T, class Parse>
OxmlStatus read_val_number(const Event& ev, std::optional<T>& field, Parse parse) {
  WORDLET_TRY(auto val, read_val_attribute(ev));
  if (val) {
    // Parsing into a local first leaves the field untouched when the text is not a number; the
    // error then goes up to the caller.
    WORDLET_TRY(T n, parse(*val));
    field = n;
  }
  return {};
}

// Any other text, the empty one included, counts as false and is not an error.
bool one_or_true(const std::string& v) { return v == "1" || v == "true"; }

}  // namespace

// Keeps the three values as text without checking them, so an unusual pattern or colour cannot
// fail the parse.
OxmlResult<Shading> parse_shading(const Event& tag) {
  Shading s;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "val"))
      s.pattern = std::move(value);
    else if (xml_name_matches(key, "color"))
      s.color = std::move(value);
    else if (xml_name_matches(key, "fill"))
      s.fill = std::move(value);
    return {};
  }));
  return s;
}

// Takes its properties from the self-closing children only. When an element is repeated, the later
// one replaces what the earlier one set.
OxmlResult<RunProperties> parse_run_properties(XmlReader& reader) {
  RunProperties rp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return rp;
    if (ev.is_start()) {
      // An element with content is passed over whole. A recorded formatting change, for one, holds
      // an rPr of its own: its children must not be taken for current properties, and its end tag
      // would end this loop too soon.
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    } else if (ev.is_end()) {
      if (is(ev, "rPr")) return rp;
    } else if (ev.is_empty()) {
      if (is(ev, "rStyle")) {
        // Assigns whatever the attribute gives, so an rStyle without val leaves the style absent,
        // even if an earlier one had set it. The number readers below differ, as they keep the
        // earlier value.
        WORDLET_TRY(rp.style, read_val_attribute(ev));
      } else if (is(ev, "rFonts")) {
        WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
          // The names are tried as whole alternatives, with explicit fonts and theme references
          // going to separate fields. Choosing between the two is left to the user of the record.
          if (xml_name_matches(key, "ascii"))
            rp.font_ascii = std::move(value);
          else if (xml_name_matches(key, "hAnsi"))
            rp.font_h_ansi = std::move(value);
          else if (xml_name_matches(key, "eastAsia"))
            rp.font_east_asia = std::move(value);
          else if (xml_name_matches(key, "cs"))
            rp.font_cs = std::move(value);
          else if (xml_name_matches(key, "asciiTheme"))
            rp.font_ascii_theme = std::move(value);
          else if (xml_name_matches(key, "hAnsiTheme"))
            rp.font_h_ansi_theme = std::move(value);
          return {};
        }));
      } else if (is(ev, "b")) {
        WORDLET_TRY(rp.bold, read_on_off(ev));
      } else if (is(ev, "bCs")) {
        WORDLET_TRY(rp.bold_cs, read_on_off(ev));
      } else if (is(ev, "i")) {
        WORDLET_TRY(rp.italic, read_on_off(ev));
      } else if (is(ev, "iCs")) {
        WORDLET_TRY(rp.italic_cs, read_on_off(ev));
      } else if (is(ev, "strike")) {
        WORDLET_TRY(rp.strike, read_on_off(ev));
      } else if (is(ev, "dstrike")) {
        WORDLET_TRY(rp.double_strike, read_on_off(ev));
      } else if (is(ev, "caps")) {
        WORDLET_TRY(rp.caps, read_on_off(ev));
      } else if (is(ev, "smallCaps")) {
        WORDLET_TRY(rp.small_caps, read_on_off(ev));
      } else if (is(ev, "vanish") || is(ev, "webHidden")) {
        WORDLET_TRY(rp.vanish, read_on_off(ev));
      } else if (is(ev, "u")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        if (val) {
          WORDLET_TRY(rp.underline, parse_underline(*val));
        } else {
          // An underline element without val still asks for an underline, so it becomes a single
          // one instead of being ignored.
          rp.underline = Underline::Single;
        }
      } else if (is(ev, "sz")) {
        // The number is stored in the file's own unit, half-points: an sz of 24 means 12 points
        // and is kept as 24.
        WORDLET_TRY_VOID(read_val_number(ev, rp.size, read_u32));
      } else if (is(ev, "szCs")) {
        WORDLET_TRY_VOID(read_val_number(ev, rp.size_cs, read_u32));
      } else if (is(ev, "w")) {
        WORDLET_TRY_VOID(read_val_number(ev, rp.width_scale, read_u32));
      } else if (is(ev, "spacing")) {
        // Character spacing and position are signed, as text can be tightened or lowered; the
        // sizes and the width scale above are not.
        WORDLET_TRY_VOID(read_val_number(ev, rp.character_spacing, read_i32));
      } else if (is(ev, "position")) {
        WORDLET_TRY_VOID(read_val_number(ev, rp.position, read_i32));
      } else if (is(ev, "color")) {
        // A colour can carry a literal value and a theme name together. Both are kept, and neither
        // is resolved here.
        WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
          if (xml_name_matches(key, "val"))
            rp.color = std::move(value);
          else if (xml_name_matches(key, "themeColor"))
            rp.theme_color = std::move(value);
          return {};
        }));
      } else if (is(ev, "highlight")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        // Without val the highlight stays as it was; a val that is not a known colour name fails
        // the parse.
        if (val) {
          WORDLET_TRY(rp.highlight, parse_highlight_color(*val));
        }
      } else if (is(ev, "vertAlign")) {
        WORDLET_TRY(rp.vertical_align, read_val_attribute(ev));
      } else if (is(ev, "shd")) {
        WORDLET_TRY(rp.shading, parse_shading(ev));
      }
    }
  }
}

// Lays `o` over `t`: a property that is present in `o` replaces the one in `t`, and an absent one
// leaves it alone. With size 24 and colour "FF0000" in `t` and only size 28 in `o`, the result is
// size 28 in the same colour. A property added to RunProperties needs a line here too, or it will
// not be carried over.
void merge_properties(RunProperties& t, const RunProperties& o) {
  auto take = [](auto& dst, const auto& src) {
    // The test is for presence, not for the value, so a position of 0 in `o` does replace a
    // position of 6 in `t`.
    if (src) dst = src;
  };
  take(t.style, o.style);
  take(t.font_ascii, o.font_ascii);
  take(t.font_h_ansi, o.font_h_ansi);
  take(t.font_east_asia, o.font_east_asia);
  take(t.font_cs, o.font_cs);
  take(t.font_ascii_theme, o.font_ascii_theme);
  take(t.font_h_ansi_theme, o.font_h_ansi_theme);
  take(t.bold, o.bold);
  take(t.bold_cs, o.bold_cs);
  take(t.italic, o.italic);
  take(t.italic_cs, o.italic_cs);
  take(t.underline, o.underline);
  take(t.strike, o.strike);
  take(t.double_strike, o.double_strike);
  take(t.size, o.size);
  take(t.size_cs, o.size_cs);
  take(t.color, o.color);
  take(t.theme_color, o.theme_color);
  take(t.highlight, o.highlight);
  take(t.caps, o.caps);
  take(t.small_caps, o.small_caps);
  take(t.vertical_align, o.vertical_align);
  take(t.character_spacing, o.character_spacing);
  take(t.width_scale, o.width_scale);
  take(t.position, o.position);
  // Shading is replaced as one unit: a fill in `t` is lost when `o` has a shading without a fill.
  take(t.shading, o.shading);
  take(t.vanish, o.vanish);
}

// Reads one border side from its tag. The colour is kept as text, but an unknown style or a size
// or space that is not an unsigned number fails the parse.
OxmlResult<Border> parse_border(const Event& tag) {
  Border b;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "val")) {
      WORDLET_TRY(b.style, parse_border_style(value));
    } else if (xml_name_matches(key, "sz")) {
      WORDLET_TRY(b.size, read_u32(value));
    } else if (xml_name_matches(key, "space")) {
      WORDLET_TRY(b.space, read_u32(value));
    } else if (xml_name_matches(key, "color")) {
      b.color = std::move(value);
    }
    return {};
  }));
  return b;
}

// The position is signed because a tab stop may lie to the left of the text margin. Attributes
// other than these three are ignored.
OxmlResult<TabStop> parse_tab_stop(const Event& tag) {
  TabStop t;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "val")) {
      WORDLET_TRY(t.alignment, parse_tab_alignment(value));
    } else if (xml_name_matches(key, "pos")) {
      WORDLET_TRY(t.position, read_i32(value));
    } else if (xml_name_matches(key, "leader")) {
      WORDLET_TRY(t.leader, parse_tab_leader(value));
    }
    return {};
  }));
  return t;
}

// Keeps only what describes a drop cap, namely its kind and its height in lines; the other frame
// attributes are passed over without being checked.
OxmlResult<FrameProperties> parse_frame_properties(const Event& tag) {
  FrameProperties f;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "dropCap")) {
      f.drop_cap = std::move(value);
    } else if (xml_name_matches(key, "lines")) {
      WORDLET_TRY(f.lines, read_u32(value));
    }
    return {};
  }));
  return f;
}

// Called after the pBdr start tag. A side that does not occur keeps its initial state in the
// record, and one that occurs twice takes the later border.
OxmlResult<ParagraphBorders> parse_paragraph_borders(XmlReader& reader) {
  ParagraphBorders pb;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "pBdr"))) return pb;
    if (!ev.is_empty()) continue;
    // Every self-closing child is read as a border before its name is looked at.
    WORDLET_TRY(Border b, parse_border(ev));
    // The direction-neutral names start and end are filed as left and right, without regard to the
    // direction of the paragraph. A border under an unknown name is dropped, but only after its
    // values have parsed.
    if (is(ev, "top"))
      pb.top = std::move(b);
    else if (is(ev, "bottom"))
      pb.bottom = std::move(b);
    else if (is(ev, "left") || is(ev, "start"))
      pb.left = std::move(b);
    else if (is(ev, "right") || is(ev, "end"))
      pb.right = std::move(b);
    else if (is(ev, "between"))
      pb.between = std::move(b);
    else if (is(ev, "bar"))
      pb.bar = std::move(b);
  }
}

// Collects the tab stops in document order, neither sorted nor merged by position.
OxmlResult<std::vector<TabStop>> parse_tabs(XmlReader& reader) {
  std::vector<TabStop> tabs;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tabs"))) return tabs;
    if (ev.is_empty() && is(ev, "tab")) {
      WORDLET_TRY(TabStop t, parse_tab_stop(ev));
      // Appending goes through push_record, which reports a status and can refuse; a refusal ends
      // the parse.
      WORDLET_TRY_VOID(push_record(tabs, std::move(t)));
    }
  }
}

namespace {

// The level and the list id are read independently, so one may be set without the other. An id of
// 0 is stored like any other number, and its meaning is left to the user of the record.
OxmlStatus read_numbering_reference(XmlReader& reader, ParagraphProperties& pp) {
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "numPr"))) return {};
    if (!ev.is_empty()) continue;
    if (is(ev, "ilvl"))
      WORDLET_TRY_VOID(read_val_number(ev, pp.numbering_level, read_u32));
    else if (is(ev, "numId"))
      WORDLET_TRY_VOID(read_val_number(ev, pp.numbering_id, read_u32));
  }
}

// Only stores the raw figures. What `line` means depends on lineRule: 360 under the rule "auto" is
// one and a half lines of 240, while under "exact" it is 18 points, so the two fields have to be
// read together.
OxmlStatus read_spacing(const Event& ev, ParagraphProperties& pp) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "before")) {
      WORDLET_TRY(pp.spacing_before, read_i32(value));
    } else if (xml_name_matches(key, "after")) {
      WORDLET_TRY(pp.spacing_after, read_i32(value));
    } else if (xml_name_matches(key, "line")) {
      WORDLET_TRY(pp.line_spacing, read_i32(value));
    } else if (xml_name_matches(key, "lineRule")) {
      pp.line_rule = std::move(value);
    } else if (xml_name_matches(key, "beforeAutospacing")) {
      pp.before_autospacing = one_or_true(value);
    } else if (xml_name_matches(key, "afterAutospacing")) {
      pp.after_autospacing = one_or_true(value);
    }
    return {};
  });
}

OxmlStatus read_indentation(const Event& ev, ParagraphProperties& pp) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    // Both spellings fill one field; if a tag carries both, the one that comes later in attribute
    // order wins.
    if (xml_name_matches(key, "left") || xml_name_matches(key, "start")) {
      WORDLET_TRY(pp.indent_left, read_i32(value));
    } else if (xml_name_matches(key, "right") || xml_name_matches(key, "end")) {
      WORDLET_TRY(pp.indent_right, read_i32(value));
    } else if (xml_name_matches(key, "firstLine")) {
      WORDLET_TRY(pp.indent_first_line, read_i32(value));
    } else if (xml_name_matches(key, "hanging")) {
      // A hanging indent is kept as the positive number written in the file and apart from the
      // first-line indent: a value of 360 is stored as 360, not as a first-line indent of -360.
      WORDLET_TRY(pp.indent_hanging, read_i32(value));
    }
    return {};
  });
}

}  // namespace

// Treats a child by the form it arrives in. Children with content go to the parser for that
// element or are skipped, self-closing ones are read from their attributes, and the pPr end tag or
// the end of input finishes the record.
OxmlResult<ParagraphProperties> parse_paragraph_properties(XmlReader& reader) {
  ParagraphProperties pp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return pp;
    if (ev.is_end()) {
      if (is(ev, "pPr")) return pp;
    } else if (ev.is_start()) {
      if (is(ev, "rPr")) {
        // These are the run properties written inside the paragraph's own pPr. They are kept as a
        // nested record and are not merged into anything here.
        WORDLET_TRY(pp.run_properties, parse_run_properties(reader));
      } else if (is(ev, "numPr")) {
        WORDLET_TRY_VOID(read_numbering_reference(reader, pp));
      } else if (is(ev, "pBdr")) {
        WORDLET_TRY(pp.borders, parse_paragraph_borders(reader));
      } else if (is(ev, "tabs")) {
        WORDLET_TRY(pp.tabs, parse_tabs(reader));
      } else if (is(ev, "sectPr")) {
        // A sectPr inside a paragraph closes a section at that paragraph, so it belongs to this
        // record.
        WORDLET_TRY(pp.section, parse_section_properties(reader));
      } else if (is(ev, "framePr")) {
        // The attributes are read from the event before skip_element moves the reader on to the
        // frame's end tag.
        WORDLET_TRY(pp.frame, parse_frame_properties(ev));
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      } else {
        // Skipping whole keeps the nesting right: a recorded paragraph change holds a pPr of its
        // own, whose end tag would otherwise end this loop.
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "pStyle")) {
        WORDLET_TRY(pp.style, read_val_attribute(ev));
      } else if (is(ev, "jc")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        // A jc without val leaves the justification unset, while an unknown val is an error.
        if (val) {
          WORDLET_TRY(pp.justification, parse_justification(*val));
        }
      } else if (is(ev, "spacing")) {
        WORDLET_TRY_VOID(read_spacing(ev, pp));
      } else if (is(ev, "ind")) {
        WORDLET_TRY_VOID(read_indentation(ev, pp));
      } else if (is(ev, "keepNext")) {
        WORDLET_TRY(pp.keep_next, read_on_off(ev));
      } else if (is(ev, "keepLines")) {
        WORDLET_TRY(pp.keep_lines, read_on_off(ev));
      } else if (is(ev, "pageBreakBefore")) {
        WORDLET_TRY(pp.page_break_before, read_on_off(ev));
      } else if (is(ev, "widowControl")) {
        WORDLET_TRY(pp.widow_control, read_on_off(ev));
      } else if (is(ev, "suppressAutoHyphens")) {
        WORDLET_TRY(pp.suppress_auto_hyphens, read_on_off(ev));
      } else if (is(ev, "bidi")) {
        WORDLET_TRY(pp.bidi, read_on_off(ev));
      } else if (is(ev, "outlineLvl")) {
        WORDLET_TRY_VOID(read_val_number(ev, pp.outline_level, read_u32));
      } else if (is(ev, "shd")) {
        WORDLET_TRY(pp.shading, parse_shading(ev));
      } else if (is(ev, "framePr")) {
        WORDLET_TRY(pp.frame, parse_frame_properties(ev));
      }
    }
  }
}

// Reads the attributes alone and leaves the list of single columns empty. parse_section_properties
// adds the `col` children when the element has content.
OxmlResult<Columns> parse_columns(const Event& tag) {
  Columns c;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "num")) {
      WORDLET_TRY(c.count, read_u32(value));
    } else if (xml_name_matches(key, "space")) {
      WORDLET_TRY(c.space, read_i32(value));
    } else if (xml_name_matches(key, "equalWidth")) {
      c.equal_width = one_or_true(value);
    } else if (xml_name_matches(key, "sep")) {
      c.separator = one_or_true(value);
    }
    return {};
  }));
  return c;
}

namespace {

OxmlStatus read_page_size(const Event& ev, SectionProperties& sp) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "w")) {
      WORDLET_TRY(sp.page_width, read_i32(value));
    } else if (xml_name_matches(key, "h")) {
      WORDLET_TRY(sp.page_height, read_i32(value));
    } else if (xml_name_matches(key, "orient")) {
      if (value == "portrait")
        sp.orientation = PageOrientation::Portrait;
      else if (value == "landscape")
        sp.orientation = PageOrientation::Landscape;
      else
        return qel::Err(OxmlError::invalid_value("invalid ST_PageOrientation: " + value));
    }
    return {};
  });
}

// Margins are signed. Start and end are filed as left and right, and a name that is not listed is
// ignored once its value has parsed as a number.
OxmlStatus read_page_margins(const Event& ev, SectionProperties& sp) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    WORDLET_TRY(int32_t n, read_i32(value));  // every value is a number, whatever its name
    if (xml_name_matches(key, "top"))
      sp.margin_top = n;
    else if (xml_name_matches(key, "right") || xml_name_matches(key, "end"))
      sp.margin_right = n;
    else if (xml_name_matches(key, "bottom"))
      sp.margin_bottom = n;
    else if (xml_name_matches(key, "left") || xml_name_matches(key, "start"))
      sp.margin_left = n;
    else if (xml_name_matches(key, "gutter"))
      sp.margin_gutter = n;
    else if (xml_name_matches(key, "header"))
      sp.margin_header = n;
    else if (xml_name_matches(key, "footer"))
      sp.margin_footer = n;
    return {};
  });
}

OxmlResult<Column> read_column(const Event& ev) {
  Column col;
  WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    // As with the page margins, parsing comes before the name is looked at, so a value that is not
    // a number fails even under an unknown name.
    WORDLET_TRY(int32_t n, read_i32(value));
    if (xml_name_matches(key, "w"))
      col.width = n;
    else if (xml_name_matches(key, "space"))
      col.space = n;
    return {};
  }));
  return col;
}

// Appends one header or footer reference to `into`; the caller chooses the list, since both
// elements have the same form.
OxmlStatus read_reference(const Event& ev, std::vector<HeaderFooterReference>& into) {
  HeaderFooterReference ref;
  WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "type")) {
      // An unknown type is read as the default kind and is not an error.
      ref.kind = value == "even"    ? HeaderFooterKind::Even
                 : value == "first" ? HeaderFooterKind::First
                                    : HeaderFooterKind::Default;
    } else if (xml_name_matches(key, "id")) {
      ref.relationship_id = std::move(value);
    }
    return {};
  }));
  // A reference without a relationship id leads to no part, so it is dropped without an error.
  if (ref.relationship_id.empty()) return {};
  // Measured before the push, because the move takes the string out of `ref`.
  const uint64_t extra = heap_bytes(ref.relationship_id);
  return push_record(into, std::move(ref), extra);
}

}  // namespace

// Fills the fields for the children it knows and keeps the others as XML text in raw_children, in
// document order. An element counts as known only in the form its branch expects: a pgSz with an
// end tag of its own, for example, is kept as text.
OxmlResult<SectionProperties> parse_section_properties(XmlReader& reader) {
  SectionProperties sp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return sp;
    if (ev.is_end()) {
      if (is(ev, "sectPr")) return sp;
    } else if (ev.is_start()) {
      if (is(ev, "cols")) {
        // The attributes come from the start tag and so are read before the loop below takes
        // further events from the reader.
        WORDLET_TRY(Columns cols, parse_columns(ev));
        // Only empty `col` children count: any child with content (a `col` with an end tag of its
        // own included) is passed over whole, so nothing inside it is taken for a column.
        while (true) {
          WORDLET_TRY(Event inner, next_event(reader));
          // This leaves the inner loop only. At the end of input the columns read so far are still
          // stored below.
          if (inner.is_eof() || (inner.is_end() && is(inner, "cols"))) break;
          if (inner.is_start()) {
            WORDLET_TRY_VOID(skip_element(reader, inner.name()));
          } else if (inner.is_empty() && is(inner, "col")) {
            WORDLET_TRY(Column col, read_column(inner));
            WORDLET_TRY_VOID(push_record(cols.columns, std::move(col)));
          }
        }
        // Stored once the children are in, so that the section receives the attributes and the
        // column list together.
        sp.columns = std::move(cols);
      } else {
        // Capturing consumes the element through its end tag. That also covers a recorded section
        // change, whose inner sectPr would otherwise end the outer loop.
        WORDLET_TRY(std::string xml, capture_element_xml(reader, ev));
        // The size of the captured text is taken while `xml` still owns it, and is passed along so
        // that push_record can take the string's own memory into account.
        const uint64_t extra = heap_bytes(xml);
        WORDLET_TRY_VOID(push_record(sp.raw_children, std::move(xml), extra));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "pgSz")) {
        WORDLET_TRY_VOID(read_page_size(ev, sp));
      } else if (is(ev, "pgMar")) {
        WORDLET_TRY_VOID(read_page_margins(ev, sp));
      } else if (is(ev, "type")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        if (val) {
          WORDLET_TRY(sp.section_type, parse_section_type(*val));
        }
      } else if (is(ev, "cols")) {
        // A self-closing cols has no children to read, so its attributes are the whole of it: a
        // num of 2 gives a count of 2 and an empty column list.
        WORDLET_TRY(sp.columns, parse_columns(ev));
      } else if (is(ev, "headerReference")) {
        WORDLET_TRY_VOID(read_reference(ev, sp.header_references));
      } else if (is(ev, "footerReference")) {
        WORDLET_TRY_VOID(read_reference(ev, sp.footer_references));
      } else if (is(ev, "titlePg")) {
        sp.title_page = true;
      } else {
        // The self-closing form has no end tag to read up to, so the text is built from the event
        // alone and the reader is not needed.
        WORDLET_TRY(std::string xml, capture_empty_element_xml(ev));
        const uint64_t extra = heap_bytes(xml);
        WORDLET_TRY_VOID(push_record(sp.raw_children, std::move(xml), extra));
      }
    }
  }
}

}  // namespace wordlet_oxml
