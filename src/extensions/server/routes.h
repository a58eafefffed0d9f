// What the extension web server answers, as plain functions of the extensions folder and the raw
// request target: the page texts carried in the program, shared files, and each extension's
// files with its default document, each read from the file system at the moment of the request.
//
// Request paths are split the way a Windows path is, on every system: "/" and "\" both separate,
// a drive or device prefix and a leading separator are refused like "..", and nothing is
// percent-decoded ("%2e%2e" is a literal name).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::extensions::server {

inline constexpr std::string_view kDeveloperSourceMarker = ".qel-dev-source";

// Whether `name` is a first path component that the server answers itself on every origin
// ("bridge", "shared"; compared byte for byte, as requests are routed). No extension may have such
// an id: its files would be served under that path on every other extension's origin.
bool is_server_route_name(std::string_view name);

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

// A file opened for an answer. Its bytes are read from the open file while the answer is sent, a
// piece at a time, so an answer in flight holds one piece however large the file is (and a client
// that never reads holds no more). Copies share the open file, closed with the last of them.
class ServedFile {
 public:
  ServedFile(std::shared_ptr<const int> fd, size_t size) : fd_(std::move(fd)), size_(size) {}
  // The size when it was opened: the length of the answer.
  size_t size() const { return size_; }
  // The open file.
  const std::shared_ptr<const int>& descriptor() const { return fd_; }
  // Up to `length` bytes from `offset` into `out`; how many were read (0 at the end or on a
  // failure: a file that shrank meanwhile).
  size_t read(size_t offset, char* out, size_t length) const;
  // The whole content, as far as it still reaches.
  std::string read_all() const;

 private:
  std::shared_ptr<const int> fd_;
  size_t size_;
};

// The file, opened; none when it is not a regular file (404); an error (400) when the mount folder
// does not lie directly under the root, the file, once its links are followed, leaves the content
// root, or it cannot be opened ("read file failed: …").
Result<std::optional<ServedFile>> read_served_file(const std::filesystem::path& root, const ServedFileRequest& request);

// The Content-Type by the file name's extension (exact case).
std::string content_type_for_path(const std::filesystem::path& file);

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type;
  // Whether the no-store cache headers go with it (every answer but 405).
  bool cache_headers = true;
  // A file whose bytes are the body (then `body` is empty).
  std::optional<ServedFile> file = std::nullopt;
};

// Which origin of the server a request came to, by its Host header. Each extension has an origin
// of its own, "http://<id>.localhost:PORT" (both webviews resolve every "*.localhost" name to the
// loopback address), so no two extension pages are ever same-origin: they cannot script each
// other's windows or share web storage and cookies. The server's own address,
// "http://127.0.0.1:PORT" (or "localhost:PORT"), serves the page texts and shared files only.
struct Origin {
  // The extension whose origin it is; none for the server's own address.
  std::optional<std::string> extension;
};

// The origin named by a Host header for a server on `port`: "127.0.0.1:PORT", "localhost:PORT" or
// "<id>.localhost:PORT" where <id> is made of the characters of an extension id (letter case of
// the name is ignored). None for any other host, which is refused (DNS rebinding).
std::optional<Origin> origin_of_host(std::string_view host, int port);

// "http://<id>.localhost:PORT", the origin that serves extension `id`.
std::string extension_origin(std::string_view id, int port);

// The answer to one request of `method` ("GET", "HEAD", …) for the raw request target, on
// `origin`. An origin serves the page texts, the shared files and its own extension's files; a
// path naming another extension (or any extension, on the server's own address) is not found.
Answer answer_request(const std::filesystem::path& root, std::string_view method, std::string_view target,
                      const Origin& origin);

// The answer to a method other than GET and HEAD.
Answer method_not_allowed();
// The answer to a request whose Host is not one of this server's origins.
Answer forbidden_host();
// The answer to a request with more than one Host line or a Host value that is no host.
Answer bad_host();

}  // namespace qel::extensions::server
