// Bounds on a page before gumbo parses it. gumbo's tree builder looks through its stack of open
// elements for nearly every tag (is a <p> open to close? is this end tag's element in scope?), so
// its time grows with the page's size times its nesting depth: a page of 300,000 nested <div>
// elements would take hours. The same holds for the elements of one tag's attribute list, which
// gumbo checks for duplicates one by one.
//
// So a page is passed through a linear scan first that follows the nesting with a model of
// gumbo's stack and keeps it, and the attribute lists, within fixed limits:
// - Elements below depth kMaxNestingDepth are flattened: their start and end tags are left out and
//   their content joins the deepest element kept. Browsers do much the same (Chromium stops
//   nesting at 512 levels); nothing a reader sees in Markdown needs more than a few dozen.
// - At most kMaxOpenFormatting formatting elements (b, i, a, font, ...) are left open at a time:
//   gumbo reopens every formatting element closed implicitly, so these count twice.
// - At most kMaxAttributes attributes per tag; the rest of a longer list is left out.
// The model follows gumbo where a difference could let gumbo's stack grow beyond the model's
// (implied ends of <p>, <li>, cells; end tags that do not reach past a table, a cell or a
// foreign-content root; text-only elements such as <script>, including its escaped sections).
// The few constructions it cannot follow exactly end under the caller's deadline instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::model_engine::rig_tools::html {

inline constexpr size_t kMaxNestingDepth = 256;
inline constexpr size_t kMaxOpenFormatting = 16;
inline constexpr size_t kMaxAttributes = 64;

// The page with deeper elements flattened and long attribute lists shortened; everything else,
// text and markup, unchanged. Linear in the page's length.
std::string bound_nesting(std::string_view html);

}  // namespace qel::model_engine::rig_tools::html
