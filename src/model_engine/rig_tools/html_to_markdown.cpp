/*
 * Turns an HTML page into Markdown by parsing it into a tree and walking that with an explicit
 * stack, so deep nesting costs no call stack. Entering a node gathers text into one inline buffer
 * or starts a block; leaving an element wraps what it added in markers or ends its block. A block
 * boundary flushes the buffer as a paragraph to the line writer, which adds the quote and list
 * prefixes in force and the blank line that was asked for. Table cells borrow the same buffer, and
 * a table is written when it closes. When parsing fails for a reason other than time, the page
 * comes back as it was.
 */
#include "src/model_engine/rig_tools/html_to_markdown.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "src/model_engine/rig_tools/html_document.h"

namespace qel::model_engine::rig_tools {
namespace {

// Works on single bytes, so a no-break space in UTF-8 (two bytes above 0x7F) is not white space
// here and stays in the text.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_blank(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_space); }

// Where the text between the white space at both ends of `s` begins and ends.
std::pair<size_t, size_t> blank_ends(std::string_view s) {
  // For a string of white space alone both results equal its length, so callers get an empty
  // middle and an empty tail.
  size_t lead = 0;
  while (lead < s.size() && is_ascii_space(s[lead])) ++lead;
  size_t end = s.size();
  while (end > lead && is_ascii_space(s[end - 1])) --end;
  return {lead, end};
}

// Drops leading white space but keeps one space for a trailing run: "  a \n b " becomes "a b ".
// Input that is all white space gives an empty string, which inline_code takes as nothing to
// write.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (space && !out.empty()) out.push_back(' ');
  return out;
}

// What an element does to the Markdown.
enum class Role {
  Transparent,  // only its content counts (span, font, unknown elements, ...)
  Skip,         // neither it nor its content appears
  Block,        // a paragraph boundary before and after
  Heading,
  List,
  ListItem,
  Quote,
  Pre,
  Code,
  Strong,
  Emphasis,
  Strike,
  Link,
  Image,
  Break,
  Rule,
  Table,
  Row,
  Cell,
};

// Decided by the tag alone. A tag that is not listed is Transparent, so its text still reaches the
// output; content to be hidden has to be listed under Skip.
Role role_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: return Role::Skip;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: return Role::Heading;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR: return Role::List;
    case GUMBO_TAG_LI: return Role::ListItem;
    case GUMBO_TAG_BLOCKQUOTE: return Role::Quote;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT: return Role::Pre;
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_TT: return Role::Code;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B: return Role::Strong;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I: return Role::Emphasis;
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE: return Role::Strike;
    case GUMBO_TAG_A: return Role::Link;
    case GUMBO_TAG_IMG: return Role::Image;
    case GUMBO_TAG_BR: return Role::Break;
    case GUMBO_TAG_HR: return Role::Rule;
    case GUMBO_TAG_TABLE: return Role::Table;
    case GUMBO_TAG_TR: return Role::Row;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH: return Role::Cell;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML: return Role::Block;
    default: return Role::Transparent;
  }
}

// A link or image destination: in angle brackets when it holds characters an inline destination
// cannot.
std::string destination(std::string_view url) {
  std::string_view u = url;
  while (!u.empty() && is_ascii_space(u.front())) u.remove_prefix(1);
  while (!u.empty() && is_ascii_space(u.back())) u.remove_suffix(1);
  // White space, parentheses, angle brackets or control characters would end or break a bare
  // destination. "a b(1)" therefore becomes "<a b(1)>".
  bool plain = std::none_of(u.begin(), u.end(), [](char c) {
    return is_ascii_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) return std::string(u);
  std::string out = "<";
  for (char c : u) {
    // Angle brackets and line breaks are not allowed inside the bracketed form either, so they are
    // percent-encoded.
    if (c == '<') out += "%3C";
    else if (c == '>') out += "%3E";
    else if (c == '\n' || c == '\r') out += "%0A";
    else out.push_back(c);
  }
  return out + ">";
}

// A code span around `text` (white space already collapsed).
std::string code_span(std::string_view text) {
  // The fence must be longer than the longest run of backticks inside, or the span would end
  // early: "a``b" has a run of 2 and gets a fence of 3.
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A backtick at either end would merge with the fence, so a space goes between them on both
  // sides. Markdown readers strip that pair of spaces again.
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  std::string out = fence;
  if (pad) out += ' ';
  out += text;
  if (pad) out += ' ';
  return out + fence;
}

// Holds the state of one conversion. run() moves the output away at its end, so a converter serves
// one document.
class Converter {
 public:
  explicit Converter(rt::Deadline deadline) : deadline_(deadline) {}

  // None when the deadline passes first.
  std::optional<std::string> run(const GumboNode* document) {
    struct Frame {
      // One open element: the next child to visit, the role open() settled on, and for inline
      // roles the length of inline_ when the element began.
      const GumboNode* node;
      unsigned next = 0;
      Role role = Role::Transparent;
      size_t mark = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({document});
    size_t steps = 0;
    while (!stack.empty()) {
      // The clock is read once per 4096 steps, a step being one child visited or one element left.
      // A page with fewer steps finishes without looking at the deadline.
      if (++steps % 4096 == 0 && deadline_.expired()) return std::nullopt;
      Frame& f = stack.back();
      const GumboVector* kids = html::children_of(f.node);
      if (kids && f.next < kids->length) {
        const auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
        Frame opened{child};
        // push_back may move the stack's storage and leave f dangling, so f.next is advanced
        // before this and f is not touched after it.
        if (open(child, opened.role, opened.mark)) stack.push_back(opened);
        continue;
      }
      // The document node was never passed to open(), so it has no role to close.
      if (f.node != document) close(f.node, f.role, f.mark);
      stack.pop_back();
    }
    // Flushes text that no closing element ended. The trim below then leaves exactly one newline
    // at the end, or an empty string for a page without content.
    boundary(Gap::Blank);
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    if (!out_.empty()) out_ += '\n';
    return std::move(out_);
  }

 private:
  // The order matters, because boundary() compares the values to keep the larger request.
  // emit_lines() writes an empty line for Blank alone.
  enum class Gap { None, Line, Blank };
  // What a quote or list item puts before its lines: first on the line that opens it, rest on the
  // later ones. For item 10 these are "10. " and four spaces, which keeps later lines inside the
  // item.
  struct Prefix {
    std::string first, rest;
    bool used = false;
  };
  struct ListState {
    bool ordered = false;
    long number = 1;
    bool has_items = false;
  };
  // Cells are stored already trimmed and escaped; rows may differ in length.
  struct TableState {
    std::vector<std::vector<std::string>> rows;
  };

  // True when the element's content is walked (and `close` runs for it).
  bool open(const GumboNode* node, Role& role, size_t& mark) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA: text(node->v.text.text); return false;
      case GUMBO_NODE_WHITESPACE: space(); return false;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
      default: return false;
    }
    // role refers to the caller's frame, so changing it here or in open_in_cell() also changes
    // what close() does for this element.
    role = role_of(node->v.element.tag);
    if (in_cell()) return open_in_cell(node, role, mark);
    switch (role) {
      case Role::Skip: return false;
      case Role::Transparent: return true;
      case Role::Block: boundary(Gap::Blank); return true;
      case Role::Heading:
        boundary(Gap::Blank);
        ++headings_open_;
        return true;
      case Role::List: {
        // A list inside an item follows the item's text directly; a list elsewhere is set off by a
        // blank line.
        boundary(lists_.empty() || items_open_ == 0 ? Gap::Blank : Gap::Line);
        ListState list;
        list.ordered = node->v.element.tag == GUMBO_TAG_OL;
        if (auto start = html::attribute(node, "start")) {
          char* end = nullptr;
          const std::string s(*start);
          long n = std::strtol(s.c_str(), &end, 10);
          // Accepts a whole number of at most nine digits, the most Markdown allows in a list
          // marker. "5x", "-1" or an overflowing value leaves the count at 1.
          if (end && *end == '\0' && !s.empty() && n >= 0 && n < 1000000000) list.number = n;
        }
        lists_.push_back(list);
        return true;
      }
      case Role::ListItem: {
        if (lists_.empty()) {  // an item outside a list counts as a plain block
          boundary(Gap::Blank);
          role = Role::Block;
          return true;
        }
        ListState& list = lists_.back();
        // Text standing loose in the list before this item is flushed first, while the new marker
        // is not yet in force.
        boundary(list.has_items ? Gap::Line : Gap::None);
        list.has_items = true;
        const std::string marker = list.ordered ? std::to_string(list.number++) + ". " : "- ";
        // The marker is not written yet; it goes out with the first line of the item's content. A
        // quote or list opened at once thus shares the line, as in "- 1. a".
        prefixes_.push_back({marker, std::string(marker.size(), ' ')});
        ++items_open_;
        return true;
      }
      case Role::Quote:
        boundary(Gap::Blank);
        prefixes_.push_back({"> ", "> "});
        return true;
      case Role::Pre: pre_block(node); return false;
      case Role::Code: inline_code(node); return false;
      case Role::Strong:
      case Role::Emphasis:
      case Role::Strike:
      // Remembers where the element's text starts so that close() can wrap it. A space still
      // pending is added after this mark, and wrap() and link() move it out again.
      case Role::Link: mark = inline_.size(); return true;
      case Role::Image: image(node); return false;
      case Role::Break: hard_break(); return false;
      case Role::Rule:
        // The blank line is needed for meaning too: "---" right under a paragraph would turn that
        // paragraph into a heading.
        boundary(Gap::Blank);
        emit_lines("---");
        gap_ = Gap::Blank;
        return false;
      case Role::Table:
        boundary(Gap::Blank);
        tables_.emplace_back();
        return true;
      case Role::Row:
        if (!tables_.empty()) tables_.back().rows.emplace_back();
        return true;
      case Role::Cell:
        if (tables_.empty()) return true;
        // Ensures a row exists for as long as a cell is open, which close() relies on when it
        // takes rows.back().
        if (tables_.back().rows.empty()) tables_.back().rows.emplace_back();
        // From here until this cell closes, open() hands elements to open_in_cell() and boundary()
        // adds only a space.
        cell_open_ = true;
        inline_.clear();
        pending_space_ = false;
        return true;
    }
    return true;
  }

  // Inside a table cell everything becomes one line of text.
  bool open_in_cell(const GumboNode* node, Role& role, size_t& mark) {
    switch (role) {
      case Role::Skip: return false;
      case Role::Code:
      case Role::Pre: inline_code(node); return false;
      case Role::Image: image(node); return false;
      case Role::Strong:
      case Role::Emphasis:
      case Role::Strike:
      case Role::Link: mark = inline_.size(); return true;
      case Role::Transparent: return true;
      default:
        // Covers blocks, lists and whole nested tables. Since a nested cell turns Transparent too,
        // its end does not close the outer cell.
        space();
        role = Role::Transparent;  // no close handling: a boundary inside a cell is a space
        return true;
    }
  }

  void close(const GumboNode* node, Role role, size_t mark) {
    switch (role) {
      case Role::Block:
      case Role::Quote:
      case Role::List:
        // Flushed before the prefix is popped, so the last paragraph of a quote still gets its ">
        // ".
        boundary(Gap::Blank);
        if (role == Role::Quote && !prefixes_.empty()) prefixes_.pop_back();
        if (role == Role::List && !lists_.empty()) lists_.pop_back();
        break;
      case Role::Heading: {
        if (headings_open_ > 0) --headings_open_;
        // Relies on gumbo numbering the tags H1 to H6 consecutively: H3 gives 2 + 1 = 3 hash
        // signs.
        const int level = node->v.element.tag - GUMBO_TAG_H1 + 1;
        std::string line = trimmed_inline();
        for (char& c : line) {
          if (c == '\n') c = ' ';
        }
        // Cleared before boundary() is called, or the heading's text would also come out as a
        // paragraph.
        inline_.clear();
        pending_space_ = false;
        if (!line.empty()) {
          boundary(Gap::Blank);
          emit_lines(std::string(static_cast<size_t>(level), '#') + " " + line);
          gap_ = Gap::Blank;
        }
        break;
      }
      case Role::ListItem: {
        boundary(Gap::None);
        if (!prefixes_.empty()) {
          // An item without output has not shown its marker yet; the empty line writes it bare, as
          // "-" or "1.".
          if (!prefixes_.back().used) emit_lines("");
          prefixes_.pop_back();
        }
        if (items_open_ > 0) --items_open_;
        // Overrides a Blank left by a paragraph or nested list in the item, so that the next item
        // follows without an empty line.
        gap_ = Gap::Line;
        break;
      }
      case Role::Strong: wrap(mark, "**"); break;
      case Role::Emphasis: wrap(mark, "*"); break;
      case Role::Strike: wrap(mark, "~~"); break;
      case Role::Link: link(node, mark); break;
      case Role::Cell:
        if (cell_open_ && !tables_.empty()) {
          std::string cell = trimmed_inline();
          std::string escaped;
          for (char c : cell) {
            if (c == '\n') {
              escaped += ' ';
              continue;
            }
            // A bare "|" would start a new column. It is escaped here and not in text(), as it is
            // special only in tables; this way code spans and link destinations in the cell are
            // covered as well.
            if (c == '|') escaped += '\\';
            escaped += c;
          }
          tables_.back().rows.back().push_back(std::move(escaped));
          inline_.clear();
          pending_space_ = false;
          cell_open_ = false;
        }
        break;
      case Role::Table:
        if (!tables_.empty()) {
          TableState table = std::move(tables_.back());
          tables_.pop_back();
          emit_table(table);
        }
        break;
      default: break;
    }
  }

  bool in_cell() const { return cell_open_; }

  // Text with white space collapsed and Markdown's special characters escaped.
  void text(std::string_view s) {
    // A multi-byte UTF-8 character passes unchanged, as none of its bytes equals an ASCII
    // character. "a_b" becomes "a\_b".
    for (char c : s) {
      if (is_ascii_space(c)) {
        space();
        continue;
      }
      if (pending_space_) {
        if (!inline_.empty() && inline_.back() != '\n') inline_ += ' ';
        pending_space_ = false;
      }
      switch (c) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '[':
        case ']':
        case '<':
        case '>':
        case '~': inline_ += '\\'; break;
        default: break;
      }
      inline_ += c;
    }
  }
  // Only notes the space; it is written when more content follows. Runs of white space thus
  // collapse even across elements, and none appears at the start of a paragraph or after a hard
  // break.
  void space() { pending_space_ = true; }
  // For Markdown that is already built, such as code spans and images: it is added without
  // escaping.
  void append_inline(std::string_view s) {
    if (pending_space_) {
      if (!inline_.empty() && inline_.back() != '\n') inline_ += ' ';
      pending_space_ = false;
    }
    inline_ += s;
  }

  void hard_break() {
    // Headings and table cells have to stay on one line.
    if (in_cell() || headings_open_ > 0) {
      space();
      return;
    }
    pending_space_ = false;
    while (!inline_.empty() && inline_.back() == ' ') inline_.pop_back();
    // A backslash before the newline is Markdown's hard break. A break with nothing before it, or
    // right after another, is dropped: two <br> in a row give one.
    if (!inline_.empty() && inline_.back() != '\n') inline_ += "\\\n";
  }

  void inline_code(const GumboNode* node) {
    const std::string content = collapse_spaces(html::text_content(node));
    if (content.empty()) return;
    append_inline(code_span(content));
  }

  void image(const GumboNode* node) {
    auto src = html::attribute(node, "src");
    // Without a usable source nothing is written, not even the alternative text.
    if (!src || is_blank(*src)) return;
    std::string alt;
    if (auto a = html::attribute(node, "alt")) {
      for (char c : collapse_spaces(*a)) {
        if (c == '[' || c == ']' || c == '\\') alt += '\\';
        alt += c;
      }
    }
    append_inline("![" + alt + "](" + destination(*src) + ")");
  }

  // Puts `marker` around what was added since `mark`, white space at its ends kept outside.
  void wrap(size_t mark, std::string_view marker) {
    // The buffer is shorter than the mark when a block inside the element has flushed it; that
    // text is already written and stays without markers.
    if (mark > inline_.size()) return;
    std::string segment = inline_.substr(mark);
    if (is_blank(segment)) return;
    // Markers do not work with white space on their inner side. For "a <b>b</b>" the mark is 1 and
    // the segment " b", so the result is "a **b**".
    const auto [lead, end] = blank_ends(segment);
    std::string core = segment.substr(lead, end - lead);
    std::string trail = segment.substr(end);
    if (pending_space_) {
      trail += ' ';
      pending_space_ = false;
    }
    // A trailing hard-break backslash belongs after the closing marker.
    if (!core.empty() && core.back() == '\\' && !trail.empty() && trail.front() == '\n') {
      core.pop_back();
      trail.insert(trail.begin(), '\\');
    }
    // Reached when the segment was a hard break alone. inline_ has not been cut yet, so the break
    // stays as it was.
    if (core.empty()) return;
    inline_.resize(mark);
    inline_ += segment.substr(0, lead);
    inline_ += marker;
    inline_ += core;
    inline_ += marker;
    inline_ += trail;
  }

  void link(const GumboNode* node, size_t mark) {
    auto href = html::attribute(node, "href");
    // A link without a destination, or below without a label, leaves its text in place as plain
    // text.
    if (!href || is_blank(*href) || mark > inline_.size()) return;
    std::string segment = inline_.substr(mark);
    const auto [lead, end] = blank_ends(segment);
    std::string label = segment.substr(lead, end - lead);
    if (label.empty()) return;
    for (char& c : label) {
      if (c == '\n') c = ' ';
    }
    inline_.resize(mark);
    inline_ += segment.substr(0, lead);
    inline_ += "[" + label + "](" + destination(*href) + ")";
    inline_ += segment.substr(end);
  }

  // The gathered inline text without white space and hard breaks at its ends.
  std::string trimmed_inline() const {
    std::string_view s = inline_;
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    // Repeats because removing a break's backslash can uncover more white space. "a\" plus a
    // newline ends as "a", while an escaped backslash, two in a row, is kept.
    while (true) {
      while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
      // Escaped backslashes come in pairs; an odd one at the end is a hard break's.
      size_t backslashes = 0;
      while (backslashes < s.size() && s[s.size() - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      s.remove_suffix(1);
    }
    return std::string(s);
  }

  // Takes the text of the whole subtree as it stands, with no escaping and no collapsing, so
  // markup inside the block, such as highlighting spans, disappears.
  void pre_block(const GumboNode* node) {
    std::string code = html::text_content(node);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::string language;
    auto language_of = [](const GumboNode* e) -> std::string {
      auto cls = html::attribute(e, "class");
      if (!cls) return {};
      std::string_view rest = *cls;
      while (!rest.empty()) {
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
        size_t n = 0;
        while (n < rest.size() && !is_ascii_space(rest[n])) ++n;
        std::string_view word = rest.substr(0, n);
        for (std::string_view p : {"language-", "lang-"}) {
          // "language-cpp" gives "cpp"; a bare "language-" names nothing and the search goes on to
          // the next class.
          if (word.starts_with(p) && word.size() > p.size()) return std::string(word.substr(p.size()));
        }
        rest.remove_prefix(n);
      }
      return {};
    };
    language = language_of(node);
    // The class often sits on a <code> inside the <pre>; only direct children are looked at.
    if (language.empty()) {
      if (const GumboVector* kids = html::children_of(node)) {
        for (unsigned i = 0; i < kids->length && language.empty(); ++i) {
          const auto* k = static_cast<const GumboNode*>(kids->data[i]);
          if (html::is_element(k) && k->v.element.tag == GUMBO_TAG_CODE) language = language_of(k);
        }
      }
    }
    size_t longest = 0, run = 0;
    for (char c : code) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // At least three backticks, and one more than the longest run in the code, so a block that
    // contains three gets a fence of four.
    const std::string fence(std::max<size_t>(3, longest + 1), '`');
    boundary(Gap::Blank);
    // Passed on as one text so that emit_lines() puts the prefixes before every line; in a list
    // item the code is thereby indented with it.
    emit_lines(fence + language + "\n" + code + (code.empty() ? "" : "\n") + fence);
    gap_ = Gap::Blank;
  }

  // Ends the paragraph being gathered and asks for at least `gap` before the next block.
  void boundary(Gap gap) {
    if (in_cell()) {
      space();
      return;
    }
    std::string para = trimmed_inline();
    inline_.clear();
    pending_space_ = false;
    if (!para.empty()) {
      // Characters that would start a block construct at the beginning of the paragraph.
      const char first = para.front();
      // Other openers such as ">", "*" and "`" in page text were already escaped by text().
      bool escape = first == '#' || first == '+' || first == '-' || first == '=';
      if (!escape && first >= '0' && first <= '9') {
        size_t i = 0;
        while (i < para.size() && para[i] >= '0' && para[i] <= '9') ++i;
        // "1. May" would start a list and becomes "1\. May"; the backslash goes before the dot or
        // parenthesis, as a digit cannot be escaped.
        if (i < para.size() && (para[i] == '.' || para[i] == ')')) para.insert(i, "\\");
      }
      if (escape) para.insert(0, "\\");
      emit_lines(para);
      // emit_lines() has used up the earlier request, so this one replaces it.
      gap_ = gap;
      return;
    }
    // With no text to flush the request can only grow, so several blocks closing in a row still
    // give one blank line.
    if (gap > gap_) gap_ = gap;
  }

  std::string line_prefix(bool mark_used) {
    std::string p;
    for (auto& entry : prefixes_) {
      // Outer entries come first. An entry's marker is written once; after that its rest stands in
      // for it.
      if (!entry.used && mark_used) {
        p += entry.first;
        entry.used = true;
      } else {
        p += entry.used ? entry.rest : entry.first;
      }
    }
    return p;
  }

  void emit_lines(std::string_view text) {
    // The gap is written only when another block follows, and not at the top of the output.
    if (!out_.empty() && gap_ == Gap::Blank) {
      std::string blank;
      for (const auto& entry : prefixes_) blank += entry.used ? entry.rest : entry.first;
      while (!blank.empty() && blank.back() == ' ') blank.pop_back();
      // A list marker not yet written must not stand on the blank line.
      bool pending_marker = std::any_of(prefixes_.begin(), prefixes_.end(), [](const Prefix& p) { return !p.used; });
      if (pending_marker) {
        blank.clear();
        // Only the entries before the first unwritten marker count. For a new item in an open
        // quote the separating line is ">", which keeps the quote in one piece.
        for (const auto& entry : prefixes_) {
          if (!entry.used) break;
          blank += entry.rest;
        }
        while (!blank.empty() && blank.back() == ' ') blank.pop_back();
      }
      out_ += blank;
      out_ += '\n';
    }
    gap_ = Gap::None;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      std::string prefix = line_prefix(true);
      // Trailing spaces are cut on empty lines, so an empty line of code in a list item carries no
      // indentation.
      if (line.empty()) {
        while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
      }
      out_ += prefix;
      out_ += line;
      out_ += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void emit_table(const TableState& table) {
    size_t columns = 0;
    // The widest row sets the column count and shorter rows are filled up with empty cells. A
    // table without cells writes nothing.
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    std::string text;
    bool first = true;
    auto add_row = [&](const std::vector<std::string>& row) {
      text += "|";
      for (size_t i = 0; i < columns; ++i) {
        text += ' ';
        if (i < row.size()) text += row[i];
        text += " |";
      }
      text += '\n';
    };
    for (const auto& row : table.rows) {
      if (row.empty() && !first) continue;
      add_row(row);
      // Markdown tables need a header, so the first row serves as one whether its cells are <th>
      // or <td>. Rows {a, b} and {c} give "| a | b |", "| --- | --- |" and "| c |  |".
      if (first) {
        text += "|";
        for (size_t i = 0; i < columns; ++i) text += " --- |";
        text += '\n';
        first = false;
      }
    }
    // emit_lines() ends the last line itself; a newline left here would add an empty line.
    text.pop_back();
    boundary(Gap::Blank);
    emit_lines(text);
    gap_ = Gap::Blank;
  }

  rt::Deadline deadline_;
  // Finished lines, prefixes included.
  std::string out_;
  // Content of the paragraph, heading or cell being gathered, already escaped as Markdown.
  std::string inline_;
  bool pending_space_ = false;
  Gap gap_ = Gap::None;
  // Open quotes and list items, outermost first.
  std::vector<Prefix> prefixes_;
  std::vector<ListState> lists_;
  std::vector<TableState> tables_;
  int items_open_ = 0;
  int headings_open_ = 0;
  bool cell_open_ = false;
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  auto document = html::Document::parse(html);
  if (!document) return std::string(html);
  // With a deadline that never passes run() returns a value, so it can be dereferenced directly.
  // The document must outlive the call, since the nodes live in its arena.
  return *Converter(rt::Deadline::never()).run(document->root());
}

Result<std::string> html_to_markdown(std::string_view html, rt::Deadline deadline) {
  auto document = html::Document::parse_until(html, deadline);
  if (!document.ok()) {
    // Running out of time is reported as an error; another parse failure falls back to the page
    // itself.
    if (document.error().kind == html::kTimeLimitKind) return Err(std::move(document).error());
    return std::string(html);
  }
  // The same deadline covers parsing and conversion together.
  auto markdown = Converter(deadline).run(document->root());
  if (!markdown) return Err(html::kTimeLimitText, html::kTimeLimitKind);
  return std::move(*markdown);
}

}  // namespace qel::model_engine::rig_tools
