/*
 * Pulls document metadata, theme colours and theme fonts out of two kinds of XML part by running
 * once through the reader's events. Both parsers keep a pointer or a helper loop as their only
 * state: a start tag chooses the field, and later events fill it. Input that ends early is no
 * error here; what was gathered up to then is returned. Errors from the reader itself are passed
 * on by the WORDLET_TRY macros, and values that cannot be used leave their field unset or
 * unchanged.
 */
#include "document-page-renderer/markdown_converters/wordlet/package_info.h"

namespace wordlet_oxml {
namespace {

// Differs from the next function only for names with several colons: "a:b:c" gives "c" here and
// "b:c" there. Core properties use this one, the theme the other.
std::string_view local_after_last_colon(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view local_after_first_colon(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of the first attribute whose local name is `wanted`; absent when there is none or
// its value is not UTF-8. Faulty pairs are passed over.
std::optional<std::string> theme_attribute(const Event& ev, std::string_view wanted) {
  std::optional<std::string> found;
  bool decided = false;
  for_each_sound_attribute(ev, [&](std::string_view key, std::string_view value) {
    // The callback has no way to end the iteration, so the flag makes it pass over what follows
    // the first match.
    if (decided || local_after_first_colon(key) != wanted) return;
    decided = true;  // the first match decides, even when its value is not UTF-8
    if (!check_utf8(value)) found = std::string(value);
  });
  return found;
}

// Maps an element's local name to its field, or to null for other elements. read_color_scheme uses
// the null case too, to tell the end of a colour slot from the end of something nested in it.
std::optional<std::string>* theme_slot(Theme& t, std::string_view local) {
  if (local == "dk1") return &t.dk1;
  if (local == "dk2") return &t.dk2;
  if (local == "lt1") return &t.lt1;
  if (local == "lt2") return &t.lt2;
  if (local == "accent1") return &t.accent1;
  if (local == "accent2") return &t.accent2;
  if (local == "accent3") return &t.accent3;
  if (local == "accent4") return &t.accent4;
  if (local == "accent5") return &t.accent5;
  if (local == "accent6") return &t.accent6;
  if (local == "hlink") return &t.hlink;
  if (local == "folHlink") return &t.fol_hlink;
  return nullptr;
}

// Expects the clrScheme start tag to have been read and reads through its end tag. For a dk1
// element holding a self-closing srgbClr, the start tag points `current` at t.dk1, the srgbClr
// event stores its val there, and the dk1 end tag clears `current`.
OxmlStatus read_color_scheme(XmlReader& reader, Theme& t) {
  std::optional<std::string>* current = nullptr;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return {};
    const std::string_view local = local_after_first_colon(ev.name());
    if (ev.is_end()) {
      if (local == "clrScheme") return {};
      if (theme_slot(t, local)) current = nullptr;
    } else if (ev.is_start()) {
      // A start tag that names no slot leaves `current` alone, so wrappers inside a slot do not
      // lose it.
      if (auto* slot = theme_slot(t, local)) current = slot;
    } else if (ev.is_empty() && current) {
      std::optional<std::string> value;
      if (local == "srgbClr") {
        value = theme_attribute(ev, "val");
      } else if (local == "sysClr") {
        // A system colour carries a name in val and a concrete value in lastClr, so lastClr is
        // preferred: val "windowText" with lastClr "000000" stores "000000", and without lastClr
        // it stores "windowText".
        value = theme_attribute(ev, "lastClr");
        if (!value) value = theme_attribute(ev, "val");
      }
      // An element without a usable value must not wipe out a colour stored earlier.
      if (value) *current = std::move(value);
    }
  }
}

// Reads on to the end tag of `wrapper`, given as a local name, so the caller resumes behind the
// font element. With several self-closing latin elements the last one decides, even if it has no
// typeface.
OxmlResult<std::optional<std::string>> read_font(XmlReader& reader, std::string_view wrapper) {
  std::optional<std::string> typeface;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return typeface;
    const std::string_view local = local_after_first_colon(ev.name());
    if (ev.is_end() && local == wrapper) return typeface;
    if (ev.is_empty() && local == "latin") typeface = theme_attribute(ev, "typeface");
  }
}

}  // namespace

OxmlResult<CoreProperties> parse_core_properties(std::string_view xml) {
  XmlReader reader(xml);
  CoreProperties cp;
  std::optional<std::string>* current = nullptr;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    switch (ev.kind) {
      case EventKind::Eof:
        return cp;
      case EventKind::Start: {
        // A name that is not UTF-8 is treated as empty, which matches no property, so its text is
        // ignored instead of failing the parse.
        const std::string_view name = check_utf8(ev.name()) ? std::string_view() : ev.name();
        const std::string_view local = local_after_last_colon(name);
        current = local == "title"            ? &cp.title
                  : local == "creator"        ? &cp.creator
                  : local == "subject"        ? &cp.subject
                  : local == "description"    ? &cp.description
                  : local == "keywords"       ? &cp.keywords
                  : local == "lastModifiedBy" ? &cp.last_modified_by
                  : local == "created"        ? &cp.created
                  : local == "modified"       ? &cp.modified
                                              : nullptr;
        break;
      }
      case EventKind::End:
        // Clearing on the end tag keeps the white space between elements from being stored in the
        // property just closed.
        current = nullptr;
        break;
      case EventKind::Text: {
        if (!current || check_utf8(ev.content)) break;
        auto text = unescape_xml(ev.content);
        // Empty text, or text whose escapes cannot be resolved, leaves the property as it was, so
        // an empty title stays absent instead of becoming "".
        if (text && !text->empty()) *current = std::move(*text);
        break;
      }
      default:
        break;
    }
  }
}

OxmlResult<Theme> parse_theme(std::string_view xml) {
  XmlReader reader(xml);
  Theme t;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return t;
    // Only start tags may reach the helpers below: they read until a matching end tag, which a
    // self-closing element does not have, and would run on through the rest of the theme.
    if (!ev.is_start()) continue;
    const std::string_view local = local_after_first_colon(ev.name());
    if (local == "clrScheme") {
      WORDLET_TRY_VOID(read_color_scheme(reader, t));
    } else if (local == "majorFont" || local == "minorFont") {
      const bool major = local == "majorFont";
      WORDLET_TRY(auto face, read_font(reader, major ? "majorFont" : "minorFont"));
      (major ? t.major_font : t.minor_font) = std::move(face);
    }
  }
}

// Accepts the slot names and their longer aliases, matched with exact case; "bg1" and "light1"
// both lead to lt1. The view points into this Theme and lasts only while the field is unchanged.
std::optional<std::string_view> Theme::color(std::string_view n) const {
  const std::optional<std::string>* slot = nullptr;
  if (n == "dk1" || n == "dark1" || n == "text1")
    slot = &dk1;
  else if (n == "dk2" || n == "dark2" || n == "text2")
    slot = &dk2;
  else if (n == "lt1" || n == "light1" || n == "bg1" || n == "background1")
    slot = &lt1;
  else if (n == "lt2" || n == "light2" || n == "bg2" || n == "background2")
    slot = &lt2;
  else if (n == "accent1")
    slot = &accent1;
  else if (n == "accent2")
    slot = &accent2;
  else if (n == "accent3")
    slot = &accent3;
  else if (n == "accent4")
    slot = &accent4;
  else if (n == "accent5")
    slot = &accent5;
  else if (n == "accent6")
    slot = &accent6;
  else if (n == "hlink" || n == "hyperlink")
    slot = &hlink;
  else if (n == "folHlink" || n == "followedHyperlink")
    slot = &fol_hlink;
  // An unknown name and a known slot that the theme did not fill give the same answer.
  if (!slot || !*slot) return std::nullopt;
  return std::string_view(**slot);
}

}  // namespace wordlet_oxml
