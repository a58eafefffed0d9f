// Names of HTTP status codes.
#pragma once

#include <string>

namespace qel::http {

// The standard reason phrase of an HTTP status ("Not Found"), or nullptr when it has none.
const char* reason_phrase(int status);
// The code, a blank and the reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace qel::http
