#include "src/model_engine/rig_tools/html_document.h"

#include <cstdlib>
#include <cstring>

namespace qel::model_engine::rig_tools::html {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

GumboVector* mutable_children(GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
  }
}

// Visits the descendants of `scope` in document order, without recursion. `visit` answers whether
// to go on: false for an element skips its content, and `stop` ends the walk.
template <class F>
void walk(const GumboNode* scope, F&& visit, const bool* stop = nullptr) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{scope, 0}};
  while (!stack.empty() && !(stop && *stop)) {
    auto& [current, next] = stack.back();
    const GumboVector* kids = mutable_children(const_cast<GumboNode*>(current));
    if (!kids || next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    if (visit(child) && (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE)) {
      stack.push_back({child, 0});
    }
  }
}

}  // namespace

std::optional<Document> Document::parse(std::string_view html) {
  Document doc;
  doc.text_ = std::make_unique<std::string>(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are not looked at
  doc.output_ = gumbo_parse_with_options(&options, doc.text_->data(), doc.text_->size());
  if (!doc.output_ || !doc.output_->document) return std::nullopt;
  return doc;
}

Document::Document(Document&& o) noexcept : text_(std::move(o.text_)), output_(std::exchange(o.output_, nullptr)) {}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    release();
    text_ = std::move(o.text_);
    output_ = std::exchange(o.output_, nullptr);
  }
  return *this;
}

Document::~Document() { release(); }

const GumboNode* Document::root() const { return output_->document; }

// gumbo frees a tree by recursing into every child, which a deeply nested page could carry past
// the end of the stack. So the tree is made flat first: every node becomes a direct child of the
// document, with no children of its own, and gumbo's release goes one level deep.
void Document::release() {
  if (!output_) return;
  GumboNode* document = output_->document;
  if (document) {
    std::vector<GumboNode*> nodes;
    std::vector<GumboNode*> pending{document};
    while (!pending.empty()) {
      GumboNode* node = pending.back();
      pending.pop_back();
      if (node != document) nodes.push_back(node);
      if (GumboVector* kids = mutable_children(node)) {
        for (unsigned i = 0; i < kids->length; ++i) pending.push_back(static_cast<GumboNode*>(kids->data[i]));
        if (node != document) kids->length = 0;  // its array is still freed by gumbo
      }
    }
    GumboVector& top = document->v.document.children;
    // The default options allocate with malloc, so the new array is gumbo's to free.
    void** flat = nodes.empty() ? nullptr : static_cast<void**>(std::malloc(nodes.size() * sizeof(void*)));
    if (flat || nodes.empty()) {
      std::free(top.data);
      if (flat) std::memcpy(flat, nodes.data(), nodes.size() * sizeof(void*));
      top.data = flat;
      top.length = static_cast<unsigned>(nodes.size());
      top.capacity = static_cast<unsigned>(nodes.size());
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output_);
  output_ = nullptr;
}

const GumboVector* children_of(const GumboNode* node) { return mutable_children(const_cast<GumboNode*>(node)); }

bool is_element(const GumboNode* node) {
  return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

std::string tag_name(const GumboNode* node) {
  if (!is_element(node)) return {};
  const GumboElement& e = node->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data ? piece.data : "", piece.length));
}

std::optional<std::string_view> attribute(const GumboNode* node, std::string_view name) {
  if (!is_element(node)) return std::nullopt;
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == a->name) return std::string_view(a->value);
  }
  return std::nullopt;
}

bool has_class(const GumboNode* node, std::string_view name) {
  auto classes = attribute(node, "class");
  if (!classes) return false;
  std::string_view rest = *classes;
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    if (end > 0 && rest.substr(0, end) == name) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::string text_content(const GumboNode* node) {
  std::string out;
  walk(node, [&](const GumboNode* child) {
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
      out += child->v.text.text;
    }
    return true;
  });
  return out;
}

Result<Selector> Selector::parse(std::string_view text) {
  Selector s;
  size_t i = 0;
  auto fail = [&] { return Err("unsupported selector: " + std::string(text)); };
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    if (i >= text.size()) break;
    Compound c;
    if (text[i] == '*') {
      ++i;
    } else {
      size_t start = i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      c.tag = ascii_lower(text.substr(start, i - start));
    }
    while (i < text.size() && text[i] == '.') {
      size_t start = ++i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      if (i == start) return fail();
      c.classes.emplace_back(text.substr(start, i - start));
    }
    if (c.tag.empty() && c.classes.empty() && (i == 0 || text[i - 1] != '*')) return fail();
    if (i < text.size() && !is_ascii_space(text[i])) return fail();
    s.parts_.push_back(std::move(c));
  }
  if (s.parts_.empty()) return fail();
  return s;
}

namespace {
bool matches_compound(const GumboNode* e, const Selector::Compound& c) {
  if (!is_element(e)) return false;
  if (!c.tag.empty() && tag_name(e) != c.tag) return false;
  for (const auto& cls : c.classes) {
    if (!has_class(e, cls)) return false;
  }
  return true;
}
}  // namespace

bool Selector::matches(const GumboNode* element) const {
  if (parts_.empty() || !matches_compound(element, parts_.back())) return false;
  // Descendant combinators only: taking the nearest matching ancestor for each part is enough.
  size_t part = parts_.size() - 1;
  const GumboNode* at = element->parent;
  while (part > 0) {
    while (at && !matches_compound(at, parts_[part - 1])) at = at->parent;
    if (!at) return false;
    --part;
    at = at->parent;
  }
  return true;
}

const GumboNode* select_first(const GumboNode* scope, const Selector& selector) {
  const GumboNode* found = nullptr;
  bool stop = false;
  walk(
      scope,
      [&](const GumboNode* e) {
        if (is_element(e) && selector.matches(e)) {
          found = e;
          stop = true;
        }
        return true;
      },
      &stop);
  return found;
}

std::vector<const GumboNode*> select_all(const GumboNode* scope, const Selector& selector) {
  std::vector<const GumboNode*> out;
  walk(scope, [&](const GumboNode* e) {
    if (is_element(e) && selector.matches(e)) out.push_back(e);
    return true;
  });
  return out;
}

}  // namespace qel::model_engine::rig_tools::html
