// An in-process stand-in for the model hub on 127.0.0.1 (a free port), serving the files of a
// test folder laid out as <root>/<owner>/<name>/<path>:
//   GET|HEAD /<owner>/<name>/resolve/main/<path>   the file; <path> is percent-decoded (so "%2F"
//                                                  is a folder separator); honours one
//                                                  "Range: bytes=a-b | a- | -n" with 206, or 416
//                                                  and "Content-Range: bytes */<size>" when it
//                                                  starts at or past the end
//   GET /api/models/<owner>/<name>/tree/main[?recursive=true]
//                                                  the folder listing: [{"type", "path", "size",
//                                                  "oid"}], directories included, sorted by path
// Per-repository listing switches change the listing's reply (see Listing).
// With redirects on, resolve requests answer 302 to /cdn/<owner>/<name>/<path>?X-Amz-Signature=...
// (an absolute URL on the same server), which serves the file the same way.
// Per-file fault switches change the replies to chosen requests (see Fault).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "testing/recorded_request.h"

namespace qel::testing {

class FakeModelHub {
 public:
  struct Fault {
    int status = 0;                       // answer this status (for example 404 or 500) with an empty body
    bool ignore_range = false;            // answer 200 with the whole file to a "Range" request
    bool no_content_length = false;       // chunked body, no Content-Length header (HEAD too)
    std::optional<uint64_t> cut_after{};  // GET: close the connection after this many body bytes
    std::optional<uint64_t> stall_after{};// GET: after this many body bytes, stop writing until
                                          // release_stalls() or the hub stops
    bool stall_head = false;              // HEAD: answer only once the stall is released (as above)
    int times = -1;                       // requests this fault changes before it is used up; -1: all
  };

  // How the listing of one repository is answered instead of the usual way.
  struct Listing {
    std::optional<std::string> body{};     // this text as the body (the repository folder need not exist)
    int status = 0;                        // answer this status with an empty body
    uint64_t pad_to = 0;                   // pad the body with spaces to at least this many bytes and send
                                           // it chunked, without Content-Length
    int redirects = 0;                     // answer 302 this many times, each to the next hop, first
    std::chrono::milliseconds delay{0};    // wait this long before answering (cut short when the hub stops)
  };

  static Result<std::unique_ptr<FakeModelHub>> start(std::filesystem::path root);
  ~FakeModelHub();

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // The download address of a repository file, its path percent-encoded byte by byte except
  // A-Z a-z 0-9 - . _ ~ (so "/" becomes "%2F").
  std::string file_url(const std::string& repo, const std::string& path) const;

  // `file` is "<owner>/<name>/<path>" as on disk below the root.
  void set_fault(const std::string& file, Fault fault);
  void clear_faults();
  void set_redirects(bool on);
  // Off: file replies carry neither ETag nor Last-Modified (on at start: an ETag of the size).
  void set_validators(bool on);
  // The replies to `file` carry these instead (an empty text: no such header). The hub never
  // looks at If-Range: it answers every satisfiable Range with 206, whatever the validator.
  struct Validators {
    std::string etag;
    std::string last_modified;
  };
  void set_file_validators(const std::string& file, Validators validators);
  // HEAD requests for `file` are answered with these instead (GET keeps the ones above), as a
  // server that shows the new version to a HEAD and still sends the old one's validator with a
  // range.
  void set_head_validators(const std::string& file, Validators validators);
  // `repo` is "<owner>/<name>"; the switch holds for every later listing of it.
  void set_listing(const std::string& repo, Listing listing);
  // Ends the stalls of every fault set before this call, those waiting now and later ones alike;
  // set the fault again to stall again.
  void release_stalls();
  // Ends the stall of the fault set for `file` (the one set last), those waiting now and later ones
  // alike; the other files' stalls go on.
  void release_stalls(const std::string& file);

  std::vector<RecordedRequest> requests() const;

  struct State;

 private:
  explicit FakeModelHub(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::testing
