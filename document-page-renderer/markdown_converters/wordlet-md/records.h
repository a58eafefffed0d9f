// The DOCX converter's own records: the options, the loaded document, and the Markdown-shaped
// model that the document walk builds, the readability heuristics tidy and the emission writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "document-page-renderer/markdown_converters/pagelet-md/conversion.h"
#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

namespace wordlet_md {

using pagelet_md::ConversionWarning;
using pagelet_md::ImageAsset;
using pagelet_md::MarkdownConversion;

struct DocxMarkdownOptions {
  bool report_image_assets = false;  // notice "images_not_emitted" when images are not written
  bool emit_images = false;          // write images in Markdown image syntax
};

struct DocxDocument {
  wordlet_oxml::DocumentPart document;
  wordlet_oxml::Styles styles;  // the built-in style sheet when the package has none
  std::optional<wordlet_oxml::Numbering> numbering;
  std::optional<std::vector<wordlet_oxml::Note>> footnotes;
  std::optional<std::vector<wordlet_oxml::Note>> endnotes;
  std::vector<ImageAsset> images;                // one per image relationship whose part exists
  std::map<std::string, std::string> hyperlinks;  // relationship id -> external target
};

struct MdImage {
  std::string src;  // the ImageAsset's name
  std::string alt;
  std::optional<std::string> title;
  bool is_inline = false;  // in line with the text; clear for floating pictures and page-break markers
  bool operator==(const MdImage&) const = default;
};

struct MdInline {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Strong {
    std::vector<MdInline> children;
    bool operator==(const Strong&) const = default;
  };
  struct Emphasis {
    std::vector<MdInline> children;
    bool operator==(const Emphasis&) const = default;
  };
  struct Strikethrough {
    std::vector<MdInline> children;
    bool operator==(const Strikethrough&) const = default;
  };
  struct Code {
    std::string text;
    bool operator==(const Code&) const = default;
  };
  struct Link {
    std::string url;
    std::vector<MdInline> children;
    bool operator==(const Link&) const = default;
  };
  struct Image {
    MdImage image;
    bool operator==(const Image&) const = default;
  };
  struct LineBreak {
    bool operator==(const LineBreak&) const = default;
  };
  struct FootnoteRef {
    std::string label;
    bool operator==(const FootnoteRef&) const = default;
  };
  using Value = std::variant<Text, Strong, Emphasis, Strikethrough, Code, Link, Image, LineBreak, FootnoteRef>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, MdInline>)
  MdInline(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const MdInline&) const = default;
};

using Inlines = std::vector<MdInline>;

struct MdBlock {
  struct Heading {
    Inlines inlines;
    uint32_t level = 1;
    bool operator==(const Heading&) const = default;
  };
  struct Paragraph {
    Inlines inlines;
    bool operator==(const Paragraph&) const = default;
  };
  struct ListItem {
    Inlines inlines;
    uint32_t level = 0;
    bool ordered = false;
    bool operator==(const ListItem&) const = default;
  };
  struct Table {
    std::vector<std::vector<Inlines>> rows;  // row -> cell -> inlines
    bool operator==(const Table&) const = default;
  };
  struct Image {
    MdImage image;
    bool operator==(const Image&) const = default;
  };
  struct ThematicBreak {
    bool operator==(const ThematicBreak&) const = default;
  };
  struct BlockQuote {
    Inlines inlines;
    bool operator==(const BlockQuote&) const = default;
  };
  struct CodeBlock {
    std::string code;
    std::optional<std::string> language;
    bool operator==(const CodeBlock&) const = default;
  };
  using Value = std::variant<Heading, Paragraph, ListItem, Table, Image, ThematicBreak, BlockQuote, CodeBlock>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, MdBlock>)
  MdBlock(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const MdBlock&) const = default;
};

struct FootnoteDefinition {
  std::string label;  // "fn{id}" or "en{id}"
  std::vector<MdBlock> blocks;  // never empty
  bool operator==(const FootnoteDefinition&) const = default;
};

struct MdDocument {
  std::vector<MdBlock> blocks;
  std::vector<FootnoteDefinition> footnotes;  // in label order
  std::vector<ConversionWarning> warnings;
};

}  // namespace wordlet_md
