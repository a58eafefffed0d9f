// Conventions shared by every WordprocessingML reader: name matching by local name, the val
// attribute, the on/off rule, skipping and raw capture of elements, numbers and the value
// enumerations of the format.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet/errors.h"
#include "document-page-renderer/markdown_converters/wordlet/shared.h"
#include "document-page-renderer/markdown_converters/wordlet/xml_reader.h"

namespace wordlet_oxml {

template <class T>
using OxmlResult = qel::Result<T, OxmlError>;
using OxmlStatus = qel::Result<void, OxmlError>;

// True when `name` equals `wanted`, or when the bytes after its first ":" equal `wanted`.
bool xml_name_matches(std::string_view name, std::string_view wanted);

OxmlResult<Event> next_event(XmlReader& reader);

// The value of the first attribute whose name matches "val", as owned UTF-8 text; absent when none.
OxmlResult<std::optional<std::string>> read_val_attribute(const Event& tag);
inline OxmlResult<std::optional<std::string>> read_val_attr(const Event& tag) { return read_val_attribute(tag); }
// The on/off rule: absent, "", "1", "on" and "true" are true, every other text false.
OxmlResult<bool> read_on_off(const Event& tag);

// Consumes the rest of the element whose Start was just read.
OxmlStatus skip_element(XmlReader& reader, std::string_view qualified_name);
// The whole element whose Start was just read, written back as XML text.
OxmlResult<std::string> capture_element_xml(XmlReader& reader, const Event& start);
// A self-closing element written back as XML text.
OxmlResult<std::string> capture_empty_element_xml(const Event& empty);
inline OxmlResult<std::string> empty_element_xml(const Event& empty) { return capture_empty_element_xml(empty); }

// The value of the last attribute whose name matches `wanted` (by local name, or whole when
// `exact`), as UTF-8 text; only that value is decoded. Faulty pairs fail with XmlAttr.
OxmlResult<std::optional<std::string>> read_last_attribute(const Event& tag, std::string_view wanted,
                                                           bool exact = false);

// While one lives on a thread, the formatting records read there through read_shared from
// identical markup share one value: the second and later copies of an element are matched by their
// bytes and not read again. The part's text must outlive the scope. Scopes nest.
class SharingScope {
 public:
  SharingScope();
  ~SharingScope();
  SharingScope(const SharingScope&) = delete;
  SharingScope& operator=(const SharingScope&) = delete;

 private:
  struct Seen;
  std::unique_ptr<Seen> seen_;
  SharingScope* outer_;
  friend std::shared_ptr<void>* shared_slot(const void*, std::string_view);
};

// True while a SharingScope lives on this thread.
bool sharing();
// The slot for the value read from `bytes` (an element's content) under `kind`, in the innermost
// scope of this thread: empty when nothing was read from them yet; null without a scope, and once
// the scope holds its bound of slots.
std::shared_ptr<void>* shared_slot(const void* kind, std::string_view bytes);

// The bytes of records one document may build while its parts are read: a few XML bytes can stand
// for records a hundred times their size (a style, a numbering level, distinct run properties), so
// what the readers make is counted as it is made, not what they read.
inline constexpr uint64_t kMaxDocumentRecordBytes = uint64_t{256} << 20;
// What the allocator adds to every block it hands out, as the budget counts it.
inline constexpr uint64_t kRecordAllocationOverhead = 16;

// The record bytes of one document, charged by the readers of its parts.
class RecordBudget {
 public:
  explicit RecordBudget(uint64_t limit = kMaxDocumentRecordBytes) : limit_(limit) {}
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }
  // True once a charge was refused.
  bool refused() const { return refused_; }
  // Adds `bytes`; false (and nothing added) when they would pass the limit.
  bool take(uint64_t bytes) {
    if (bytes > limit_ - used_) {
      refused_ = true;
      return false;
    }
    used_ += bytes;
    return true;
  }
  // Returns bytes taken for something that no longer lives.
  void give_back(uint64_t bytes) { used_ -= std::min(bytes, used_); }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  bool refused_ = false;
};

// While one lives on a thread, the readers there charge its budget. Every part reader opens one
// of its own (a fresh budget for the part), which joins the one already open: a caller that reads
// a document part by part opens one over the budget of the whole document. `part`, when given,
// is named by the refusal (callers that name the part themselves leave it out).
class RecordBudgetScope {
 public:
  RecordBudgetScope();
  explicit RecordBudgetScope(RecordBudget& budget, std::string part = {});
  ~RecordBudgetScope();
  RecordBudgetScope(const RecordBudgetScope&) = delete;
  RecordBudgetScope& operator=(const RecordBudgetScope&) = delete;

 private:
  std::unique_ptr<RecordBudget> own_;
  RecordBudget* budget_ = nullptr;
  std::string part_;
  RecordBudgetScope* outer_ = nullptr;
  bool joined_ = false;
  friend OxmlStatus charge_records(uint64_t bytes);
  friend OxmlError record_budget_refusal();
  friend bool record_budget_refused();
};

// Charges `bytes` of records to the budget open on this thread (none open: nothing is counted).
// Past the limit: an Io error saying so, the part named when the scope names it.
OxmlStatus charge_records(uint64_t bytes);
// The refusal charge_records gives past the limit, for what a caller found would not fit.
OxmlError record_budget_refusal();
// True once the budget open on this thread has refused a charge (none open: false).
bool record_budget_refused();

// What a string holds outside itself (nothing while its text fits in the string).
inline uint64_t heap_bytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 + kRecordAllocationOverhead : 0;
}

// Appends `item` once the budget has taken what it costs: the list's new room when the list
// grows (it doubles) and `extra` bytes the item holds outside itself.
template <class T, class U>
OxmlStatus push_record(std::vector<T>& list, U&& item, uint64_t extra = 0) {
  uint64_t bytes = extra;
  if (list.size() == list.capacity()) {
    bytes += kRecordAllocationOverhead + uint64_t(std::max<size_t>(list.capacity(), 1)) * sizeof(T);
  }
  QEL_TRY_VOID(charge_records(bytes));
  list.push_back(std::forward<U>(item));
  return {};
}

template <class T>
inline constexpr char kSharedKind = 0;

// Reads the element whose Start was just read with `parse` (which stops after its end tag), or,
// under a SharingScope, hands out the value read before from the same bytes. Faults are those of
// `parse`.
template <class T, class Parse>
OxmlResult<Shared<T>> read_shared(XmlReader& reader, std::string_view name, Parse parse) {
  // A value of its own, with the shared pointer's control block.
  constexpr uint64_t kValueBytes = sizeof(T) + 2 * kRecordAllocationOverhead;
  if (!sharing()) {
    QEL_TRY(T value, parse(reader));
    QEL_TRY_VOID(charge_records(kValueBytes));
    return Shared<T>(std::move(value));
  }
  const XmlReader::Mark start = reader.mark();
  auto span = reader.skip_to_end(name);
  std::shared_ptr<void>* slot = nullptr;
  if (span.ok()) {
    const std::string_view bytes = reader.input().substr(span->begin, span->end - span->begin);
    slot = shared_slot(&kSharedKind<T>, bytes);
    if (slot && *slot) return Shared<T>::adopt(std::static_pointer_cast<T>(*slot));
  }
  const size_t end = reader.position();
  reader.rewind(start);
  QEL_TRY(T value, parse(reader));
  QEL_TRY_VOID(charge_records(kValueBytes));
  Shared<T> shared(std::move(value));
  // Only a read that ended where the element ends stands for its bytes.
  if (slot && reader.position() == end) *slot = shared.pointer();
  return shared;
}

// Walks every attribute of a tag, converting each value to UTF-8 before `f(key, value)` looks at
// its name. Faulty pairs fail with XmlAttr, bad values with Utf8.
template <class F>
OxmlStatus for_each_attribute(const Event& tag, F&& f) {
  AttrIter it(tag);
  while (auto a = it.next()) {
    if (!a->ok()) return qel::Err(OxmlError::xml_attr(a->error().message));
    auto value = to_utf8(a->value().value);
    if (!value.ok()) return qel::Err(OxmlError::utf8(value.error()));
    OxmlStatus st = f(a->value().key, std::move(value).value());
    if (!st.ok()) return st;
  }
  return {};
}

// Walks the sound attributes of a tag, passing over faulty pairs; values stay raw bytes.
template <class F>
void for_each_sound_attribute(const Event& tag, F&& f) {
  AttrIter it(tag);
  while (auto a = it.next()) {
    if (a->ok()) f(a->value().key, a->value().value);
  }
}

// Numbers of the format: decimal ASCII digits with an optional sign.
OxmlResult<int32_t> read_i32(std::string_view text);
OxmlResult<uint32_t> read_u32(std::string_view text);
OxmlResult<int64_t> read_i64(std::string_view text);

enum class Justification { Center, Both, Distribute, Left, Right };
enum class Underline { None, Single, Words, Double, Thick, Dotted, Dash, DotDash, DotDotDash, Wave };
enum class BorderStyle {
  None,
  Single,
  Thick,
  Double,
  Dotted,
  Dashed,
  DotDash,
  DotDotDash,
  Triple,
  ThinThickSmallGap,
  ThickThinSmallGap,
  ThinThickMediumGap,
  ThickThinMediumGap,
  ThinThickLargeGap,
  ThickThinLargeGap,
  Wave,
  DoubleWave,
  ThreeDEmboss,
  ThreeDEngrave,
  Outset,
  Inset
};
enum class TabAlignment { Left, Center, Right, Decimal, Bar, Clear, Num };
enum class TabLeader { None, Dot, Hyphen, Underscore, Heavy, MiddleDot };
enum class SectionType { NextPage, Continuous, EvenPage, OddPage, NextColumn };
enum class HighlightColor {
  Black,
  Blue,
  Cyan,
  DarkBlue,
  DarkCyan,
  DarkGray,
  DarkGreen,
  DarkMagenta,
  DarkRed,
  DarkYellow,
  Green,
  LightGray,
  Magenta,
  None,
  Red,
  White,
  Yellow
};
using UnderlineStyle = Underline;

OxmlResult<Justification> parse_justification(std::string_view text);
OxmlResult<Underline> parse_underline(std::string_view text);
OxmlResult<BorderStyle> parse_border_style(std::string_view text);
OxmlResult<TabAlignment> parse_tab_alignment(std::string_view text);
OxmlResult<TabLeader> parse_tab_leader(std::string_view text);
OxmlResult<SectionType> parse_section_type(std::string_view text);
OxmlResult<HighlightColor> parse_highlight_color(std::string_view text);

}  // namespace wordlet_oxml

// Propagates an OxmlError (or any error) from an expression yielding a Result.
#define WORDLET_TRY(decl, expr) QEL_TRY(decl, expr)
#define WORDLET_TRY_VOID(expr) QEL_TRY_VOID(expr)

namespace wordlet_oxml {
// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Splits UTF-8 text at Unicode white space; empty pieces are dropped.
std::string_view first_word(std::string_view text);
}  // namespace wordlet_oxml
