// What the extension web server answers, as plain functions of the extensions folder and the raw
// request target: the page texts carried in the program, shared files, and each extension's
// files with its default document, each read from the file system at the moment of the request.
//
// Request paths are split the way a Windows path is, on every system: "/" and "\" both separate,
// a drive or device prefix and a leading separator are refused like "..", and nothing is
// percent-decoded ("%2e%2e" is a literal name).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::extensions::server {

inline constexpr std::string_view kDeveloperSourceMarker = ".qel-dev-source";

// The three paths that decide whether a file may be served.
struct ServedFileRequest {
  std::filesystem::path mount_folder;  // the folder directly under the root that is addressed
  std::filesystem::path content_root;  // the folder whose files the request may reach
  std::filesystem::path file;          // the candidate file inside the content root
};

// The content folder of a developer mount: the canonical target of a symbolic link, or the
// canonical folder named by the mount's marker file (a relative text is taken from the mount
// folder). None for an ordinary folder.
Result<std::optional<std::filesystem::path>> resolve_developer_mount(const std::filesystem::path& mount);

// The file's bytes; none when it is not a regular file (404); an error (400) when the mount folder
// does not lie directly under the root or the file, once its links are followed, leaves the
// content root.
Result<std::optional<std::string>> read_served_file(const std::filesystem::path& root,
                                                    const ServedFileRequest& request);

// The Content-Type by the file name's extension (exact case).
std::string content_type_for_path(const std::filesystem::path& file);

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type;
  // Whether the no-store cache headers go with it (every answer but 405).
  bool cache_headers = true;
};

// The answer to one request of `method` ("GET", "HEAD", …) for the raw request target.
Answer answer_request(const std::filesystem::path& root, std::string_view method, std::string_view target);

// Whether a Host header names this server: "127.0.0.1:PORT" or "localhost:PORT".
bool host_allowed(std::string_view host, int port);
// The answer to a request whose Host is not this server's.
Answer forbidden_host();

}  // namespace qel::extensions::server
