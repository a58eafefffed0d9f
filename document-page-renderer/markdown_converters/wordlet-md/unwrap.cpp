/*
 * Copies an XML part to a new string while leaving out wrapper tags and whole property elements. A
 * substring test lets most input skip parsing; otherwise a reader walks the events, and the
 * stretches between dropped tags are copied from the input by offset, never written anew. A reader
 * error discards the partial output and returns the input whole.
 */
#include "document-page-renderer/markdown_converters/wordlet-md/unwrap.h"

#include <array>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_md {
namespace {

using wordlet_oxml::EventKind;
using wordlet_oxml::xml_name_matches;

constexpr std::array<std::string_view, 8> kWrappers = {"ins",       "moveTo", "smartTag", "customXml",
                                                       "sdt",       "sdtContent", "dir",  "bdo"};
constexpr std::array<std::string_view, 4> kWrapperProperties = {"sdtPr", "sdtEndPr", "smartTagPr", "customXmlPr"};

template <size_t N>
bool named(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (xml_name_matches(name, n)) return true;
  }
  return false;
}

// Cheap test first: most parts hold none of these wrappers.
bool may_hold_wrappers(std::string_view xml) {
  // Each name in kWrappers and kWrapperProperties must contain one of these strings (sdtContent is
  // covered by sdt), or a part holding only that element returns early, still wrapped. A chance
  // hit such as instrText costs just a parse.
  return xml.find("ins") != std::string_view::npos || xml.find("moveTo") != std::string_view::npos ||
         xml.find("sdt") != std::string_view::npos || xml.find("smartTag") != std::string_view::npos ||
         xml.find("customXml") != std::string_view::npos || xml.find("dir") != std::string_view::npos ||
         xml.find("bdo") != std::string_view::npos;
}

}  // namespace

std::string unwrap_wrapped_content(std::string&& xml) {
  if (!may_hold_wrappers(xml)) return std::move(xml);
  return unwrap_wrapped_content(std::string_view(xml));
}

std::string unwrap_wrapped_content(std::string_view xml) {
  if (!may_hold_wrappers(xml)) return std::string(xml);
  wordlet_oxml::XmlReader reader(xml);
  std::string out;
  out.reserve(xml.size());
  size_t copied = 0;  // input up to here is in `out` or dropped
  while (true) {
    const size_t before = reader.position();
    auto ev = reader.next();
    if (!ev.ok()) return std::string(xml);
    if (ev->kind == EventKind::Eof) break;
    const bool tag = ev->kind == EventKind::Start || ev->kind == EventKind::Empty || ev->kind == EventKind::End;
    if (!tag) continue;
    const std::string_view name = ev->name();
    const bool wrapper = named(name, kWrappers);
    const bool properties = !wrapper && ev->kind != EventKind::End && named(name, kWrapperProperties);
    if (!wrapper && !properties) continue;
    // The event's bytes may begin with white space the reader passed over; the tag starts at "<".
    const size_t tag_start = xml.find('<', before);
    // For p, ins, r, /ins, /p, the first pass here appends p, the second r, and the append after
    // the loop /p.
    out.append(xml.substr(copied, tag_start - copied));
    // An empty property element has no content to skip, so dropping its one tag is enough.
    if (properties && ev->kind == EventKind::Start) {
      const std::string qualified(name);
      auto skipped = reader.skip_to_end(qualified);
      if (!skipped.ok()) return std::string(xml);
    }
    copied = reader.position();
  }
  out.append(xml.substr(copied));
  return out;
}

}  // namespace wordlet_md
