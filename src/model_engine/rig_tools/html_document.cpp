#include "src/model_engine/rig_tools/html_document.h"

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "src/model_engine/rig_tools/html_bounds.h"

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

// gumbo's memory. Every block gumbo takes is linked into the arena, so a document is released in
// one pass over the list (gumbo's own release recurses into every child, which a deeply nested
// page could carry past the end of the stack), and a parse given up half-way leaves nothing
// behind. gumbo takes a block for every token, so the deadline is looked at often enough to end
// a parse within moments of it passing.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release_all(); }

  void release_all() {
    while (head_.next != &head_) {
      Block* b = head_.next;
      unlink(b);
      std::free(b);
    }
  }

  // Parses `text` with this arena's memory; false when the deadline passed (timed_out()) or
  // memory ran out.
  bool parse(const std::string& text, rt::Deadline deadline, GumboOutput*& output) {
    deadline_ = deadline;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = this;
    options.max_errors = 0;  // parse errors are not looked at
    // Leaving gumbo by longjmp is sound here: only gumbo's C frames and allocate() lie between,
    // none of them holds anything to destroy, and every block they took is in the arena.
    std::jmp_buf escape;
    escape_ = &escape;
    if (setjmp(escape) != 0) {
      escape_ = nullptr;
      return false;
    }
    output = gumbo_parse_with_options(&options, text.data(), text.size());
    escape_ = nullptr;
    return output != nullptr;
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };

  static void* allocate(void* self, size_t size) {
    auto* arena = static_cast<Arena*>(self);
    if (arena->escape_ && (++arena->calls_ % 64) == 0 && arena->deadline_.expired()) {
      arena->timed_out_ = true;
      std::longjmp(*arena->escape_, 1);
    }
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) {
      if (arena->escape_) std::longjmp(*arena->escape_, 1);
      std::abort();  // gumbo cannot go on without memory
    }
    b->prev = &arena->head_;
    b->next = arena->head_.next;
    arena->head_.next->prev = b;
    arena->head_.next = b;
    return b + 1;
  }

  static void deallocate(void* self, void* ptr) {
    if (!ptr) return;
    Block* b = static_cast<Block*>(ptr) - 1;
    static_cast<Arena*>(self)->unlink(b);
    std::free(b);
  }

  void unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }

  Block head_{&head_, &head_};
  rt::Deadline deadline_;
  std::jmp_buf* escape_ = nullptr;
  unsigned calls_ = 0;
  bool timed_out_ = false;

 public:
  bool timed_out() const { return timed_out_; }
};

std::optional<Document> Document::parse(std::string_view html) {
  auto doc = parse_until(html, rt::Deadline::never());
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

Result<Document> Document::parse_until(std::string_view html, rt::Deadline deadline) {
  Document doc;
  doc.text_ = std::make_unique<std::string>(bound_nesting(html));
  doc.arena_ = std::make_unique<Arena>();
  if (deadline.expired()) return Err(kTimeLimitText, kTimeLimitKind);
  if (!doc.arena_->parse(*doc.text_, deadline, doc.output_)) {
    doc.output_ = nullptr;
    const bool timed_out = doc.arena_->timed_out();
    doc.arena_->release_all();
    if (timed_out) return Err(kTimeLimitText, kTimeLimitKind);
    return Err("the page could not be parsed");
  }
  if (!doc.output_->document) return Err("the page could not be parsed");
  return doc;
}

Document::Document(Document&& o) noexcept
    : text_(std::move(o.text_)), arena_(std::move(o.arena_)), output_(std::exchange(o.output_, nullptr)) {}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    release();
    text_ = std::move(o.text_);
    arena_ = std::move(o.arena_);
    output_ = std::exchange(o.output_, nullptr);
  }
  return *this;
}

Document::~Document() { release(); }

const GumboNode* Document::root() const { return output_->document; }

// The tree lives in the arena: released whole, without walking it.
void Document::release() {
  output_ = nullptr;
  arena_.reset();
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
