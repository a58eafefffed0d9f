/*
 * Flattens a paragraph's runs into one inline list. For each run the format is resolved through
 * the styles, its content is gathered in a pending list, and that list is merged and moved to the
 * paragraph's list, inside a link when a hyperlink covers the run. Pictures and page breaks bypass
 * the pending list, which is emptied first. Results are appended to the caller's containers, which
 * are not cleared here. The text helpers at the end also decide whether a floating picture came
 * before any text.
 */
#include "document-page-renderer/markdown_converters/wordlet-md/paragraph.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/overload.h"
#include "common/unicode.h"

namespace wordlet_md {
namespace {

using qel::Overload;
using wordlet_oxml::Paragraph;
using wordlet_oxml::Run;
using wordlet_oxml::RunProperties;
using wordlet_oxml::Styles;

// The source is picked by presence, not by content: the name, then the description, then the
// asset's name. A name that is present but blank therefore yields "image". The second trim handles
// white space inside the quotes, so a quoted " Logo " becomes "Logo".
std::string alternative_text(const wordlet_oxml::Inline& part, const ImageAsset& asset) {
  const std::string& source = part.name ? *part.name : part.description ? *part.description : asset.name;
  std::string_view alt = qel::unicode::trim(source);
  while (!alt.empty() && alt.front() == '"') alt.remove_prefix(1);
  while (!alt.empty() && alt.back() == '"') alt.remove_suffix(1);
  alt = qel::unicode::trim(alt);
  return alt.empty() ? std::string("image") : std::string(alt);
}

void add_picture(const wordlet_oxml::Drawing& drawing, const DocxDocument& document, Inlines& inlines,
                 std::vector<MdImage>& early_images, std::vector<MdImage>& late_images) {
  // A drawing with both parts is treated as in line; the anchor counts only when there is no
  // inline part.
  const wordlet_oxml::Inline* part = drawing.inline_ ? &*drawing.inline_ : nullptr;
  const bool floating = !part && drawing.anchor;
  if (floating) part = &*drawing.anchor;
  if (!part) return;
  const auto asset = std::find_if(document.images.begin(), document.images.end(),
                                  [&](const ImageAsset& a) { return a.relationship_id == part->embed; });
  // A picture whose relationship has no loaded asset is dropped without a trace in the output.
  if (asset == document.images.end()) return;
  MdImage image{asset->name, alternative_text(*part, *asset), part->description, !floating};
  // For a floating picture the blank test sees only what is already in `inlines`, so the caller
  // has to move its pending text there first. An earlier in-line picture also makes the list count
  // as not blank.
  if (!floating)
    inlines.push_back(MdInline::Image{std::move(image)});
  else if (is_blank(inlines))
    early_images.push_back(std::move(image));
  else
    late_images.push_back(std::move(image));
}

// The clear matters because `from` is used again for the rest of the run, and moving the items out
// leaves their husks in the vector.
void move_all(Inlines& from, Inlines& to) {
  for (auto& item : from) to.push_back(std::move(item));
  from.clear();
}

// Merges the item's own children first, then hands them to the last item of `out` if that has the
// same wrapper type. On false the item still holds its merged children and the caller must append
// it.
template <class Wrapper>
bool join_children(Inlines& out, Wrapper& item) {
  item.children = merge_adjacent_inlines(std::move(item.children));
  if (!out.empty()) {
    if (auto* last = std::get_if<Wrapper>(&out.back().value)) {
      for (auto& child : item.children) last->children.push_back(std::move(child));
      return true;
    }
  }
  return false;
}

}  // namespace

// Layers are merged from general to specific: document defaults, the character style with its
// bases, then the run's own properties. The paragraph's style plays no part.
RunFormat effective_run_format(const Run& run, const Styles& styles) {
  RunProperties merged;
  if (styles.doc_defaults && styles.doc_defaults->run_properties) {
    wordlet_oxml::merge_properties(merged, *styles.doc_defaults->run_properties);
  }
  if (run.properties && run.properties->style) {
    const std::vector<const wordlet_oxml::Style*> chain = styles.based_on_chain(*run.properties->style);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Styles of other types in the chain are skipped, so only character formatting is collected.
      if ((*it)->style_type == wordlet_oxml::StyleType::Character && (*it)->run_properties) {
        wordlet_oxml::merge_properties(merged, *(*it)->run_properties);
      }
    }
  }
  if (run.properties) wordlet_oxml::merge_properties(merged, *run.properties);
  RunFormat format;
  format.bold = merged.bold.value_or(false);
  format.italic = merged.italic.value_or(false);
  // The model has one kind of strike-through, so a double one counts as the same. Properties that
  // no layer sets end up false.
  format.strike = merged.strike.value_or(false) || merged.double_strike.value_or(false);
  format.hidden = merged.vanish.value_or(false);
  return format;
}

void convert_paragraph(const Paragraph& paragraph, const DocxDocument& document, NoteReferences& note_references,
                       Inlines& inlines, std::vector<MdImage>& early_images, std::vector<MdImage>& late_images) {
  const size_t run_count = paragraph.runs.size();
  // One slot for each run turns the hyperlinks' run ranges into a lookup by index in the loop
  // below.
  std::vector<std::optional<std::string>> link_targets(run_count);
  for (const wordlet_oxml::Hyperlink& link : paragraph.hyperlinks) {
    std::optional<std::string> target = link.target;
    // The link's own target comes first, then the relationship's, and "#anchor" only when neither
    // is found. With none of the three the runs stay plain text.
    if (!target && link.id) {
      const auto found = document.hyperlinks.find(*link.id);
      if (found != document.hyperlinks.end()) target = found->second;
    }
    if (!target && link.anchor) target = fmt::format("#{}", *link.anchor);
    if (!target) continue;
    // The end is clamped because a range past the last run would write outside the vector. Where
    // ranges overlap, the later hyperlink wins.
    for (size_t i = link.run_start; i < std::min(link.run_end, run_count); ++i) link_targets[i] = target;
  }

  for (size_t index = 0; index < run_count; ++index) {
    const Run& run = paragraph.runs[index];
    const RunFormat format = effective_run_format(run, document.styles);
    // Skips the whole run, pictures and page breaks included, and its note references are not
    // recorded.
    if (format.hidden) continue;
    Inlines pending;
    const auto add_text = [&](std::string t) {
      if (t.empty()) return;
      MdInline text = MdInline::Text{std::move(t)};
      // The nesting order is fixed, strike-through innermost and bold outermost, so that equally
      // formatted neighbours have the same outer type and can be joined. Bold italic "a" becomes
      // Strong{Emphasis{Text}}.
      if (format.strike) text = MdInline::Strikethrough{{std::move(text)}};
      if (format.italic) text = MdInline::Emphasis{{std::move(text)}};
      if (format.bold) text = MdInline::Strong{{std::move(text)}};
      pending.push_back(std::move(text));
    };
    for (const wordlet_oxml::RunContent& item : run.content) {
      // A tab is added as a bare space, outside the run's formatting.
      std::visit(Overload{
                     [&](const wordlet_oxml::RunText& t) { add_text(t.text); },
                     [&](const wordlet_oxml::RunTab&) { pending.push_back(MdInline::Text{" "}); },
                     [&](const wordlet_oxml::RunBreak& b) {
                       if (b.type == wordlet_oxml::BreakType::Page) {
                         move_all(pending, inlines);
                         // An image with an empty source stands for the page break. It goes to the
                         // late list even if no text came before it.
                         late_images.push_back(MdImage{});
                       } else {
                         pending.push_back(MdInline::LineBreak{});
                       }
                     },
                     [&](const wordlet_oxml::Drawing& d) {
                       // Moving the text first keeps it ahead of an in-line picture and lets the
                       // blank test in add_picture see it.
                       move_all(pending, inlines);
                       add_picture(d, document, inlines, early_images, late_images);
                     },
                     [&](const wordlet_oxml::RunField& f) {
                       // The text the field showed: tabs as spaces, breaks as line breaks.
                       std::string line;
                       for (const char ch : f.result) {
                         if (ch == '\n') {
                           // The exchange leaves `line` empty for the next part. A result of "a",
                           // tab, "b", newline, "c" gives the text "a b", a line break and the
                           // text "c".
                           add_text(std::exchange(line, {}));
                           pending.push_back(MdInline::LineBreak{});
                         } else {
                           line += ch == '\t' ? ' ' : ch;
                         }
                       }
                       add_text(std::move(line));
                     },
                     [&](const wordlet_oxml::FootnoteReference& r) {
                       // The prefix keeps footnote 3 and endnote 3 apart as "fn3" and "en3". A
                       // note referred to twice keeps a single entry, because its label is the
                       // key.
                       std::string label = fmt::format("fn{}", r.id);
                       note_references.insert_or_assign(label, std::make_pair(r.id, false));
                       pending.push_back(MdInline::FootnoteRef{std::move(label)});
                     },
                     [&](const wordlet_oxml::EndnoteReference& r) {
                       std::string label = fmt::format("en{}", r.id);
                       note_references.insert_or_assign(label, std::make_pair(r.id, true));
                       pending.push_back(MdInline::FootnoteRef{std::move(label)});
                     },
                 },
                 item);
    }
    // Merging works within one run: plain "a", a tab and "b" become the single text "a b".
    pending = merge_adjacent_inlines(std::move(pending));
    // A run that held only a picture has nothing left by now, and stopping here avoids an empty
    // link.
    if (pending.empty()) continue;
    if (link_targets[index]) {
      inlines.push_back(MdInline::Link{*link_targets[index], std::move(pending)});
    } else {
      move_all(pending, inlines);
    }
  }
}

// Keeps the order of the items. Code, links, pictures, line breaks and note references are never
// joined, so they also keep the items on either side of them apart.
Inlines merge_adjacent_inlines(Inlines inlines) {
  Inlines out;
  out.reserve(inlines.size());
  for (MdInline& item : inlines) {
    bool joined = false;
    if (auto* text = std::get_if<MdInline::Text>(&item.value)) {
      if (!out.empty()) {
        if (auto* last = std::get_if<MdInline::Text>(&out.back().value)) {
          last->text += text->text;
          joined = true;
        }
      }
    } else if (auto* strong = std::get_if<MdInline::Strong>(&item.value)) {
      joined = join_children(out, *strong);
    } else if (auto* emphasis = std::get_if<MdInline::Emphasis>(&item.value)) {
      joined = join_children(out, *emphasis);
    } else if (auto* strike = std::get_if<MdInline::Strikethrough>(&item.value)) {
      joined = join_children(out, *strike);
    }
    // A joined item has already given its content to the last one in `out`; appending it as well
    // would repeat the text.
    if (!joined) out.push_back(std::move(item));
  }
  return out;
}

// The replacement for line breaks is passed down the recursion, so breaks inside bold or linked
// text follow it too. Link targets are left out.
std::string inline_text(const Inlines& inlines, std::string_view line_break) {
  std::string out;
  for (const MdInline& item : inlines) {
    std::visit(Overload{
                   [&](const MdInline::Text& t) { out += t.text; },
                   [&](const MdInline::Code& c) { out += c.text; },
                   [&](const MdInline::Strong& s) { out += inline_text(s.children, line_break); },
                   [&](const MdInline::Emphasis& e) { out += inline_text(e.children, line_break); },
                   [&](const MdInline::Strikethrough& s) { out += inline_text(s.children, line_break); },
                   [&](const MdInline::Link& l) { out += inline_text(l.children, line_break); },
                   [&](const MdInline::Image& i) { out += i.image.alt; },
                   [&](const MdInline::LineBreak&) { out += line_break; },
                   [&](const MdInline::FootnoteRef& f) { out += "[^" + f.label + "]"; },
               },
               item.value);
  }
  return out;
}

std::string inline_plain_text(const Inlines& inlines) { return inline_text(inlines, "\n"); }

bool is_blank(const Inlines& inlines) {
  // Pictures are looked for first, since one with an empty alternative text would add nothing to
  // the plain text and pass for blank. An empty list is blank, and so is one of line breaks alone,
  // as they become newlines.
  for (const MdInline& item : inlines) {
    if (std::holds_alternative<MdInline::Image>(item.value)) return false;
  }
  return qel::unicode::is_blank(inline_plain_text(inlines));
}

}  // namespace wordlet_md
