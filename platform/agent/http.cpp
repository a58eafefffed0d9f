#include "platform/agent/http.h"

#include <curl/curl.h>

#include <exception>
#include <mutex>

#include "common/log.h"

namespace qel::agent::detail {

namespace {

constexpr const char* kLog = "platform::agent::http";
constexpr size_t kMaxErrorBody = 64 * 1024;

struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  std::string error_body;
  bool sink_stopped = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * count;
  if (x->status == 0) curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &x->status);
  if (x->status < 200 || x->status > 299) {
    if (x->error_body.size() < kMaxErrorBody)
      x->error_body.append(data, std::min(len, kMaxErrorBody - x->error_body.size()));
    return len;
  }
  bool more = false;
  try {
    more = (*x->sink)(std::string_view(data, len));
  } catch (const std::exception& e) {
    QEL_WARN(kLog, "response reader failed: {}", e.what());
  } catch (...) {
    QEL_WARN(kLog, "response reader failed");
  }
  if (!more) {
    x->sink_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string http_error_text(long status, const std::string& body) {
  return "HTTP " + std::to_string(status) + ": " + body;
}

struct HttpSession::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  init_curl();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

HttpOutcome HttpSession::post(const HttpRequest& request, const BodySink& sink, const StopCheck& stop) {
  HttpOutcome out;
  CURL* easy = impl_->easy;
  CURLM* multi = impl_->multi;
  if (!easy || !multi) {
    out.error = "could not create an HTTP handle";
    return out;
  }
  curl_easy_reset(easy);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add_header("Content-Type: application/json");
  add_header(request.event_stream ? "Accept: text/event-stream" : "Accept: application/json");
  add_header("Expect:");
  if (!request.api_key.empty()) add_header("Authorization: Bearer " + request.api_key);

  Exchange x;
  x.easy = easy;
  x.sink = &sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);

  if (stop.token && stop.token->is_cancelled()) {
    out.kind = HttpOutcome::Kind::Stopped;
    return out;
  }
  // A cancellation wakes the poll below at once.
  rt::CancelRegistration wake;
  if (stop.token) wake = stop.token->on_cancel([multi] { curl_multi_wakeup(multi); });

  curl_multi_add_handle(multi, easy);
  bool stopped = false;
  std::optional<CURLcode> result;
  const int poll_ms = static_cast<int>(std::max<long long>(1, stop.poll_interval.count()));
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.error = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (result || running == 0) break;
    if (x.sink_stopped || (stop.token && stop.token->is_cancelled()) || (stop.gone && stop.gone())) {
      stopped = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    if (mc != CURLM_OK) {
      out.error = curl_multi_strerror(mc);
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  wake.reset();

  out.status = x.status;
  if (out.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  if (stopped || x.sink_stopped || (stop.token && stop.token->is_cancelled())) {
    out.kind = HttpOutcome::Kind::Stopped;
    return out;
  }
  if (!out.error.empty()) return out;
  if (!result || *result != CURLE_OK) {
    CURLcode code = result.value_or(CURLE_RECV_ERROR);
    // The generic text is what callers see; the detailed one (with the address) goes to the log.
    out.error = curl_easy_strerror(code);
    QEL_DEBUG(kLog, "request to {} failed: {}", request.url, error_buffer[0] ? error_buffer : out.error.c_str());
    if (out.status == 0 || (out.status >= 200 && out.status <= 299)) return out;
    // The body of an error response was cut short: report the status with what arrived.
  }
  out.error.clear();
  out.kind = HttpOutcome::Kind::Completed;
  out.error_body = std::move(x.error_body);
  return out;
}

}  // namespace qel::agent::detail
