// Core properties (title, author and the like) and the theme's colours and fonts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_oxml {

struct CoreProperties {
  std::optional<std::string> title;
  std::optional<std::string> creator;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> keywords;
  std::optional<std::string> last_modified_by;
  std::optional<std::string> created;
  std::optional<std::string> modified;
  bool operator==(const CoreProperties&) const = default;
};

struct Theme {
  std::optional<std::string> dk1, dk2, lt1, lt2;
  std::optional<std::string> accent1, accent2, accent3, accent4, accent5, accent6;
  std::optional<std::string> hlink, fol_hlink;
  std::optional<std::string> major_font, minor_font;

  // The colour a theme colour name stands for ("text1" is dk1, "background2" is lt2, ...).
  std::optional<std::string_view> color(std::string_view name) const;
  bool operator==(const Theme&) const = default;
};

OxmlResult<CoreProperties> parse_core_properties(std::string_view xml);
OxmlResult<Theme> parse_theme(std::string_view xml);
inline std::optional<std::string_view> theme_color(const Theme& t, std::string_view name) { return t.color(name); }

}  // namespace wordlet_oxml
