// The three texts an extension page loads from the extension server, compiled into the program
// from the files beside this header: the bridge script, the theme script and the design-token
// stylesheet.
#pragma once

#include <string_view>

namespace qel::extensions::server {

std::string_view bridge_script();     // extension-bridge.js
std::string_view theme_script();      // qel-extension-theme.js
std::string_view theme_stylesheet();  // qel-extension-theme.css

}  // namespace qel::extensions::server
