#include "src/model_engine/rig_tools/html_bounds.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qel::model_engine::rig_tools::html {
namespace {

using Names = std::unordered_set<std::string_view>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements without content: never on the stack.
const Names kVoid{"area",  "base",  "basefont", "bgsound", "br",    "col",  "embed", "frame", "hr",
                  "image", "img",   "input",    "keygen",  "link",  "meta", "param", "source", "track",
                  "wbr"};
// The elements an end tag of an ordinary or formatting element does not reach past.
const Names kSpecial{"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                     "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
                     "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
                     "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
                     "input", "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav",
                     "noembed", "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script",
                     "search", "section", "select", "source", "style", "summary", "table", "tbody", "td",
                     "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp",
                     "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "svg", "math"};
// The elements an end tag of a block element does not reach past (the scope boundaries, with
// select and button added: the model may stop early, never late).
const Names kScopeBoundary{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                           "select", "button", "svg", "math", "mi", "mo", "mn", "ms", "mtext", "annotation-xml",
                           "foreignobject", "desc", "title"};
// End tags that close through ordinary elements up to a scope boundary. ("</form>" takes out the
// form alone, so it is read like an ordinary end tag.)
const Names kBlockEnd{"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
                      "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing",
                      "main", "menu", "nav", "ol", "pre", "search", "section", "summary", "ul", "p", "li",
                      "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "applet", "marquee", "object"};
const Names kTableEnd{"table", "caption", "colgroup", "tbody", "tfoot", "thead", "tr", "td", "th"};
// The parts of a table, which mean nothing outside one.
const Names kTablePart{"caption", "col", "colgroup", "tbody", "tfoot", "thead", "tr", "td", "th"};
// Start tags that first close an open <p>.
const Names kClosesP{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol",
                     "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                     "listing", "form", "li", "dd", "dt", "hr", "xmp"};
// Elements after which the list of formatting elements to reopen starts anew.
const Names kMarker{"applet", "object", "marquee", "td", "th", "caption", "template"};
constexpr std::array<std::string_view, 14> kFormatting{"a",     "b",  "big", "code",   "em",     "font", "i",
                                                       "nobr",  "s",  "small", "strike", "strong", "tt",   "u"};

bool is_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

int formatting_index(std::string_view n) {
  for (size_t i = 0; i < kFormatting.size(); ++i) {
    if (kFormatting[i] == n) return static_cast<int>(i);
  }
  return -1;
}

using Counts = std::array<uint32_t, kFormatting.size()>;

// What an open element is to the searches of the model.
enum Flag : uint8_t {
  kIsSpecial = 1,       // an ordinary end tag stops at it
  kIsScope = 2,         // a block end tag stops at it
  kIsTableScope = 4,    // html, table, template
  kIsList = 8,          // ul, ol: "</li>" stops at it
  kStopsItem = 16,      // special but not address, div or p: "<li>" looks no further
  kIsHeading = 32,
  kIsMarker = 64,
  kIsTemplate = 128,
};

uint8_t flags_of(std::string_view n) {
  uint8_t f = 0;
  if (kSpecial.count(n)) f |= kIsSpecial;
  if (kScopeBoundary.count(n)) f |= kIsScope;
  if (n == "html" || n == "table" || n == "template") f |= kIsTableScope;
  if (n == "ul" || n == "ol") f |= kIsList;
  if ((f & kIsSpecial) && n != "address" && n != "div" && n != "p") f |= kStopsItem;
  if (is_heading(n)) f |= kIsHeading;
  if (kMarker.count(n)) f |= kIsMarker;
  if (n == "template") f |= kIsTemplate;
  return f;
}

struct Open {
  std::string name;
  uint8_t flags = 0;
  Counts formatting_before{};  // for marker elements: the open formatting elements when it opened
};

struct Tag {
  std::string name;  // lower case
  size_t end = 0;    // just after the closing '>'; npos when the page ends inside the tag
  size_t cut = 0;    // where the attributes beyond the limit begin; 0 when there are none
  bool self_closing = false;
};

class Bounder {
 public:
  explicit Bounder(std::string_view html) : in_(html) { out_.reserve(html.size()); }

  std::string run() {
    size_t i = 0;
    const size_t n = in_.size();
    while (i < n) {
      const size_t lt = in_.find('<', i);
      if (lt == std::string_view::npos) {
        out_.append(in_.substr(i));
        break;
      }
      out_.append(in_.substr(i, lt - i));
      i = lt;
      const char next = lt + 1 < n ? in_[lt + 1] : '\0';
      if (next == '!') {
        i = declaration(lt);
      } else if (next == '?') {
        i = copy_through_gt(lt);
      } else if (next == '/') {
        const char after = lt + 2 < n ? in_[lt + 2] : '\0';
        if (is_alpha(after)) {
          i = end_tag(lt, false);
        } else if (after == '>') {
          out_.append("</>");
          i = lt + 3;
        } else {
          i = copy_through_gt(lt);
        }
      } else if (is_alpha(next)) {
        i = start_tag(lt);
      } else {
        out_ += '<';
        i = lt + 1;
      }
    }
    return std::move(out_);
  }

 private:
  bool in_foreign() const { return foreign_ > 0; }

  size_t copy_rest(size_t from) {
    out_.append(in_.substr(from));
    return in_.size();
  }

  size_t copy_through_gt(size_t from) {
    const size_t gt = in_.find('>', from);
    if (gt == std::string_view::npos) return copy_rest(from);
    out_.append(in_.substr(from, gt + 1 - from));
    return gt + 1;
  }

  // "<!--" comments (also "<!-->", "<!--->" and the "--!>" close), CDATA sections inside SVG and
  // MathML, and everything else up to the next '>' (doctype, bogus comments).
  size_t declaration(size_t lt) {
    const std::string_view rest = in_.substr(lt);
    if (rest.starts_with("<!--")) {
      size_t p = lt + 4;
      if (in_.substr(p).starts_with(">")) return copy_to(lt, p + 1);
      if (in_.substr(p).starts_with("->")) return copy_to(lt, p + 2);
      while (true) {
        const size_t dashes = in_.find("--", p);
        if (dashes == std::string_view::npos) return copy_rest(lt);
        const std::string_view after = in_.substr(dashes + 2);
        if (after.starts_with(">")) return copy_to(lt, dashes + 3);
        if (after.starts_with("!>")) return copy_to(lt, dashes + 4);
        p = dashes + 1;
      }
    }
    if (in_foreign() && rest.starts_with("<![CDATA[")) {
      const size_t close = in_.find("]]>", lt + 9);
      if (close == std::string_view::npos) return copy_rest(lt);
      return copy_to(lt, close + 3);
    }
    return copy_through_gt(lt);
  }

  size_t copy_to(size_t from, size_t to) {
    out_.append(in_.substr(from, to - from));
    return to;
  }

  // The tag whose name starts at `at`, as gumbo's tokenizer reads it.
  Tag read_tag(size_t at) const {
    Tag t;
    const size_t n = in_.size();
    size_t p = at;
    while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>') t.name += lower(in_[p++]);
    size_t attributes = 0;
    while (p < n) {
      const char c = in_[p];
      if (is_space(c)) {
        ++p;
        continue;
      }
      if (c == '>') {
        t.end = p + 1;
        return t;
      }
      if (c == '/') {
        if (p + 1 < n && in_[p + 1] == '>') {
          t.self_closing = true;
          t.end = p + 2;
          return t;
        }
        ++p;
        continue;
      }
      // An attribute: its name (a leading '=' belongs to it), then an optional value.
      if (++attributes == kMaxAttributes + 1) t.cut = p;
      ++p;
      while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      size_t q = p;
      while (q < n && is_space(in_[q])) ++q;
      if (q < n && in_[q] == '=') {
        ++q;
        while (q < n && is_space(in_[q])) ++q;
        if (q < n && (in_[q] == '"' || in_[q] == '\'')) {
          const size_t close = in_.find(in_[q], q + 1);
          if (close == std::string_view::npos) break;
          p = close + 1;
        } else {
          while (q < n && !is_space(in_[q]) && in_[q] != '>') ++q;
          p = q;
        }
      }
    }
    t.end = std::string_view::npos;  // gumbo drops a tag the page ends in
    return t;
  }

  void write_tag(size_t lt, const Tag& t) {
    if (t.cut == 0) {
      out_.append(in_.substr(lt, t.end - lt));
      return;
    }
    out_.append(in_.substr(lt, t.cut - lt));
    out_.append(t.self_closing ? "/>" : ">");
  }

  uint32_t open_formatting() const {
    uint32_t sum = 0;
    for (uint32_t c : formatting_) sum += c;
    return sum;
  }

  void push(const std::string& name) {
    Open o{name, flags_of(name), {}};
    if (o.flags & kIsMarker) o.formatting_before = formatting_;
    if (name == "svg" || name == "math") ++foreign_;
    if (name == "p") ++open_p_;
    stack_.push_back(std::move(o));
  }

  // Pops the elements from index `k` up.
  void pop_from(size_t k) {
    while (stack_.size() > k) {
      const Open& o = stack_.back();
      if (o.name == "svg" || o.name == "math") --foreign_;
      if (o.name == "p") --open_p_;
      if (o.flags & kIsMarker) {
        // gumbo forgets the formatting elements opened since this one.
        for (size_t i = 0; i < formatting_.size(); ++i) formatting_[i] = std::min(formatting_[i], o.formatting_before[i]);
      }
      stack_.pop_back();
    }
  }

  // The index of the nearest open element that `matches`, searching down from the top and
  // stopping at one with any of the `stops` flags.
  template <class Match>
  std::optional<size_t> find_open(Match matches, uint8_t stops) const {
    for (size_t k = stack_.size(); k-- > 0;) {
      if (matches(stack_[k])) return k;
      if (stack_[k].flags & stops) return std::nullopt;
    }
    return std::nullopt;
  }
  static auto named(std::string_view a) {
    return [a](const Open& o) { return o.name == a; };
  }
  static auto named(std::string_view a, std::string_view b) {
    return [a, b](const Open& o) { return o.name == a || o.name == b; };
  }

  // Where the elements a start tag closes first begin, as gumbo closes them; none when it closes
  // nothing.
  std::optional<size_t> implied_end(const std::string& name) const {
    std::optional<size_t> from;
    auto lowest = [&from](std::optional<size_t> k) {
      if (k && (!from || *k < *from)) from = k;
    };
    if (open_p_ > 0 && kClosesP.count(name)) lowest(find_open(named("p"), kIsScope));
    if (is_heading(name) && !stack_.empty() && (stack_.back().flags & kIsHeading)) lowest(stack_.size() - 1);
    if (name == "li") lowest(find_open(named("li"), kStopsItem));
    if (name == "dd" || name == "dt") lowest(find_open(named("dd", "dt"), kStopsItem));
    if (name == "td" || name == "th" || name == "tr") lowest(find_open(named("td", "th"), kIsTableScope));
    if (name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
      lowest(find_open(named("tr"), kIsTableScope));
    }
    if (name == "tbody" || name == "thead" || name == "tfoot") {
      lowest(find_open([](const Open& o) { return o.name == "tbody" || o.name == "thead" || o.name == "tfoot"; },
                       kIsTableScope));
    }
    if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back().name == "option") {
      lowest(stack_.size() - 1);
    }
    return from;
  }

  size_t start_tag(size_t lt) {
    Tag t = read_tag(lt + 1);
    if (t.end == std::string_view::npos) return copy_rest(lt);
    const std::string& name = t.name;
    if (name == "plaintext") return copy_rest(lt);  // no markup after it
    const bool foreign = in_foreign();
    const bool text_only = !foreign && (name == "script" || name == "style" || name == "xmp" ||
                                        name == "iframe" || name == "noembed" || name == "noframes" ||
                                        name == "title" || name == "textarea");
    // The document's own html, head and body are not nested again by a later tag of the name.
    const bool foreign_root = name == "svg" || name == "math";
    const bool pushes = !kVoid.count(name) && !((foreign || foreign_root) && t.self_closing) && name != "html" &&
                        name != "head" && name != "body";
    const int formatting = foreign ? -1 : formatting_index(name);
    if (!foreign && kTablePart.count(name) && !in_table()) {
      // gumbo leaves out a table's parts outside a table.
      write_tag(lt, t);
      return t.end;
    }

    const bool replaces_active = !foreign && (name == "a" || name == "nobr") &&
                                 formatting_[static_cast<size_t>(formatting)] > 0;
    std::optional<size_t> closes = foreign ? std::nullopt : implied_end(name);
    if (!text_only && pushes && !closes) {  // a tag that closes something makes room itself
      const bool full = stack_.size() >= kMaxNestingDepth;
      const bool too_much_formatting =
          formatting >= 0 && !replaces_active && open_formatting() >= kMaxOpenFormatting;
      if (full || too_much_formatting) {
        if (full) ++flattened_;
        return t.end;  // flattened: the tag is left out, its content stays
      }
    }
    if (replaces_active) {
      close_active(name, formatting);
      closes = implied_end(name);
    }
    if (closes) pop_from(*closes);
    write_tag(lt, t);
    if (pushes) push(name);
    if (formatting >= 0) ++formatting_[static_cast<size_t>(formatting)];
    if (!text_only) return t.end;
    return name == "script" ? script_text(t.end) : raw_text(t.end, name);
  }

  // A new <a> first closes the one still active (pages written as XHTML leave many open as
  // "<a name=x/>"), a new <nobr> the one in scope; gumbo takes it off its list either way.
  void close_active(const std::string& name, int formatting) {
    auto& count = formatting_[static_cast<size_t>(formatting)];
    if (count == 0) return;
    if (auto k = find_open(named(name), kIsSpecial)) pop_from(*k);
    --count;
  }

  // Whether `at` starts "</name" (any case) followed by white space, '/' or '>'.
  bool end_tag_of(size_t at, std::string_view name) const {
    if (at + 2 + name.size() >= in_.size() || in_[at] != '<' || in_[at + 1] != '/') return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (lower(in_[at + 2 + i]) != name[i]) return false;
    }
    const char c = in_[at + 2 + name.size()];
    return is_space(c) || c == '/' || c == '>';
  }

  // The text of a text-only element up to its end tag, which is then read as a tag.
  size_t raw_text(size_t from, std::string_view name) {
    size_t p = from;
    while (true) {
      const size_t lt = in_.find("</", p);
      if (lt == std::string_view::npos) return copy_rest(from);
      if (end_tag_of(lt, name)) {
        out_.append(in_.substr(from, lt - from));
        return end_tag(lt, true);
      }
      p = lt + 2;
    }
  }

  // Script text, with its "<!--" sections in which a nested "<script>" hides the "</script>".
  size_t script_text(size_t from) {
    enum class State { Plain, Escaped, DoubleEscaped } state = State::Plain;
    size_t p = from;
    const size_t n = in_.size();
    while (p < n) {
      const char c = in_[p];
      if (c == '-' && state != State::Plain && in_.substr(p).starts_with("-->")) {
        state = State::Plain;
        p += 3;
        continue;
      }
      if (c != '<') {
        ++p;
        continue;
      }
      if (state == State::Plain && in_.substr(p).starts_with("<!--")) {
        state = State::Escaped;
        p += 4;
        // "<!-->" and "<!--->" end the section at once.
        if (in_.substr(p).starts_with(">")) state = State::Plain, ++p;
        else if (in_.substr(p).starts_with("->")) state = State::Plain, p += 2;
        continue;
      }
      if (end_tag_of(p, "script")) {
        if (state == State::DoubleEscaped) {
          state = State::Escaped;
          p += 8;
          continue;
        }
        out_.append(in_.substr(from, p - from));
        return end_tag(p, true);
      }
      if (state == State::Escaped && p + 7 < n && lower(in_[p + 1]) == 's') {
        std::string word;
        for (size_t i = 1; i <= 6; ++i) word += lower(in_[p + i]);
        const char after = in_[p + 7];
        if (word == "script" && (is_space(after) || after == '/' || after == '>')) state = State::DoubleEscaped;
      }
      ++p;
    }
    return copy_rest(from);
  }

  // `closes_text`: the end tag of a text-only element, which gumbo must see to leave its text.
  size_t end_tag(size_t lt, bool closes_text) {
    Tag t = read_tag(lt + 2);
    if (t.end == std::string_view::npos) return copy_rest(lt);
    const std::string& name = t.name;
    if (!closes_text && flattened_ > 0) {
      --flattened_;  // taken as the end of an element left out
      return t.end;
    }
    write_tag(lt, t);
    if (name == "html" || name == "head" || name == "body" || name == "br" || (name == "p" && !find_p())) {
      return t.end;  // "</p>" without an open p, and "</br>", make an empty element in gumbo
    }
    const int formatting = formatting_index(name);
    std::optional<size_t> at;
    if (is_heading(name)) {
      at = find_open([](const Open& o) { return (o.flags & kIsHeading) != 0; }, kIsScope);
    } else if (kTableEnd.count(name)) {
      if (name == "table" || in_table()) at = find_open(named(name), kIsTableScope);
    } else if (kBlockEnd.count(name)) {
      at = find_open(named(name), name == "li" ? kIsScope | kIsList : kIsScope);
    } else {
      at = find_open(named(name), kIsSpecial);
    }
    if (at) pop_from(*at);
    // Only an end tag that closes its element surely takes it off gumbo's list of formatting
    // elements to reopen: one closed some other way may still be reopened.
    if (at && formatting >= 0) {
      auto& count = formatting_[static_cast<size_t>(formatting)];
      if (count > 0) --count;
    }
    return t.end;
  }

  bool in_table() const { return find_open(named("table"), kIsTemplate).has_value(); }

  bool find_p() const { return open_p_ > 0 && find_open(named("p"), kIsScope).has_value(); }

  std::string_view in_;
  std::string out_;
  std::vector<Open> stack_;
  Counts formatting_{};
  size_t foreign_ = 0;
  size_t open_p_ = 0;
  size_t flattened_ = 0;  // start tags left out whose end tags are still to come
};

}  // namespace

std::string bound_nesting(std::string_view html) { return Bounder(html).run(); }

}  // namespace qel::model_engine::rig_tools::html
