#include "document-page-renderer/markdown_converters/wordlet/text_boxes.h"

#include <string>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

// g++ 12 reports the members of blocks moved inside std::variant as maybe uninitialized when the
// block list grows; they are initialised by their constructors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace wordlet_oxml {
namespace {

using wordlet_oxml::BlockContent;
using wordlet_oxml::Event;
using wordlet_oxml::OxmlStatus;
using wordlet_oxml::XmlReader;

bool is(const Event& ev, std::string_view wanted) { return wordlet_oxml::xml_name_matches(ev.name(), wanted); }

// The box whose start tag was just read, up to its end tag.
OxmlStatus read_box(XmlReader& reader, std::vector<BlockContent>& out) {
  while (true) {
    auto next = wordlet_oxml::next_event(reader);
    if (!next.ok()) return qel::Err(std::move(next).error());
    const Event ev = std::move(next).value();
    if (ev.is_eof() || (ev.is_end() && is(ev, "txbxContent"))) return {};
    if (!ev.is_start()) continue;
    if (is(ev, "p")) {
      auto p = wordlet_oxml::parse_paragraph(reader);
      if (!p.ok()) return qel::Err(std::move(p).error());
      out.push_back(BlockContent{std::move(p).value()});
    } else if (is(ev, "tbl")) {
      auto t = wordlet_oxml::parse_table(reader);
      if (!t.ok()) return qel::Err(std::move(t).error());
      out.push_back(BlockContent{std::move(t).value()});
    } else if (auto st = wordlet_oxml::skip_element(reader, ev.name()); !st.ok()) {
      return st;
    }
  }
}

OxmlStatus read_boxes(std::string_view xml, std::vector<BlockContent>& out) {
  XmlReader reader(xml);
  // Per open mc:AlternateContent: whether one of its choices held a box.
  std::vector<bool> alternates;
  while (true) {
    auto next = wordlet_oxml::next_event(reader);
    if (!next.ok()) return qel::Err(std::move(next).error());
    const Event ev = std::move(next).value();
    if (ev.is_eof()) return {};
    if (ev.is_end()) {
      if (is(ev, "AlternateContent") && !alternates.empty()) alternates.pop_back();
      continue;
    }
    if (!ev.is_start()) continue;
    if (is(ev, "AlternateContent")) {
      alternates.push_back(false);
    } else if ((is(ev, "Choice") || is(ev, "Fallback")) && !alternates.empty() && alternates.back()) {
      if (auto st = wordlet_oxml::skip_element(reader, ev.name()); !st.ok()) return st;
    } else if (is(ev, "txbxContent")) {
      for (size_t i = 0; i < alternates.size(); ++i) alternates[i] = true;
      if (auto st = read_box(reader, out); !st.ok()) return st;
    }
  }
}

}  // namespace

std::vector<BlockContent> text_box_blocks(std::string_view captured_xml) {
  std::vector<BlockContent> out;
  if (captured_xml.find("txbxContent") == std::string_view::npos) return out;
  if (!read_boxes(captured_xml, out).ok()) out.clear();
  return out;
}

std::vector<BlockContent> paragraph_text_boxes(const wordlet_oxml::Paragraph& paragraph) {
  std::vector<BlockContent> out;
  const auto add = [&](std::string_view xml) {
    for (auto& block : text_box_blocks(xml)) out.push_back(std::move(block));
  };
  for (const auto& run : paragraph.runs) {
    for (const auto& item : run.content) {
      const auto* drawing = std::get_if<wordlet_oxml::Drawing>(&item);
      if (!drawing) continue;
      if (drawing->inline_ && drawing->inline_->raw_xml) add(*drawing->inline_->raw_xml);
      if (drawing->anchor && drawing->anchor->raw_xml) add(*drawing->anchor->raw_xml);
    }
    for (const std::string& xml : run.raw_elements) add(xml);
  }
  for (const auto& raw : paragraph.raw_elements) add(raw.xml);
  return out;
}

namespace {
thread_local int text_box_depth = 0;
}  // namespace

TextBoxLevel::TextBoxLevel() { ++text_box_depth; }
TextBoxLevel::~TextBoxLevel() { --text_box_depth; }
bool TextBoxLevel::room() { return text_box_depth < kMaxTextBoxDepth; }

}  // namespace wordlet_oxml
