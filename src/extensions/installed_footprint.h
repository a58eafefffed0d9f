// The installed extensions in the calls' footprints (common/footprint.h): one by its id, and the
// installed set as the listing of them all; a rescan writes the whole listing.
#pragma once

#include <string_view>

#include "common/footprint.h"

namespace qel::extensions {

inline constexpr std::string_view kExtensionThing = "extension";

inline void touch_installed(std::string_view id, footprint::Access access) {
  footprint::touch(kExtensionThing, id, access);
}
inline void touch_installed_set(footprint::Access access) { footprint::touch_listing(kExtensionThing, access); }

}  // namespace qel::extensions
