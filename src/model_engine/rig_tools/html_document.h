// HTML documents for the tools that read web pages: HTML5 parsing with gumbo, the few DOM reads
// the tools need, and a small selector matcher.
//
//   auto doc = html::Document::parse(page);
//   auto results = html::Selector::parse("div.result").value();
//   for (const GumboNode* container : html::select_all(doc->root(), results)) {
//     const GumboNode* link = html::select_first(container, html::Selector::parse("h2 a").value());
//     ...
//   }
//
// Selectors: compound selectors (a tag name, "*", and any number of ".class") joined by the
// descendant combinator, matched with DOM querySelector semantics: an element inside the scope
// matches when the whole selector matches it within the whole document, so the ancestors a
// descendant selector names may lie outside the scope. Nothing here recurses over the tree; a page
// of any nesting depth is walked and released with explicit stacks.
#pragma once

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"

namespace qel::model_engine::rig_tools::html {

class Arena;

inline constexpr const char* kTimeLimitText = "the time limit ran out";
inline constexpr const char* kTimeLimitKind = "time_limit";

class Document {
 public:
  // The page is bounded first (html_bounds.h): elements nested deeper than 256 levels are
  // flattened. None when the parser gives no tree (it only fails when memory runs out).
  static std::optional<Document> parse(std::string_view html);
  // The same, given up once `deadline` has passed (kTimeLimitText, of kind kTimeLimitKind),
  // checked all through the parse.
  static Result<Document> parse_until(std::string_view html, rt::Deadline deadline);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The document node.
  const GumboNode* root() const;

 private:
  Document() = default;
  void release();
  std::unique_ptr<std::string> text_;  // gumbo's tree points into it
  std::unique_ptr<Arena> arena_;       // every block of gumbo's memory
  GumboOutput* output_ = nullptr;
};

// The children of a document, element or template node; none for text nodes.
const GumboVector* children_of(const GumboNode* node);
// True for element and template nodes.
bool is_element(const GumboNode* node);
// The element's tag name in lower case ("div", "my-widget"); empty for other nodes.
std::string tag_name(const GumboNode* node);
// The value of an attribute, none when the element does not carry it.
std::optional<std::string_view> attribute(const GumboNode* node, std::string_view name);
// True when the element's class list (its "class" attribute split at ASCII white space) holds `name`.
bool has_class(const GumboNode* node, std::string_view name);
// All descendant text (text, white-space and CDATA nodes) joined in document order.
std::string text_content(const GumboNode* node);

class Selector {
 public:
  // Fails with a message for anything outside the supported grammar.
  static Result<Selector> parse(std::string_view text);
  bool matches(const GumboNode* element) const;

  struct Compound {
    std::string tag;  // empty: any element
    std::vector<std::string> classes;
  };

 private:
  std::vector<Compound> parts_;  // left to right
};

// The first descendant of `scope` (document order, the scope itself excluded) that matches.
const GumboNode* select_first(const GumboNode* scope, const Selector& selector);
// Every descendant of `scope` that matches, in document order.
std::vector<const GumboNode*> select_all(const GumboNode* scope, const Selector& selector);

}  // namespace qel::model_engine::rig_tools::html
