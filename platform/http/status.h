// Names of HTTP status codes.
#pragma once

namespace qel::http {

// The standard reason phrase of an HTTP status ("Not Found"), or nullptr when it has none.
const char* reason_phrase(int status);

}  // namespace qel::http
