#include "platform/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include "common/flush_batch.h"
#include "common/log.h"
#include "common/shared_library.h"
#include "common/loopback.h"
#include "platform/runtime/process.h"

namespace qel::http {

namespace {

constexpr const char* kLog = "platform::http";
constexpr size_t kMaxErrorBody = 64 * 1024;

// libcurl, opened when the program first needs it (dlopen) instead of being linked in: a run that
// makes no HTTP request never maps it nor the two dozen libraries it brings (TLS, SSH, LDAP,
// Kerberos, IDN, ...), whose loading and symbol binding were a large part of every start-up.
struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url) url = nullptr;
  std::string error;  // why it could not be opened; empty once every function is found
};

// The library's functions, opened at the first call; they are called only once the request has
// checked that the library was found whole (`error` empty).
const CurlLibrary& api() {
  static const CurlLibrary library = [] {
    CurlLibrary lib;
    SharedLibrary so("libcurl.so.4", "libcurl");
    so.bind(lib.easy_cleanup, "curl_easy_cleanup");
    so.bind(lib.easy_getinfo, "curl_easy_getinfo");
    so.bind(lib.easy_init, "curl_easy_init");
    so.bind(lib.easy_reset, "curl_easy_reset");
    so.bind(lib.easy_setopt, "curl_easy_setopt");
    so.bind(lib.easy_strerror, "curl_easy_strerror");
    so.bind(lib.free, "curl_free");
    so.bind(lib.global_init, "curl_global_init");
    so.bind(lib.multi_add_handle, "curl_multi_add_handle");
    so.bind(lib.multi_cleanup, "curl_multi_cleanup");
    so.bind(lib.multi_info_read, "curl_multi_info_read");
    so.bind(lib.multi_init, "curl_multi_init");
    so.bind(lib.multi_setopt, "curl_multi_setopt");
    so.bind(lib.multi_socket_action, "curl_multi_socket_action");
    so.bind(lib.multi_remove_handle, "curl_multi_remove_handle");
    so.bind(lib.multi_strerror, "curl_multi_strerror");
    so.bind(lib.slist_append, "curl_slist_append");
    so.bind(lib.slist_free_all, "curl_slist_free_all");
    so.bind(lib.url_cleanup, "curl_url_cleanup");
    so.bind(lib.url_get, "curl_url_get");
    so.bind(lib.url_set, "curl_url_set");
    so.bind(lib.url, "curl_url");
    lib.error = so.error();
    if (lib.error.empty()) lib.global_init(CURL_GLOBAL_DEFAULT);
    return lib;
  }();
  return library;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A proxy taken from the environment must not see requests meant for this machine.
bool is_loopback(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(api().url(), api().url_cleanup);
  if (!u || api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (api().url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
  std::string host(raw);
  api().free(raw);
  return url::is_loopback_host(host);
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return ErrorKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::Unsupported;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return ErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorKind::Protocol;
    case CURLE_SEND_ERROR: return ErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return ErrorKind::Receive;
    case CURLE_PARTIAL_FILE: return ErrorKind::Partial;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
    default: return ErrorKind::Other;
  }
}

long whole_ms(rt::Duration d) {
  return static_cast<long>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// "60 seconds", or milliseconds for a time-out that is no whole number of seconds.
std::string span_text(rt::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};

// A user callback that throws is logged and stops the transfer.
template <class F>
bool guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    QEL_WARN(kLog, "{} failed: {}", what, e.what());
  } catch (...) {
    QEL_WARN(kLog, "{} failed", what);
  }
  return false;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const BodySink* sink = nullptr;  // null: the whole body goes into the response
  const rt::Clock* clock = nullptr;

  Response response;
  Headers incoming;  // headers of the reply being received (a redirect's, until the next one starts)
  bool head_done = false;
  bool stopped = false;    // the sink answered false
  bool too_large = false;
  std::optional<uint64_t> max_body;  // the request's, or the limit of a reply read whole
  std::optional<std::string> refused;  // why connect_check refused a connection
  uint64_t body_bytes = 0;
  curl_off_t uploaded = 0;
  rt::TimePoint last_activity{};  // kept only for a stall time-out, the one thing it counts for

  void touch() {
    if (request->timeouts.stall) last_activity = clock->now();
  }

  // Fixes the final reply's status and headers and shows them to the sink; false stops.
  bool begin_body(long status) {
    head_done = true;
    response.status = status;
    response.headers = std::move(incoming);
    incoming.clear();
    if (sink && sink->on_head && response.success()) {
      if (!guarded("response head reader", [&] { return sink->on_head(response); })) stopped = true;
    }
    return !stopped;
  }

  bool take(std::string_view bytes) {
    body_bytes += bytes.size();
    if (max_body && body_bytes > *max_body) {
      too_large = true;
      return false;
    }
    if (!sink) {
      response.body.append(bytes);
    } else if (response.success()) {
      if (sink->on_data && !guarded("response reader", [&] { return sink->on_data(bytes); })) {
        stopped = true;
        return false;
      }
    } else if (response.body.size() < kMaxErrorBody) {
      response.body.append(bytes.substr(0, kMaxErrorBody - response.body.size()));
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->touch();
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->incoming.clear();  // a new reply: the one before was a redirect or an interim reply
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the blank line that ends the head
  t->incoming.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->touch();
  if (!t->head_done) {
    long status = 0;
    api().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!t->begin_body(status)) return CURL_WRITEFUNC_ERROR;
  }
  return t->take(std::string_view(data, len)) ? len : CURL_WRITEFUNC_ERROR;
}

// Only watches the upload, so that a slow request body does not count as a stall.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->touch();
  }
  return 0;
}

// The numeric text of a socket address ("127.0.0.1", "::1"); empty for other families.
std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// The host of the address being fetched (after redirects), without brackets.
std::string current_host(CURL* easy) {
  char* url = nullptr;
  if (api().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(api().url(), api().url_cleanup);
  if (!u || api().url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (api().url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return {};
  std::string host(raw);
  api().free(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Opens a connection's socket once the request's connect_check has let its address pass.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const std::string ip = address_text(&address->addr);
  std::optional<std::string> refusal;
  if (!guarded("connection check", [&] {
        refusal = t->request->connect_check(current_host(t->easy), ip);
        return true;
      })) {
    refusal = "the connection check failed";
  }
  if (refusal) {
    if (!t->refused) t->refused = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

// What libcurl asks a multi handle to watch: its sockets in an epoll set, which also holds an
// eventfd that a cancellation writes to, and its timer. It lives as long as the multi handle, as
// libcurl's own record of the sockets it watches does.
struct Watch {
  rt::UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  int epoll_error = epoll.valid() ? 0 : errno;
  rt::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  int wake_error = wake.valid() ? 0 : errno;
  // libcurl's timer: due at `timer_due`, or unset.
  std::optional<std::chrono::steady_clock::time_point> timer_due;

  bool valid() const { return epoll.valid() && wake.valid(); }
  void wake_up() const {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void drain_wake() const {
    uint64_t count;
    (void)!::read(wake.get(), &count, sizeof count);
  }
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* w = static_cast<Watch*>(user);
  if (what == CURL_POLL_REMOVE) {
    (void)::epoll_ctl(w->epoll.get(), EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = s;
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (::epoll_ctl(w->epoll.get(), EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    (void)::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* w = static_cast<Watch*>(user);
  if (timeout_ms < 0) w->timer_due.reset();
  else w->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

}  // namespace

// One easy handle with the multi handle that drives it. The connection cache lives in the multi
// handle, so a pooled pair keeps its connections for the next request. The multi handle is driven
// by the readiness of its sockets (see Watch), so that libcurl need not look at them again.
struct Handle {
  CURL* easy = api().easy_init();
  CURLM* multi = api().multi_init();
  // libcurl's multi handle opens descriptors of its own (a socket pair to wake it).
  int multi_error = multi ? 0 : errno;
  Watch watch;
  Handle() {
    if (!multi || !watch.valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watch.wake.get();
    (void)::epoll_ctl(watch.epoll.get(), EPOLL_CTL_ADD, watch.wake.get(), &ev);
    api().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    api().multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
    api().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    api().multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) api().easy_cleanup(easy);
    if (multi) api().multi_cleanup(multi);
  }
};

struct Client::Pool {
  std::mutex m;
  std::vector<std::unique_ptr<Handle>> idle;

  // A pooled or new handle; else the reason a new one could not be made ("Too many open files"
  // when no descriptor is left), empty when the system gave none.
  Result<std::unique_ptr<Handle>, std::string> take() {
    {
      std::lock_guard lk(m);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->easy && h->multi && h->watch.valid()) return h;
    // errno after a failed libcurl call is trusted only where it names an exhausted resource.
    const bool exhausted = h->multi_error == EMFILE || h->multi_error == ENFILE || h->multi_error == ENOMEM;
    const int code = !h->watch.epoll.valid() ? h->watch.epoll_error
                     : !h->watch.wake.valid() ? h->watch.wake_error
                     : !h->multi && exhausted ? h->multi_error
                                              : 0;
    return Unexpected<std::string>{code != 0 ? std::string(std::strerror(code)) : std::string()};
  }
  void give_back(std::unique_ptr<Handle> h) {
    api().easy_reset(h->easy);
    std::lock_guard lk(m);
    idle.push_back(std::move(h));
  }
};

Client::Client(ClientOptions options) : options_(options), pool_(std::make_shared<Pool>()) {}

Result<Response, HttpError> Client::send(const Request& request) const { return stream(request, {}); }

namespace {

enum class Halt { None, Cancelled, Abandoned, Stalled, TimedOut };

HttpError setup_error(ErrorKind kind, std::string text) { return {kind, text, text}; }

}  // namespace

Result<Response, HttpError> Client::stream(const Request& request, const BodySink& sink) const {
  const bool has_sink = sink.on_head || sink.on_data;
  if (request.body && (request.method == Method::Get || request.method == Method::Head))
    return Err(setup_error(ErrorKind::BadRequest, "a GET or HEAD request carries no body"));
  for (const auto& h : request.headers) {
    if ((h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || h.name.empty() ||
        h.name.find(':') != std::string::npos)
      return Err(setup_error(ErrorKind::BadRequest, "invalid header name or value: " + h.name));
  }
  // libcurl would read the address only up to a NUL: another address than the one given.
  if (request.url.find('\0') != std::string::npos) {
    return Err(setup_error(ErrorKind::BadUrl, "the address holds a NUL character"));
  }
  if (request.cancel && request.cancel->is_cancelled()) {
    return Err(HttpError{ErrorKind::Cancelled, rt::cancelled_error().message, rt::cancelled_error().message});
  }
  if (const CurlLibrary& library = api(); !library.error.empty()) {
    return Err(setup_error(ErrorKind::Setup, library.error));
  }
  auto taken = pool_->take();
  if (!taken) {
    const std::string& why = taken.error();
    return Err(setup_error(ErrorKind::Setup, "could not create an HTTP handle" + (why.empty() ? "" : ": " + why)));
  }
  std::unique_ptr<Handle> handle = std::move(*taken);
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(api().slist_append(headers.release(), line.c_str())); };
  for (const auto& h : request.headers) add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // A header named with nothing after its colon takes out the one libcurl would add.
  if (!request.default_accept && !find_header(request.headers, "Accept")) add_header("Accept:");
  const bool sends_body = request.body || request.method == Method::Post || request.method == Method::Put;
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  if (sends_body) {
    // libcurl would otherwise wait for "100 Continue" and label the body as a form.
    if (!find_header(request.headers, "Expect")) add_header("Expect:");
    if (!find_header(request.headers, "Content-Type")) add_header("Content-Type:");
  }

  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.sink = has_sink ? &sink : nullptr;
  // The default limit is counted as the body arrives; an announced length is not held against it
  // (a HEAD reply announces the length of a body it does not carry).
  t.max_body = request.max_body ? request.max_body : has_sink ? std::nullopt : std::optional<uint64_t>(kWholeReplyLimit);
  t.clock = options_.clock;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  api().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  api().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.path_as_is) api().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  api().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  switch (request.method) {
    case Method::Get: api().easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: api().easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case Method::Post: api().easy_setopt(easy, CURLOPT_POST, 1L); break;
    case Method::Put: api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Delete: api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (sends_body) {
    api().easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  api().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeouts.connect) api().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, whole_ms(*request.timeouts.connect)));
  if (request.redirects.max > 0) {
    api().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    api().easy_setopt(easy, CURLOPT_MAXREDIRS, request.redirects.max);
    api().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects.https_only ? "https" : "http,https");
  }
  if (request.max_body) api().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  if (is_loopback(request.url)) api().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (request.connect_check) {
    api().easy_setopt(easy, CURLOPT_NOPROXY, "*");
    api().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    api().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    api().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    api().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }
  api().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  api().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  api().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  api().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // The upload's progress only counts against a stall time-out.
  if (request.timeouts.stall) {
    api().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    api().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  // A cancellation wakes the wait below at once.
  Watch& watch = handle->watch;
  watch.drain_wake();
  rt::CancelRegistration wake;
  if (request.cancel) wake = request.cancel->on_cancel([&watch] { watch.wake_up(); });

  const rt::TimePoint start = options_.clock->now();
  t.last_activity = start;
  api().multi_add_handle(multi, easy);
  Halt halt = Halt::None;
  std::optional<CURLcode> result;
  std::string multi_error;
  int running = 1;
  epoll_event ready[8];
  int ready_count = 0;
  // When the last read of the reply came (for read_pause).
  std::optional<std::chrono::steady_clock::time_point> last_read;
  while (true) {
    // The sockets found ready, then libcurl's timer when it is due. What the sink writes out of
    // one read of a reply streamed with a read pause is flushed once, when the read is done.
    bool read_some = false;
    const CURLMcode mc = [&] {
      std::optional<FlushBatch> batch;
      if (request.read_pause > rt::Duration::zero()) batch.emplace();
      CURLMcode code = CURLM_OK;
      for (int i = 0; i < ready_count && code == CURLM_OK; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == watch.wake.get()) {
          watch.drain_wake();
          continue;
        }
        // Errors and hang-ups are left for libcurl to find on the socket itself.
        const uint32_t events = ready[i].events;
        read_some = read_some || (events & EPOLLIN) != 0;
        const int bits = ((events & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((events & EPOLLOUT) ? CURL_CSELECT_OUT : 0);
        code = api().multi_socket_action(multi, fd, (events & (EPOLLERR | EPOLLHUP)) ? 0 : bits, &running);
      }
      if (code == CURLM_OK && watch.timer_due && *watch.timer_due <= std::chrono::steady_clock::now()) {
        watch.timer_due.reset();
        code = api().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      return code;
    }();
    if (mc != CURLM_OK) {
      multi_error = api().multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = api().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (result || running == 0) break;
    if (request.cancel && request.cancel->is_cancelled()) {
      halt = Halt::Cancelled;
      break;
    }
    if (request.abandoned && request.abandoned()) {
      halt = Halt::Abandoned;
      break;
    }
    const rt::TimePoint now = options_.clock->now();
    rt::Duration wait = request.poll_interval;
    if (request.timeouts.total) {
      rt::Duration left = start + *request.timeouts.total - now;
      if (left <= rt::Duration::zero()) {
        halt = Halt::TimedOut;
        break;
      }
      wait = std::min(wait, left);
    }
    if (request.timeouts.stall) {
      rt::Duration left = t.last_activity + *request.timeouts.stall - now;
      if (left <= rt::Duration::zero()) {
        halt = Halt::Stalled;
        break;
      }
      wait = std::min(wait, left);
    }
    if (read_some && request.read_pause > rt::Duration::zero()) {
      // A reply that keeps streaming in fast is read at most once a pause: what comes meanwhile
      // waits in the socket for the next read. Only a cancellation (the eventfd) ends it early.
      const auto read_at = std::chrono::steady_clock::now();
      const bool fast = last_read && read_at - *last_read < 2 * request.read_pause;
      last_read = read_at;
      if (fast) {
        const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<rt::Duration>(request.read_pause, wait));
        const timespec ts{.tv_sec = static_cast<time_t>(pause.count() / 1'000'000'000),
                          .tv_nsec = static_cast<long>(pause.count() % 1'000'000'000)};
        pollfd wake_fd{.fd = watch.wake.get(), .events = POLLIN, .revents = 0};
        (void)::ppoll(&wake_fd, 1, &ts, nullptr);
      }
    }
    long wait_ms = std::max(1L, whole_ms(wait));
    if (watch.timer_due) {
      wait_ms = std::min(wait_ms, whole_ms(*watch.timer_due - std::chrono::steady_clock::now()));
    }
    ready_count = ::epoll_wait(watch.epoll.get(), ready, static_cast<int>(std::size(ready)), static_cast<int>(wait_ms));
    if (ready_count < 0) {
      if (errno != EINTR) {
        multi_error = std::string("epoll_wait failed: ") + std::strerror(errno);
        break;
      }
      ready_count = 0;
    }
  }
  api().multi_remove_handle(multi, easy);
  wake.reset();
  long status = 0;
  api().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  api().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(std::move(handle));

  auto fail = [&](ErrorKind kind, std::string message, std::string detail) {
    if (detail.empty()) detail = message;
    // Without the query: presigned links carry their signature there.
    QEL_DEBUG(kLog, "{} {} failed: {}", request.method == Method::Head ? "HEAD" : "request to",
              std::string_view(request.url).substr(0, request.url.find('?')), detail);
    return Err(HttpError{kind, std::move(message), std::move(detail), status, t.body_bytes, 0});
  };
  // A reply outside 2xx that broke off is still that reply: its status is what the caller reports.
  auto error_reply = [&]() -> std::optional<Response> {
    if (status < 400) return std::nullopt;
    if (!t.head_done) (void)t.begin_body(status);  // not 2xx: no sink sees it
    t.response.partial = true;
    return std::move(t.response);
  };

  switch (halt) {
    case Halt::Cancelled: return fail(ErrorKind::Cancelled, rt::cancelled_error().message, "");
    case Halt::Abandoned: return fail(ErrorKind::Stopped, "the transfer was stopped", "");
    case Halt::TimedOut:
      if (auto r = error_reply()) return std::move(*r);
      return fail(ErrorKind::Timeout, api().easy_strerror(CURLE_OPERATION_TIMEDOUT),
                  "Operation timed out after " + std::to_string(whole_ms(*request.timeouts.total)) + " milliseconds with " +
                      std::to_string(t.body_bytes) + " bytes received");
    case Halt::Stalled:
      if (auto r = error_reply()) return std::move(*r);
      return fail(ErrorKind::Stalled, api().easy_strerror(CURLE_OPERATION_TIMEDOUT),
                  "Operation too slow. Less than 1 bytes/sec transferred the last " + span_text(*request.timeouts.stall));
    case Halt::None: break;
  }
  if (t.stopped) return fail(ErrorKind::Stopped, "the transfer was stopped", "");
  if (t.too_large) return fail(ErrorKind::TooLarge, api().easy_strerror(CURLE_FILESIZE_EXCEEDED), "");
  if (!multi_error.empty()) return fail(ErrorKind::Other, multi_error, "");
  if (!result) {
    // libcurl counted no running transfer without saying how this one ended.
    if (auto r = error_reply()) return std::move(*r);
    return fail(ErrorKind::Other, "the transfer ended without a result from libcurl", "");
  }
  const CURLcode code = *result;
  if (code != CURLE_OK) {
    // A refused address ends the request only when no other address of the host got through.
    if (t.refused && code == CURLE_COULDNT_CONNECT) return fail(ErrorKind::Refused, *t.refused, "");
    const ErrorKind kind = kind_of(code);
    if (kind != ErrorKind::TooLarge) {
      if (auto r = error_reply()) return std::move(*r);
    }
    std::string message = api().easy_strerror(code);
    // The generic texts of a failed receive or send do not say what failed: libcurl's account,
    // with the system's reason, follows ("Recv failure: Connection reset by peer").
    if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && error_buffer[0] != '\0') {
      message += std::string(" (") + error_buffer + ")";
    }
    return fail(kind, std::move(message), error_buffer);
  }
  if (!t.head_done && !t.begin_body(status)) return fail(ErrorKind::Stopped, "the transfer was stopped", "");
  return std::move(t.response);
}

}  // namespace qel::http
