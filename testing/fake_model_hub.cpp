/*
 * Serves a folder over loopback HTTP as a model hub, with switches that make replies fail, stall,
 * break off or redirect. route() splits the raw target and hands it to listing(), which may fall
 * back on tree(), or to serve_file(), directly or after a redirect through /cdn/. The public
 * setters change State under its mutex; handlers copy what they need under the same lock and
 * release it before waiting or sending. A stalled request polls a generation counter and a flag of
 * its own fault, so it can be released while it waits.
 */
#include "testing/fake_model_hub.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "testing/loopback_http.h"

namespace qel::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Gives -1 for a character that is not a hex digit, which percent_decode uses as its validity
// test.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%252F" becomes the text "%2F" and not a slash. A '+' is left
// alone.
std::optional<std::string> percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: in "a%2F" the '%' is at 1 and the last digit at 3,
    // below the size 4, and 2 * 16 + 15 = 47 is '/'. A cut-off "%2" is refused.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string percent_encode(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be an invalid argument to isalnum and c >> 4 would not
  // stay within the 16 digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A relative path with no empty, "." or ".." segment and no backslash: it stays below the root.
bool safe_relative(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  // The <= gives a trailing slash its own empty segment: for "a/" start reaches 2, the size, and
  // the empty rest is refused. For "a" start also becomes 2, past the size 1, and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

struct ByteRange {
  uint64_t first, last;  // inclusive
};

// One "bytes=" range of the header against a file of `size` bytes. nullopt: no usable range
// (serve the whole file); a range with first > last marks an unsatisfiable one.
std::optional<ByteRange> parse_range(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string value = header.substr(prefix.size());
  if (value.find(',') != std::string::npos) return std::nullopt;
  size_t dash = value.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = value.substr(0, dash), b = value.substr(dash + 1);
  auto number = [](const std::string& t) -> std::optional<uint64_t> {
    // The digit check is needed because stoull would accept signs and leading blanks. A number too
    // large for it throws and counts as no number, so the whole file is served.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  };
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0) return ByteRange{1, 0};
    // Of 10 bytes, "-3" gives 7 to 9; "-20" is capped at the size and gives 0 to 9.
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // Starting at or past the end is the unsatisfiable case: "10-" on 10 bytes returns {1, 0}, which
  // serve_file turns into 416.
  if (*first >= size) return ByteRange{1, 0};
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    // A reversed range such as "5-2" counts as unusable, not unsatisfiable, so it yields the whole
    // file.
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut back: "2-99" on 10 bytes gives 2 to 9.
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

// Everything the handlers and the public setters share. mu guards the maps and the two bools;
// stall_generation is atomic because waiting requests poll it without the lock.
struct FakeModelHub::State {
  fs::path root;
  LoopbackHttp http;
  std::mutex mu;
  // With the stall generation it was set in, and whether its own stall was ended.
  struct SetFault {
    Fault fault;
    uint64_t generation = 0;
    // Shared between the map entry and the copies requests take, so releasing one file reaches a
    // request already waiting, even if its entry has since been replaced or cleared after the
    // release.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  };
  std::map<std::string, SetFault> faults;
  bool redirects = false;
  bool validators = true;
  std::map<std::string, Validators> file_validators;
  std::map<std::string, Validators> head_validators;
  std::map<std::string, Listing> listings;
  std::atomic<uint64_t> stall_generation{0};

  // Takes the fault of `file` for one request when `applies` says it changes that request.
  std::optional<SetFault> take_fault(const std::string& file, bool is_head) {
    std::lock_guard lock(mu);
    auto it = faults.find(file);
    // A used-up fault stays in the map with times at 0, so release_stalls(file) can still find it
    // for a request that is waiting.
    if (it == faults.end() || it->second.fault.times == 0) return std::nullopt;
    Fault& f = it->second.fault;
    // A request the fault would not touch must not use it up: with times at 1 and cut_after set, a
    // HEAD passes by and the next GET takes it. The optionals are tested for presence, so a
    // cut_after of 0 counts.
    bool changes = f.status != 0 || f.no_content_length || (!is_head && (f.ignore_range || f.cut_after || f.stall_after)) ||
                   (is_head && f.stall_head);
    if (!changes) return std::nullopt;
    auto taken = it->second;
    // A negative times is left as it is, so such a fault does not run out.
    if (f.times > 0) --f.times;
    return taken;
  }

  void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& repo, const std::string& path) {
    std::string file = repo + "/" + path;
    // Checked on the decoded path, since "%2E%2E%2F" shows its ".." segment only after decoding,
    // and before the path is joined to the root.
    if (!safe_relative(repo) || !safe_relative(path)) {
      res.status = 400;
      return;
    }
    bool is_head = req.method == "HEAD";
    // Taken before the file is looked up, so a fault can answer for a file that does not exist,
    // and a request ending in 404 can use one up.
    auto taken = take_fault(file, is_head);
    std::optional<Fault> fault;
    uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> released;
    if (taken) {
      fault = taken->fault;
      generation = taken->generation;
      released = taken->released;
    }
    if (fault && fault->status != 0) {
      res.status = fault->status;
      return;
    }
    if (is_head && fault && fault->stall_head) {
      // Ends when release_stalls() moves the generation on, when this fault's own flag is set, or
      // when wait() returns false. The stopping() test after it tells a closing hub from a
      // release.
      while (stall_generation.load() == generation && !released->load() && http.wait(std::chrono::milliseconds(20))) {
      }
      if (http.stopping()) return;
    }
    fs::path full = root / fs::path(file);
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    uint64_t size = fs::file_size(full, ec);
    // size - 1 would wrap round for an empty file, and length is kept apart because last - first +
    // 1 would then give 1.
    uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    uint64_t length = size;
    res.set_header("Accept-Ranges", "bytes");
    bool with_validators;
    std::optional<Validators> own;
    {
      std::lock_guard lock(mu);
      with_validators = validators;
      if (auto it = file_validators.find(file); it != file_validators.end()) own = it->second;
      // Looked up second so that for a HEAD it overrides the pair set for the file.
      if (auto it = head_validators.find(file); is_head && it != head_validators.end()) own = it->second;
    }
    // A file's own pair applies even with validators switched off, and an empty text in it drops
    // that header without falling back to the size.
    if (own) {
      if (!own->etag.empty()) res.set_header("ETag", own->etag);
      if (!own->last_modified.empty()) res.set_header("Last-Modified", own->last_modified);
    } else if (with_validators) {
      res.set_header("ETag", "\"" + std::to_string(size) + "\"");
    }
    // With ignore_range the header is not looked at, so first and length still describe the whole
    // file.
    if (req.has_header("Range") && !(fault && fault->ignore_range)) {
      if (auto r = parse_range(req.get_header_value("Range"), size)) {
        if (r->first > r->last) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        first = r->first;
        last = r->last;
        // Both ends are inclusive: "bytes=2-5" is 4 bytes.
        length = last - first + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
      }
    }
    std::optional<uint64_t> cut = fault ? fault->cut_after : std::nullopt;
    std::optional<uint64_t> stall = fault ? fault->stall_after : std::nullopt;
    // Shared because the body is sent after this function returns, over several calls of a
    // provider that gets copied; the count must outlive them all.
    auto sent = std::make_shared<uint64_t>(0);
    // Sends at most 64 KiB per call; false breaks the connection off. With length 100, stall_after
    // 40 and cut_after 70, the first call sends 40 bytes, the second waits for the release and
    // sends 30, and the third returns false. The limits count body bytes sent, not file offsets,
    // so on "bytes=10-" a cut_after of 5 sends bytes 10 to 14.
    auto provide = [this, full, first, length, cut, stall, generation, released, sent](httplib::DataSink& sink) {
      if (*sent >= length) return true;
      if (cut && *sent >= *cut) return false;
      if (stall && *sent >= *stall) {
        while (stall_generation.load() == generation && !released->load() && http.wait(std::chrono::milliseconds(20))) {
        }
        if (http.stopping()) return false;
      }
      uint64_t limit = length;
      if (cut) limit = std::min(limit, *cut);
      // Applies only before the stall point. Afterwards it would leave limit equal to *sent, the
      // buffer empty, and the released reply would break off.
      if (stall && *sent < *stall) limit = std::min(limit, *stall);
      std::ifstream in(full, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(first + *sent));
      std::string buf(static_cast<size_t>(std::min<uint64_t>(limit - *sent, 64 * 1024)), '\0');
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // Nothing read means the file was removed or shortened meanwhile; the reply ends early
      // instead of looping.
      if (in.gcount() <= 0) return false;
      if (!sink.write(buf.data(), static_cast<size_t>(in.gcount()))) return false;
      *sent += static_cast<uint64_t>(in.gcount());
      return true;
    };
    if (fault && fault->no_content_length) {
      res.set_chunked_content_provider("application/octet-stream", [provide, sent, length](size_t, httplib::DataSink& sink) {
        // A chunked body has no known end, so done() must write the closing chunk; provide alone
        // would return true without sending anything.
        if (*sent >= length) {
          sink.done();
          return true;
        }
        return provide(sink);
      });
    } else if (length == 0) {
      res.set_content(std::string(), "application/octet-stream");  // a provider needs a body
    } else {
      res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                               [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
    }
  }

  // Serves the listing of `repo` as its switch says, or the folder listing.
  void listing(const httplib::Request& req, httplib::Response& res, const std::string& repo,
               const std::string& path_target, const std::string& query) {
    // Copied under the lock, so the delay below does not block the setters or other requests.
    std::optional<Listing> sw;
    {
      std::lock_guard lock(mu);
      if (auto it = listings.find(repo); it != listings.end()) sw = it->second;
    }
    if (!sw) return tree(req, res, repo);
    if (sw->delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + sw->delay;
      while (std::chrono::steady_clock::now() < until && http.wait(std::chrono::milliseconds(10))) {
      }
      if (http.stopping()) return;
    }
    int hop = 0;
    if (req.has_param("hop")) hop = std::atoi(req.get_param_value("hop").c_str());
    // With redirects at 2, a request without hop goes to hop=1, that one to hop=2, and the third
    // request is answered. Status and body switches therefore take effect at the last hop.
    if (hop < sw->redirects) {
      std::string rest = query;
      // Cuts from the '&' before "hop=" to the end: "recursive=true&hop=1" becomes
      // "recursive=true". The new hop is put last, so the next round drops nothing else.
      if (size_t at = rest.find("hop="); at != std::string::npos) rest.erase(at == 0 ? 0 : at - 1);
      res.status = 302;
      res.set_header("Location", http.origin() + path_target + "?" + (rest.empty() ? "" : rest + "&") +
                                     "hop=" + std::to_string(hop + 1));
      return;
    }
    if (sw->status != 0) {
      res.status = sw->status;
      return;
    }
    std::string body;
    if (sw->body) {
      body = *sw->body;
    } else {
      httplib::Response folder;
      tree(req, folder, repo);
      // -1 is the library's mark for a status not set yet, which is how tree() leaves a successful
      // reply.
      if (folder.status != -1 && folder.status != 200) {
        res.status = folder.status;
        res.body = folder.body;
        return;
      }
      body = folder.body;
    }
    if (sw->pad_to == 0) {
      res.set_content(body, "application/json");
      return;
    }
    // JSON allows trailing blanks, so a padded listing still parses. A body already longer than
    // pad_to is not cut, but still goes out chunked.
    if (body.size() < sw->pad_to) body.append(static_cast<size_t>(sw->pad_to - body.size()), ' ');
    auto text = std::make_shared<std::string>(std::move(body));
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/json", [text, sent](size_t, httplib::DataSink& sink) {
      if (*sent >= text->size()) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(64 * 1024, text->size() - *sent);
      if (!sink.write(text->data() + *sent, n)) return false;
      *sent += n;
      return true;
    });
  }

  void tree(const httplib::Request& req, httplib::Response& res, const std::string& repo) {
    fs::path dir = root / repo;
    std::error_code ec;
    // The path check stands first, so a refused name is not looked up on disk.
    if (!safe_relative(repo) || !fs::is_directory(dir, ec)) {
      res.status = 404;
      res.set_content(json{{"error", "Repository not found"}}.dump(), "application/json");
      return;
    }
    bool recursive = req.get_param_value("recursive") == "true";
    std::vector<json> entries;
    auto add = [&](const fs::directory_entry& e) {
      std::string rel = fs::relative(e.path(), dir, ec).generic_string();
      bool is_dir = e.is_directory(ec);
      uint64_t size = is_dir ? 0 : e.file_size(ec);
      entries.push_back({{"type", is_dir ? "directory" : "file"}, {"path", rel}, {"size", size}, {"oid", std::to_string(size)}});
    };
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) add(*it);
    } else {
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) add(*it);
    }
    // Directory iteration has no set order; sorting makes the reply repeatable.
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
    res.set_content(json(entries).dump(), "application/json");
  }

  // Routes on the raw request target so that an encoded "/" inside a file path stays visible.
  void route(const httplib::Request& req, httplib::Response& res) {
    std::string target = req.target;
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    const std::string api = "/api/models/", tree_suffix = "/tree/main";
    // The size test demands at least one character between prefix and suffix, which also keeps the
    // length passed to substr from wrapping. "/api/models/org/m/tree/main" yields "org/m".
    if (req.method == "GET" && target.rfind(api, 0) == 0 && target.size() > api.size() + tree_suffix.size() &&
        target.compare(target.size() - tree_suffix.size(), tree_suffix.size(), tree_suffix) == 0) {
      auto repo = percent_decode(target.substr(api.size(), target.size() - api.size() - tree_suffix.size()));
      if (repo) return listing(req, res, *repo, target, query);
    }
    bool cdn = target.rfind("/cdn/", 0) == 0;
    const std::string resolve = "/resolve/main/";
    std::string repo, encoded;
    if (cdn) {
      // /cdn/<owner>/<name>/<encoded path>
      std::string rest = target.substr(5);
      // The second slash ends the repository name: "org/m/a%2Fb.bin" splits into "org/m" and
      // "a%2Fb.bin".
      size_t a = rest.find('/');
      size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
      if (b != std::string::npos) {
        repo = rest.substr(0, b);
        encoded = rest.substr(b + 1);
      }
    } else if (size_t at = target.find(resolve); at != std::string::npos && at > 1) {
      repo = target.substr(1, at - 1);
      encoded = target.substr(at + resolve.size());
      bool redirect;
      {
        std::lock_guard lock(mu);
        redirect = redirects;
      }
      if (redirect) {
        res.status = 302;
        // The path is passed on still encoded, so the /cdn/ request decodes it just once. No fault
        // is taken here; the request that follows the redirect takes it.
        res.set_header("Location", http.origin() + "/cdn/" + repo + "/" + encoded + "?X-Amz-Signature=stand-in&X-Amz-Expires=3600");
        return;
      }
    }
    auto path = percent_decode(encoded);
    // An empty repo means no route matched, and a missing path means a broken escape; both end as
    // 404.
    if (repo.empty() || !path) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    serve_file(req, res, repo, *path);
  }
};

Result<std::unique_ptr<FakeModelHub>> FakeModelHub::start(fs::path root) {
  auto state = std::make_unique<State>();
  state->root = std::move(root);
  // The handler keeps this raw pointer, which stays valid because moving the unique_ptr into the
  // hub does not move the State itself.
  State* s = state.get();
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->route(req, res); };
  s->http.server().Get(".*", handler);  // HEAD is routed to the GET handler and sent without body
  QEL_TRY_VOID(s->http.start());
  return std::unique_ptr<FakeModelHub>(new FakeModelHub(std::move(state)));
}

FakeModelHub::FakeModelHub(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Stops the server while State is still whole, since the handlers use it; state_ is destroyed only
// after this body.
FakeModelHub::~FakeModelHub() { state_->http.stop(); }

uint16_t FakeModelHub::port() const { return state_->http.port(); }
std::string FakeModelHub::base_url() const { return state_->http.origin(); }

std::string FakeModelHub::file_url(const std::string& repo, const std::string& path) const {
  return base_url() + "/" + repo + "/resolve/main/" + percent_encode(path);
}

void FakeModelHub::set_fault(const std::string& file, Fault fault) {
  std::lock_guard lock(state_->mu);
  // Notes the current generation and gets a fresh released flag. After release_stalls() moves 0 to
  // 1, a fault noted at 0 no longer stalls, while one set again notes 1 and does.
  state_->faults[file] = State::SetFault{fault, state_->stall_generation.load()};
}

void FakeModelHub::clear_faults() {
  std::lock_guard lock(state_->mu);
  // Requests that already took a fault hold their own copy and go on stalling; release_stalls()
  // without a file still ends them.
  state_->faults.clear();
}

void FakeModelHub::set_redirects(bool on) {
  std::lock_guard lock(state_->mu);
  state_->redirects = on;
}

void FakeModelHub::set_validators(bool on) {
  std::lock_guard lock(state_->mu);
  state_->validators = on;
}

void FakeModelHub::set_file_validators(const std::string& file, Validators validators) {
  std::lock_guard lock(state_->mu);
  state_->file_validators[file] = std::move(validators);
}

void FakeModelHub::set_head_validators(const std::string& file, Validators validators) {
  std::lock_guard lock(state_->mu);
  state_->head_validators[file] = std::move(validators);
}

void FakeModelHub::set_listing(const std::string& repo, Listing listing) {
  std::lock_guard lock(state_->mu);
  state_->listings[repo] = std::move(listing);
}

void FakeModelHub::release_stalls() {
  std::lock_guard lock(state_->mu);
  // Raised under the same lock set_fault() holds while reading it, so each fault falls clearly
  // before or after a release.
  ++state_->stall_generation;
}

void FakeModelHub::release_stalls(const std::string& file) {
  std::lock_guard lock(state_->mu);
  // Does nothing when no fault is set for the file.
  if (auto it = state_->faults.find(file); it != state_->faults.end()) it->second.released->store(true);
}

std::vector<RecordedRequest> FakeModelHub::requests() const { return state_->http.recorded(); }

}  // namespace qel::testing
