/*
 * Turns XML events and attribute text into typed values, and keeps the per-thread scopes that
 * share records and limit the bytes charged for them. Attribute readers walk a tag and return
 * UTF-8 text; the enum parsers match such text against fixed tables, and the number readers
 * convert it. Failures of the XML reader, the UTF-8 check and the integer parser are all wrapped
 * in OxmlError, so callers handle one error type. The scopes link themselves through thread-local
 * pointers and restore the previous one on destruction, so they must be closed in reverse order of
 * opening, on the thread that opened them.
 */
#include "document-page-renderer/markdown_converters/wordlet/reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <utility>

namespace wordlet_oxml {
namespace {

// Scans in table order and compares exactly, so case and surrounding spaces matter. A miss puts
// the prefix before the text, as in "invalid ST_Jc: middle". A table's declared size must equal
// its number of rows: a larger size compiles, but leaves rows with an empty spelling that would
// then match empty text instead of failing.
template <class E, size_t N>
OxmlResult<E> lookup(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text,
                     std::string_view prefix) {
  for (const auto& [spelling, value] : table) {
    if (spelling == text) return value;
  }
  return qel::Err(OxmlError::invalid_value(std::string(prefix) + std::string(text)));
}

// The picture borders of ST_Border, in byte order for the binary search.
constexpr std::array<std::string_view, 162> kArtBorders{{
    "apples", "archedScallops", "babyPacifier", "babyRattle", "balloons3Colors", "balloonsHotAir",
    "basicBlackDashes", "basicBlackDots", "basicBlackSquares", "basicThinLines", "basicWhiteDashes",
    "basicWhiteDots", "basicWhiteSquares", "basicWideInline", "basicWideMidline", "basicWideOutline", "bats",
    "birds", "birdsFlight", "cabins", "cakeSlice", "candyCorn", "celticKnotwork", "certificateBanner",
    "chainLink", "champagneBottle", "checkedBarBlack", "checkedBarColor", "checkered", "christmasTree",
    "circlesLines", "circlesRectangles", "classicalWave", "clocks", "compass", "confetti", "confettiGrays",
    "confettiOutline", "confettiStreamers", "confettiWhite", "cornerTriangles", "couponCutoutDashes",
    "couponCutoutDots", "crazyMaze", "creaturesButterfly", "creaturesFish", "creaturesInsects",
    "creaturesLadyBug", "crossStitch", "decoArch", "decoArchColor", "decoBlocks", "diamondsGray", "doubleD",
    "doubleDiamonds", "earth1", "earth2", "eclipsingSquares1", "eclipsingSquares2", "eggsBlack", "fans",
    "film", "firecrackers", "flowersBlockPrint", "flowersDaisies", "flowersModern1", "flowersModern2",
    "flowersPansy", "flowersRedRose", "flowersRoses", "flowersTeacup", "flowersTiny", "gems",
    "gingerbreadMan", "gradient", "handmade1", "handmade2", "heartBalloon", "heartGray", "hearts",
    "heebieJeebies", "holly", "houseFunky", "hypnotic", "iceCreamCones", "lightBulb", "lightning1",
    "lightning2", "mapPins", "mapleLeaf", "mapleMuffins", "marquee", "marqueeToothed", "moons", "mosaic",
    "musicNotes", "northwest", "ovals", "packages", "palmsBlack", "palmsColor", "paperClips", "papyrus",
    "partyFavor", "partyGlass", "pencils", "people", "peopleHats", "peopleWaving", "poinsettias",
    "postageStamp", "pumpkin1", "pushPinNote1", "pushPinNote2", "pyramids", "pyramidsAbove", "quadrants",
    "safari", "sawtooth", "sawtoothGray", "scaredCat", "seattle", "shadowedSquares", "sharksTeeth",
    "shorebirdTracks", "skyrocket", "snowflakeFancy", "snowflakes", "sombrero", "southwest", "stars",
    "stars3d", "starsBlack", "starsShadowed", "starsTop", "sun", "swirligig", "tornPaper", "tornPaperBlack",
    "trees", "triangleParty", "triangles", "tribal1", "tribal2", "tribal3", "tribal4", "tribal5", "tribal6",
    "twistedLines1", "twistedLines2", "vine", "waveline", "weavingAngles", "weavingBraid", "weavingRibbon",
    "weavingStrips", "whiteFlowers", "woodwork", "xIllusions", "zanyTriangles", "zigZag", "zigZagStitch",
}};
// parse_border_style searches this list by bisection, which can miss names if the order is broken,
// so a misplaced name stops the build. Byte order puts digits before capitals and capitals before
// small letters: "stars", "stars3d", "starsBlack". A declared size above the number of names fails
// as well, because the leftover empty entries sort before "apples".
static_assert(std::is_sorted(kArtBorders.begin(), kArtBorders.end()));

// Passes the value through and wraps the integer parser's error, so that number readers can be
// used beside the other OxmlResult functions.
template <class T>
OxmlResult<T> lift(qel::Result<T, wordlet::ParseIntError> r) {
  if (!r.ok()) return qel::Err(OxmlError::parse_int(r.error()));
  return r.value();
}

}  // namespace

namespace {
// Being per thread, a scope opened on one thread does nothing for work done on another, which has
// to open its own.
thread_local SharingScope* innermost_scope = nullptr;
// Distinct elements remembered per scope; a document has a few hundred formatting records at most,
// so this only bounds what crafted input can make the scope hold.
constexpr size_t kMaxSharedSlots = 1 << 16;
}  // namespace

// Maps an element's bytes, together with the kind of record made from them, to the record itself.
// The kind is part of the key because the same bytes read as two record types must not yield one
// shared object.
struct SharingScope::Seen {
  struct Key {
    // Compared and hashed as an address and never read through here, so each record type needs an
    // address of its own that stays the same while the scope lives.
    const void* kind;
    // A view, not a copy: the text it points to must stay alive and unchanged for as long as the
    // scope holds the key, or later lookups would compare against dead memory.
    std::string_view bytes;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      // A collision between the two mixed hashes costs only time, since Key equality still decides
      // the match.
      return std::hash<std::string_view>()(k.bytes) ^ std::hash<const void*>()(k.kind);
    }
  };
  // A shared_ptr<void> made from a typed one keeps the deleter of the real type, so records are
  // destroyed correctly from here. A record that is also held elsewhere outlives the scope.
  std::unordered_map<Key, std::shared_ptr<void>, Hash> values;
};

// The previous scope is saved in the initializer list, before the body replaces the pointer. A
// nested scope starts empty, and because shared_slot looks only in the innermost one, records of
// the outer scope are not found until the nested one closes.
SharingScope::SharingScope() : seen_(std::make_unique<Seen>()), outer_(innermost_scope) { innermost_scope = this; }
// Relies on reverse order of closing. If A were destroyed before a B opened inside it, B's
// destructor would later put back a pointer to the dead A.
SharingScope::~SharingScope() { innermost_scope = outer_; }

// Lets a caller find out whether shared_slot could return anything before it prepares a key.
bool sharing() { return innermost_scope != nullptr; }

// Has three outcomes: null when no scope is open or the scope is full, so the caller must keep its
// record unshared; a filled slot for a key seen before; and an empty slot that the caller is to
// fill. The returned pointer survives later insertions, because an unordered_map does not move its
// elements when it rehashes.
std::shared_ptr<void>* shared_slot(const void* kind, std::string_view bytes) {
  SharingScope* scope = innermost_scope;
  if (!scope) return nullptr;
  auto& values = scope->seen_->values;
  auto it = values.find({kind, bytes});
  // Comes before the size check, so a full scope still serves the keys it already knows: with
  // 65536 entries stored, a known key gets its slot and a new one gets null.
  if (it != values.end()) return &it->second;
  if (values.size() >= kMaxSharedSlots) return nullptr;
  // Inserts an empty pointer that counts toward the limit at once. If the caller never fills it,
  // the next lookup of the same key returns it still empty.
  return &values[{kind, bytes}];
}

namespace {
// The scope whose budget takes the charges made on this thread; null means that nothing is
// counted.
thread_local RecordBudgetScope* open_budget = nullptr;
}  // namespace

// When a budget is already open, this scope only joins it: it makes no budget and leaves
// open_budget alone, so nested work counts against the one outer limit instead of getting a fresh
// allowance.
RecordBudgetScope::RecordBudgetScope() : outer_(open_budget) {
  if (outer_) {
    joined_ = true;
    return;
  }
  own_ = std::make_unique<RecordBudget>();
  // The rest of the code goes through budget_, whether the scope made the budget itself or was
  // handed one.
  budget_ = own_.get();
  open_budget = this;
}

// Unlike the default constructor, this one does not join an open budget but puts the given one in
// its place until the scope closes. The budget stays the caller's and must outlive the scope.
// Handing the same budget to one scope after another makes several parts share a limit, while the
// part name tells in the error which of them ran over.
RecordBudgetScope::RecordBudgetScope(RecordBudget& budget, std::string part)
    : budget_(&budget), part_(std::move(part)), outer_(open_budget) {
  open_budget = this;
}

RecordBudgetScope::~RecordBudgetScope() {
  // A joined scope never changed open_budget, so it has nothing to put back.
  if (!joined_) open_budget = outer_;
}

// Succeeds without counting when no budget is open, so code that charges also works outside a
// scope. A refused charge comes back as an error that the caller has to pass on.
OxmlStatus charge_records(uint64_t bytes) {
  const RecordBudgetScope* scope = open_budget;
  if (!scope || scope->budget_->take(bytes)) return {};
  return qel::Err(record_budget_refusal());
}

// Builds the error for a refused charge and also leaves the budget marked, so it can be called
// directly by code that found the limit exceeded without going through charge_records.
OxmlError record_budget_refusal() {
  const RecordBudgetScope* scope = open_budget;
  const uint64_t limit = scope ? scope->budget_->limit() : kMaxDocumentRecordBytes;
  // A request one byte above the whole limit cannot fit, however little has been used: with a
  // limit of 1000 it asks for 1001. This makes record_budget_refused report true even if no
  // earlier take had failed.
  if (scope) (void)scope->budget_->take(limit + 1);  // marks the budget refused
  std::string text = fmt::format("the document's records would take more than {} bytes", limit);
  if (scope && !scope->part_.empty()) text += " (in part " + scope->part_ + ")";
  return OxmlError::io(std::move(text));
}

// Tells a budget refusal apart from other failures. Ask while the scope is still open: once it
// closes, the answer comes from the outer budget, or is false if there is none.
bool record_budget_refused() {
  const RecordBudgetScope* scope = open_budget;
  return scope && scope->budget_->refused();
}

// Accepts the bare name or the name after any prefix: "val", "w:val" and "x:val" all match "val",
// since prefixes are not resolved to namespaces. The cut is at the first colon, so "a:b:val"
// leaves "b:val" and does not match.
bool xml_name_matches(std::string_view name, std::string_view wanted) {
  if (name == wanted) return true;
  const size_t colon = name.find(':');
  return colon != std::string_view::npos && name.substr(colon + 1) == wanted;
}

// The end of input arrives as an ordinary event, not as an error, so a loop over this function
// must test for it or it will not stop on truncated input.
OxmlResult<Event> next_event(XmlReader& reader) {
  auto ev = reader.next();
  if (!ev.ok()) return qel::Err(OxmlError::xml(ev.error().message));
  return ev.value();
}

// The first match wins and ends the walk, so a malformed attribute after it is not reported. An
// absent attribute gives an empty optional, which differs from a present attribute with empty
// text.
OxmlResult<std::optional<std::string>> read_val_attribute(const Event& tag) {
  AttrIter it(tag);
  while (auto a = it.next()) {
    if (!a->ok()) return qel::Err(OxmlError::xml_attr(a->error().message));
    if (!xml_name_matches(a->value().key, "val")) continue;
    auto value = to_utf8(a->value().value);
    if (!value.ok()) return qel::Err(OxmlError::utf8(value.error()));
    return std::optional<std::string>(std::move(value).value());
  }
  return std::optional<std::string>();
}

// The last match wins, so the walk covers the whole tag and a malformed attribute anywhere in it
// is an error. With exact set, the prefix counts too: for w:val="a" x:val="b", asking for "val"
// without exact gives "b", and asking for "w:val" with exact gives "a".
OxmlResult<std::optional<std::string>> read_last_attribute(const Event& tag, std::string_view wanted, bool exact) {
  std::optional<std::string> found;
  AttrIter it(tag);
  while (auto a = it.next()) {
    if (!a->ok()) return qel::Err(OxmlError::xml_attr(a->error().message));
    const std::string_view key = a->value().key;
    if (exact ? key != wanted : !xml_name_matches(key, wanted)) continue;
    auto value = to_utf8(a->value().value);
    if (!value.ok()) return qel::Err(OxmlError::utf8(value.error()));
    found = std::move(value).value();
  }
  return found;
}

// The element's presence alone means on, so <w:b/> is true, and so is an empty val. Other text
// outside the three listed words is false rather than an error: "0" and "off", but also "TRUE",
// since case counts.
OxmlResult<bool> read_on_off(const Event& tag) {
  WORDLET_TRY(auto val, read_val_attribute(tag));
  if (!val) return true;
  return *val == "1" || *val == "on" || *val == "true" || val->empty();
}

// Takes the name as written in the tag, prefix included. Use it after a Start event only: an Empty
// event has no end tag to skip to.
OxmlStatus skip_element(XmlReader& reader, std::string_view qualified_name) {
  auto r = reader.skip_to_end(qualified_name);
  if (!r.ok()) return qel::Err(OxmlError::xml(r.error().message));
  return {};
}

namespace {
// Adds back the delimiters and copies the content as it stands, without escaping. The content must
// therefore still be in its source form, or a bare "<" in text would come out as markup.
void write_event(std::string& out, const Event& ev) {
  switch (ev.kind) {
    case EventKind::Start:
      out.append("<").append(ev.content).append(">");
      break;
    case EventKind::End:
      out.append("</").append(ev.content).append(">");
      break;
    case EventKind::Empty:
      out.append("<").append(ev.content).append("/>");
      break;
    case EventKind::Text:
      out.append(ev.content);
      break;
    case EventKind::CData:
      out.append("<![CDATA[").append(ev.content).append("]]>");
      break;
    case EventKind::Comment:
      out.append("<!--").append(ev.content).append("-->");
      break;
    case EventKind::Decl:
    case EventKind::PI:
      out.append("<?").append(ev.content).append("?>");
      break;
    case EventKind::DocType:
      out.append("<!DOCTYPE ").append(ev.content).append(">");
      break;
    // The end of input has no text of its own.
    case EventKind::Eof:
      break;
  }
}
}  // namespace

// Expects the start tag to have been read already, writes it first and then copies events up to
// and including the matching end tag, leaving the reader just after the element.
OxmlResult<std::string> capture_element_xml(XmlReader& reader, const Event& start) {
  std::string out;
  write_event(out, start);
  // An owned copy, so the comparisons below do not depend on the event's storage while the reader
  // moves on.
  const std::string name(start.name());
  size_t depth = 1;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    // Input that ends early is no error here: the text gathered so far is returned without its
    // closing tag.
    if (ev.is_eof()) return out;
    // Only elements of the same name are counted, as no other end tag can be mistaken for the
    // closing one. For <a><a></a></a> the depth goes 1, 2, 1, 0. Empty elements are left out
    // because no end tag follows them.
    if (ev.is_start() && ev.name() == name) ++depth;
    write_event(out, ev);
    // The end tag is written before this test, so it is part of the result. The decrement comes
    // last in the condition and thus runs only for end tags of this name.
    if (ev.is_end() && ev.name() == name && --depth == 0) return out;
  }
}

// An empty element is complete in one event, so no reader is needed. Giving it to
// capture_element_xml would make that function read on past the element in search of an end tag.
OxmlResult<std::string> capture_empty_element_xml(const Event& empty) {
  std::string out;
  write_event(out, empty);
  return out;
}

// This and the next two differ only in the range and sign of the result type; text that the parser
// refuses comes back as an error, never as a default number.
OxmlResult<int32_t> read_i32(std::string_view t) { return lift(parse_i32(t)); }
OxmlResult<uint32_t> read_u32(std::string_view t) { return lift(parse_u32(t)); }
OxmlResult<int64_t> read_i64(std::string_view t) { return lift(parse_i64(t)); }

// Several spellings share a value, so the original word cannot be recovered from the result.
// Paragraph direction plays no part: "start" gives Left even for a right-to-left paragraph.
OxmlResult<Justification> parse_justification(std::string_view text) {
  using J = Justification;
  // The last two are the standard's Thai distribution (as distribute) and alignment to the list
  // tab (as left).
  static constexpr std::array<std::pair<std::string_view, J>, 13> table{{{"center", J::Center},
                                                                         {"both", J::Both},
                                                                         {"justify", J::Both},
                                                                         {"lowKashida", J::Both},
                                                                         {"mediumKashida", J::Both},
                                                                         {"highKashida", J::Both},
                                                                         {"distribute", J::Distribute},
                                                                         {"left", J::Left},
                                                                         {"start", J::Left},
                                                                         {"right", J::Right},
                                                                         {"end", J::Right},
                                                                         {"thaiDistribute", J::Distribute},
                                                                         {"numTab", J::Left}}};
  return lookup(table, text, "invalid ST_Jc: ");
}

// "thick" is the one heavy line with a value of its own; "dottedHeavy" gives the same result as
// "dotted", and "wavyDouble" the same as "wave".
OxmlResult<Underline> parse_underline(std::string_view text) {
  using U = Underline;
  // The standard's heavy, long and double-wave lines keep their pattern at the listed weight.
  static constexpr std::array<std::pair<std::string_view, U>, 18> table{{{"none", U::None},
                                                                         {"single", U::Single},
                                                                         {"words", U::Words},
                                                                         {"double", U::Double},
                                                                         {"thick", U::Thick},
                                                                         {"dotted", U::Dotted},
                                                                         {"dash", U::Dash},
                                                                         {"dotDash", U::DotDash},
                                                                         {"dotDotDash", U::DotDotDash},
                                                                         {"wave", U::Wave},
                                                                         {"dottedHeavy", U::Dotted},
                                                                         {"dashedHeavy", U::Dash},
                                                                         {"dashLong", U::Dash},
                                                                         {"dashLongHeavy", U::Dash},
                                                                         {"dashDotHeavy", U::DotDash},
                                                                         {"dashDotDotHeavy", U::DotDotDash},
                                                                         {"wavyHeavy", U::Wave},
                                                                         {"wavyDouble", U::Wave}}};
  return lookup(table, text, "invalid ST_Underline: ");
}

// Tries the line styles first and the picture names second. "nil" and "none" both succeed with
// None, so an explicit absence of a border is a value, not a failure.
OxmlResult<BorderStyle> parse_border_style(std::string_view text) {
  using B = BorderStyle;
  // The standard's other line styles as the nearest listed one: three lines as triple, the
  // small-gap dash as dashed, the stroked dash-dot as dot-dash.
  static constexpr std::array<std::pair<std::string_view, B>, 27> table{{{"nil", B::None},
                                                                         {"none", B::None},
                                                                         {"single", B::Single},
                                                                         {"thick", B::Thick},
                                                                         {"double", B::Double},
                                                                         {"dotted", B::Dotted},
                                                                         {"dashed", B::Dashed},
                                                                         {"dotDash", B::DotDash},
                                                                         {"dotDotDash", B::DotDotDash},
                                                                         {"triple", B::Triple},
                                                                         {"thinThickSmallGap", B::ThinThickSmallGap},
                                                                         {"thickThinSmallGap", B::ThickThinSmallGap},
                                                                         {"thinThickMediumGap", B::ThinThickMediumGap},
                                                                         {"thickThinMediumGap", B::ThickThinMediumGap},
                                                                         {"thinThickLargeGap", B::ThinThickLargeGap},
                                                                         {"thickThinLargeGap", B::ThickThinLargeGap},
                                                                         {"wave", B::Wave},
                                                                         {"doubleWave", B::DoubleWave},
                                                                         {"threeDEmboss", B::ThreeDEmboss},
                                                                         {"threeDEngrave", B::ThreeDEngrave},
                                                                         {"outset", B::Outset},
                                                                         {"inset", B::Inset},
                                                                         {"thinThickThinSmallGap", B::Triple},
                                                                         {"thinThickThinMediumGap", B::Triple},
                                                                         {"thinThickThinLargeGap", B::Triple},
                                                                         {"dashSmallGap", B::Dashed},
                                                                         {"dashDotStroked", B::DotDash}}};
  // The result is kept rather than returned at once because a miss is not final yet. "apples"
  // misses the table, is found among the picture names and gives Single; a word in neither list
  // returns the error already built here.
  auto found = lookup(table, text, "invalid ST_Border: ");
  // A picture ("art") border is drawn as a plain line: the border is there, its pictures are not.
  if (!found.ok() && std::binary_search(kArtBorders.begin(), kArtBorders.end(), text)) return B::Single;
  return found;
}

OxmlResult<TabAlignment> parse_tab_alignment(std::string_view text) {
  using T = TabAlignment;
  // "num" keeps a value of its own, whereas parse_justification folds "numTab" into Left. Bar and
  // Clear come through as alignments too, so callers must handle them before placing text.
  static constexpr std::array<std::pair<std::string_view, T>, 9> table{{{"left", T::Left},
                                                                        {"start", T::Left},
                                                                        {"center", T::Center},
                                                                        {"right", T::Right},
                                                                        {"end", T::Right},
                                                                        {"decimal", T::Decimal},
                                                                        {"bar", T::Bar},
                                                                        {"clear", T::Clear},
                                                                        {"num", T::Num}}};
  return lookup(table, text, "invalid ST_TabJc: ");
}

OxmlResult<TabLeader> parse_tab_leader(std::string_view text) {
  using T = TabLeader;
  // An explicit "none" gives TabLeader::None, which stays distinct from the absent leader of a
  // TabStop whose tag did not name one.
  static constexpr std::array<std::pair<std::string_view, T>, 6> table{{{"none", T::None},
                                                                        {"dot", T::Dot},
                                                                        {"hyphen", T::Hyphen},
                                                                        {"underscore", T::Underscore},
                                                                        {"heavy", T::Heavy},
                                                                        {"middleDot", T::MiddleDot}}};
  return lookup(table, text, "invalid ST_TabLeader: ");
}

OxmlResult<SectionType> parse_section_type(std::string_view text) {
  using S = SectionType;
  // Each spelling has its own value, so nothing is lost here; empty text is an error and does not
  // fall back to a default type.
  static constexpr std::array<std::pair<std::string_view, S>, 5> table{{{"nextPage", S::NextPage},
                                                                        {"continuous", S::Continuous},
                                                                        {"evenPage", S::EvenPage},
                                                                        {"oddPage", S::OddPage},
                                                                        {"nextColumn", S::NextColumn}}};
  return lookup(table, text, "invalid ST_SectionType: ");
}

OxmlResult<HighlightColor> parse_highlight_color(std::string_view text) {
  using H = HighlightColor;
  // "none" is a valid color name, which lets a run state that it has no highlight instead of
  // leaving the field absent.
  static constexpr std::array<std::pair<std::string_view, H>, 17> table{{{"black", H::Black},
                                                                         {"blue", H::Blue},
                                                                         {"cyan", H::Cyan},
                                                                         {"darkBlue", H::DarkBlue},
                                                                         {"darkCyan", H::DarkCyan},
                                                                         {"darkGray", H::DarkGray},
                                                                         {"darkGreen", H::DarkGreen},
                                                                         {"darkMagenta", H::DarkMagenta},
                                                                         {"darkRed", H::DarkRed},
                                                                         {"darkYellow", H::DarkYellow},
                                                                         {"green", H::Green},
                                                                         {"lightGray", H::LightGray},
                                                                         {"magenta", H::Magenta},
                                                                         {"none", H::None},
                                                                         {"red", H::Red},
                                                                         {"white", H::White},
                                                                         {"yellow", H::Yellow}}};
  return lookup(table, text, "invalid ST_HighlightColor: ");
}

}  // namespace wordlet_oxml

namespace wordlet_oxml {
namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t space_len(std::string_view s) {
  if (s.empty()) return 0;
  // Where char is signed, a byte such as 0xC2 would be negative and equal none of the constants
  // below, hence the cast.
  const auto c = static_cast<unsigned char>(s[0]);
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // C2 85 is U+0085 (next line) and C2 A0 is U+00A0 (no-break space); other characters that begin
  // with C2 are not white space.
  if (s.size() >= 2 && c == 0xC2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  // The length check keeps the reads inside the view: a sequence cut off at its end counts as no
  // space.
  if (s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]);
    const auto e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    // The third bytes 80 to 8A are U+2000 to U+200A, A8 and A9 are the line and paragraph
    // separators, and AF is U+202F. The zero-width space U+200B (E2 80 8B) lies just past the
    // range and is kept as text.
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t trailing_space_len(std::string_view s) {
  // The lengths must agree, so that the tail is exactly one space character. For text ending in C2
  // A0, the last byte alone gives 0 and the last two give 2. For a tail of a space and "x",
  // space_len gives 1, not 2, so nothing is trimmed.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text. Both loops
// end because each pass removes at least one byte and an empty view has length 0; text made only
// of spaces comes back empty.
std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view first_word(std::string_view s) {
  // Without this, leading space would end the word at index 0: "  left right " now gives "left".
  // Blank input gives an empty view.
  s = trim_unicode_space(s);
  for (size_t i = 0; i < s.size(); ++i) {
    // Stepping by bytes is sound in UTF-8: continuation bytes lie between 0x80 and 0xBF, so none
    // can pass for the first byte of a space, and a word is not cut inside a character.
    if (space_len(s.substr(i))) return s.substr(0, i);
  }
  return s;
}

}  // namespace wordlet_oxml
