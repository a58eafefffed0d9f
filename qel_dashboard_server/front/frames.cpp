#include "qel_dashboard_server/front/frames.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "common/url.h"
#include "qel_dashboard/codec.h"

namespace qel::dashboard_server::front {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the front announces to the client: the usual concurrent-stream limit, a window of its own
// per stream and per connection (request bytes past the shared budget get no more of it), and a
// header list bound above what gRPC's core takes.
constexpr uint32_t kMostStreams = 100;
constexpr int32_t kClientStreamWindow = 1 << 20;
constexpr int32_t kClientConnectionWindow = 512 << 10;
constexpr size_t kMostClientHeaderBytes = 16 << 10;
// What it announces to the core: the reply bytes it takes before the client has read them.
constexpr int32_t kCoreWindow = 1 << 20;
constexpr size_t kMostCoreHeaderBytes = 64 << 10;
// A connection whose streams end by a reset (or any other way short of a whole answer) this many
// times more often than they are answered is ended.
constexpr uint64_t kResetsPastAnswers = 1000;

// "grpc-message" as the protocol writes it: printable ASCII stays, every other byte and '%' is
// written %XX.
std::string percent_encoded(std::string_view text) {
  return url::percent_encode_except(text, " !\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

std::string_view text_of(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<nghttp2_nv> nv_of(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

struct ConnectionFrames::Stream {
  enum class Kind { checked, passed, not_implemented };
  int32_t id = 0;
  int32_t core_id = 0;  // 0 before it is sent to the core, -1 once the core's stream is over
  Kind kind = Kind::passed;
  Fields fields;  // the request's header block, until it is sent to the core
  size_t field_bytes = 0;
  std::string path, encoding;
  bool has_path = false, has_encoding = false;
  bool refused = false;   // answered by the front: the rest of its body is dropped
  bool released = false;  // the core may read the body
  bool client_ended = false;
  // The message being read: its prefix as gathered, the bytes of its payload still to come.
  uint8_t prefix[5] = {};
  uint8_t prefix_have = 0;
  uint64_t payload_left = 0;
  std::string in;  // body bytes for the core
  size_t in_sent = 0;
  size_t unconsumed = 0;  // received bytes whose window is held back for the budget
  bool waiting_for_budget = false;
  // The answer.
  Fields core_fields;
  size_t core_field_bytes = 0;
  bool answered = false;  // its header block is submitted to the client
  bool core_done = false;  // the core's trailers came (or the front's own status replaced them)
  Fields trailers;
  std::string out;  // reply bytes for the client
  size_t out_sent = 0;
  bool answer_ended = false;
};

struct Callbacks {
  static ConnectionFrames& self(void* user) { return *static_cast<ConnectionFrames*>(user); }

  static ConnectionFrames::Stream* client_stream(ConnectionFrames& f, int32_t id) {
    return static_cast<ConnectionFrames::Stream*>(nghttp2_session_get_stream_user_data(f.client_, id));
  }
  static ConnectionFrames::Stream* core_stream(ConnectionFrames& f, int32_t id) {
    return static_cast<ConnectionFrames::Stream*>(nghttp2_session_get_stream_user_data(f.core_, id));
  }

  static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& f = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (session == f.client_) {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto s = std::make_unique<ConnectionFrames::Stream>();
      s->id = frame->hd.stream_id;
      nghttp2_session_set_stream_user_data(session, s->id, s.get());
      f.streams_[s->id] = std::move(s);
    } else if (auto* s = core_stream(f, frame->hd.stream_id)) {
      s->core_fields.clear();
      s->core_field_bytes = 0;
    }
    return 0;
  }

  static int header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& f = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (session == f.client_) {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // request trailers reach nothing
      auto* s = client_stream(f, frame->hd.stream_id);
      if (!s) return 0;
      s->field_bytes += namelen + valuelen + 32;
      if (s->field_bytes > kMostClientHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      const auto n = text_of(name, namelen), v = text_of(value, valuelen);
      if (n == ":path" && !s->has_path) {
        s->has_path = true;
        s->path = v;
      }
      // Several "grpc-encoding" fields: any one other than identity refuses the request.
      if (n == "grpc-encoding" && !s->has_encoding && v != "identity") {
        s->has_encoding = true;
        s->encoding = v;
      }
      // Whatever the HTTP method, the request is the router's (the core itself would refuse all
      // but POST).
      s->fields.emplace_back(n, n == ":method" ? std::string_view("POST") : v);
      return 0;
    }
    auto* s = core_stream(f, frame->hd.stream_id);
    if (!s) return 0;
    s->core_field_bytes += namelen + valuelen + 32;
    if (s->core_field_bytes > kMostCoreHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->core_fields.emplace_back(text_of(name, namelen), text_of(value, valuelen));
    return 0;
  }

  static int frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& f = self(user);
    const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (session == f.client_) {
      if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) f.greeted_ = true;
      auto* s = frame->hd.stream_id ? client_stream(f, frame->hd.stream_id) : nullptr;
      if (!s) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s->client_ended = end_stream;
          f.request_ready(*s);
        } else if (end_stream) {
          f.body_ended(*s, true);
        }
      } else if (frame->hd.type == NGHTTP2_DATA && end_stream) {
        f.body_ended(*s, false);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // The core takes no more streams: neither does the front.
      nghttp2_submit_goaway(f.client_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(f.client_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      return 0;
    }
    auto* s = frame->hd.stream_id ? core_stream(f, frame->hd.stream_id) : nullptr;
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      f.core_headers_done(*s, frame->headers.cat == NGHTTP2_HCAT_RESPONSE, end_stream);
    } else if (frame->hd.type == NGHTTP2_DATA && end_stream) {
      s->core_done = true;
      nghttp2_session_resume_data(f.client_, s->id);
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& f = self(user);
    if (session == f.client_) {
      auto* s = client_stream(f, id);
      if (!s) {
        nghttp2_session_consume(session, id, len);
        return 0;
      }
      f.body_data(*s, text_of(data, len));
      return 0;
    }
    auto* s = core_stream(f, id);
    if (!s) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->out.append(reinterpret_cast<const char*>(data), len);
    nghttp2_session_resume_data(f.client_, s->id);
    return 0;
  }

  static int stream_close(nghttp2_session* session, int32_t id, uint32_t error_code, void* user) {
    auto& f = self(user);
    if (session == f.client_) {
      f.client_stream_closed(id, error_code);
    } else {
      f.core_stream_closed(id, error_code);
    }
    return 0;
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& f = self(user);
    if (session != f.client_ || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* s = client_stream(f, frame->hd.stream_id);
    if (!s) return 0;
    s->answer_ended = true;
    // The answer is whole: the client is asked to stop sending the rest of its body.
    if (!s->client_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  // The reply body for the client, as the core sent it.
  static ssize_t read_reply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto& f = self(user);
    auto* s = client_stream(f, id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min(length, s->out.size() - s->out_sent);
    std::memcpy(buf, s->out.data() + s->out_sent, n);
    s->out_sent += n;
    if (n > 0) f.give_back_core(s->core_id, n);
    if (s->out_sent == s->out.size()) {
      s->out.clear();
      s->out_sent = 0;
      if (s->core_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!s->trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const auto nva = nv_of(s->trailers);
          if (nghttp2_submit_trailer(f.client_, id, nva.data(), nva.size()) != 0) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          }
        }
        return static_cast<ssize_t>(n);
      }
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else if (s->out_sent >= (256u << 10)) {
      s->out.erase(0, s->out_sent);
      s->out_sent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // The request body for the core, once the front lets it go.
  static ssize_t read_request(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
    auto& f = self(user);
    auto* s = core_stream(f, id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!s->released) return NGHTTP2_ERR_DEFERRED;
    const size_t n = std::min(length, s->in.size() - s->in_sent);
    std::memcpy(buf, s->in.data() + s->in_sent, n);
    s->in_sent += n;
    f.release(*s, n);
    if (s->in_sent == s->in.size()) {
      s->in.clear();
      s->in_sent = 0;
      if (s->client_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else if (s->in_sent >= (256u << 10)) {
      s->in.erase(0, s->in_sent);
      s->in_sent = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

ConnectionFrames::ConnectionFrames(FrameRules rules) : rules_(std::move(rules)) {
  if (!rules_.held) rules_.held = std::make_shared<HeldBytes>();
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&option) != 0) {
    broken_ = true;
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::frame_send);
  // Windows are given back as bytes leave (or under the budget), not as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const bool made = nghttp2_session_server_new2(&client_, cb, this, option) == 0 &&
                    nghttp2_session_client_new2(&core_, cb, this, option) == 0;
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cb);
  if (!made) {
    broken_ = true;
    return;
  }
  const nghttp2_settings_entry client_settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMostStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kClientStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMostClientHeaderBytes}};
  const nghttp2_settings_entry core_settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kCoreWindow},
                                                  {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMostCoreHeaderBytes}};
  if (nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, client_settings, std::size(client_settings)) != 0 ||
      nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, kClientConnectionWindow) != 0 ||
      nghttp2_submit_settings(core_, NGHTTP2_FLAG_NONE, core_settings, std::size(core_settings)) != 0 ||
      nghttp2_session_set_local_window_size(core_, NGHTTP2_FLAG_NONE, 0, kCoreWindow) != 0) {
    broken_ = true;
  }
}

ConnectionFrames::~ConnectionFrames() {
  for (const auto& [_, s] : streams_) rules_.held->bytes -= static_cast<int64_t>(s->in.size() - s->in_sent);
  if (client_) nghttp2_session_del(client_);
  if (core_) nghttp2_session_del(core_);
}

void ConnectionFrames::from_client(std::string_view bytes) {
  // The frame heads are read here too: a HEADERS frame on a stream id at or below one already
  // opened is the trailers of a stream still open, or a connection error (the library would drop it
  // as the frame of a closed stream).
  size_t fed = 0, i = 0;
  while (i < bytes.size() && !broken_) {
    const size_t rest = bytes.size() - i;
    if (preface_left_ > 0) {
      const size_t take = std::min(preface_left_, rest);
      preface_left_ -= take;
      i += take;
      continue;
    }
    if (payload_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, rest));
      payload_left_ -= take;
      i += take;
      continue;
    }
    const size_t take = std::min<size_t>(9 - head_have_, rest);
    std::memcpy(head_ + head_have_, bytes.data() + i, take);
    head_have_ += take;
    i += take;
    if (head_have_ < 9) break;
    head_have_ = 0;
    payload_left_ = (uint32_t{head_[0]} << 16) | (uint32_t{head_[1]} << 8) | head_[2];
    const uint32_t id = be32(head_ + 5) & 0x7fffffffu;
    if (head_[3] != NGHTTP2_HEADERS || id % 2 == 0) continue;
    if (id > highest_request_) {
      highest_request_ = id;
      continue;
    }
    const size_t start = i >= 9 ? i - 9 : 0;
    feed_client(bytes.substr(fed, start - std::min(start, fed)));
    fed = std::max(fed, start);
    if (!broken_ && streams_.find(static_cast<int32_t>(id)) == streams_.end()) {
      nghttp2_session_terminate_session(client_, NGHTTP2_PROTOCOL_ERROR);
      broken_ = true;
    }
  }
  if (fed < bytes.size()) feed_client(bytes.substr(fed));
}

void ConnectionFrames::feed_client(std::string_view bytes) {
  if (broken_ || bytes.empty()) return;
  const ssize_t rv = nghttp2_session_mem_recv(client_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    // Flooded, or a preface that is none: whatever the library queued (a GOAWAY) still goes out.
    nghttp2_session_terminate_session(client_, NGHTTP2_PROTOCOL_ERROR);
    broken_ = true;
  }
}

void ConnectionFrames::from_core(std::string_view bytes) {
  if (core_closed_ || bytes.empty()) return;
  const ssize_t rv = nghttp2_session_mem_recv(core_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) core_closed();
}

void ConnectionFrames::core_closed() {
  if (core_closed_) return;
  core_closed_ = true;
  for (const auto& [id, s] : streams_) {
    if (s->refused || s->kind == Stream::Kind::not_implemented || s->core_done) continue;
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, s->answered ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
  }
  nghttp2_submit_goaway(client_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(client_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void ConnectionFrames::take_for_client(std::string& out, size_t room) {
  const size_t until = out.size() + room;
  for (int pass = 0; pass < 2; ++pass) {
    while (out.size() < until) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(client_, &data);
      if (n <= 0) {
        if (n < 0) broken_ = true;
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    // Bytes consumed while a WINDOW_UPDATE was still queued are credited only at the next
    // consumption; once it went out, they are credited here, or a sender that waits for them
    // would wait for ever.
    nghttp2_session_consume_connection(client_, 0);
    for (const auto& [id, _] : streams_) nghttp2_session_consume_stream(client_, id, 0);
    if (broken_ || !nghttp2_session_want_write(client_)) break;
  }
}

void ConnectionFrames::take_for_core(std::string& out, size_t room) {
  if (core_closed_) return;
  submit_pending();
  const size_t until = out.size() + room;
  for (int pass = 0; pass < 2 && !core_closed_; ++pass) {
    while (out.size() < until) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(core_, &data);
      if (n <= 0) {
        if (n < 0) core_closed();
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (core_closed_) return;
    nghttp2_session_consume_connection(core_, 0);  // as for the client's side
    for (const auto& [_, s] : streams_) {
      if (s->core_id > 0) nghttp2_session_consume_stream(core_, s->core_id, 0);
    }
    if (!nghttp2_session_want_write(core_)) break;
  }
}

bool ConnectionFrames::client_wants_write() const { return nghttp2_session_want_write(client_) != 0; }

bool ConnectionFrames::core_wants_write() const {
  return !core_closed_ && (!to_submit_.empty() || nghttp2_session_want_write(core_) != 0);
}

bool ConnectionFrames::finished() const {
  if (nghttp2_session_want_write(client_)) return false;
  return broken_ || !nghttp2_session_want_read(client_) || (core_closed_ && streams_.empty());
}

bool ConnectionFrames::retry_held() {
  if (held_back_.empty()) return false;
  std::vector<int32_t> still;
  for (const int32_t id : held_back_) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream& s = *it->second;
    if (rules_.held->bytes.load() > rules_.held->budget) {
      still.push_back(id);
      continue;
    }
    nghttp2_session_consume(client_, id, s.unconsumed);
    s.unconsumed = 0;
    s.waiting_for_budget = false;
  }
  held_back_ = std::move(still);
  return !held_back_.empty();
}

void ConnectionFrames::hold(Stream& s, size_t n) {
  const int64_t now = rules_.held->bytes.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  if (now <= rules_.held->budget && s.unconsumed == 0) {
    nghttp2_session_consume(client_, s.id, n);
    return;
  }
  s.unconsumed += n;
  if (!s.waiting_for_budget) {
    s.waiting_for_budget = true;
    held_back_.push_back(s.id);
  }
}

void ConnectionFrames::release(Stream&, size_t n) { rules_.held->bytes -= static_cast<int64_t>(n); }

void ConnectionFrames::give_back_core(int32_t core_id, size_t n) {
  if (core_id > 0 && nghttp2_session_find_stream(core_, core_id)) {
    nghttp2_session_consume(core_, core_id, n);
  } else {
    nghttp2_session_consume_connection(core_, n);
  }
}

void ConnectionFrames::request_ready(Stream& s) {
  if (s.has_path && rules_.checked_path && rules_.checked_path(s.path)) {
    s.kind = Stream::Kind::checked;
    if (s.has_encoding) {
      refuse(s, 12, "Content is compressed with `" + s.encoding + "` which isn't supported",
             {{"grpc-accept-encoding", "identity"}});
      return;
    }
    to_submit_.push_back(s.id);
    if (s.client_ended) body_ended(s, false);
    return;
  }
  if (s.has_path && rules_.other_service_path && rules_.other_service_path(s.path)) {
    s.kind = Stream::Kind::passed;
    s.released = true;
    to_submit_.push_back(s.id);
    return;
  }
  // The router's answer to a path that names no method, its body unread.
  s.kind = Stream::Kind::not_implemented;
  s.fields.clear();
  answer(s, {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}});
}

void ConnectionFrames::body_data(Stream& s, std::string_view data) {
  if (s.refused || s.kind == Stream::Kind::not_implemented) {
    nghttp2_session_consume(client_, s.id, data.size());
    return;
  }
  if (s.kind == Stream::Kind::checked) {
    std::string_view rest = data;
    while (!rest.empty()) {
      if (s.payload_left > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(s.payload_left, rest.size()));
        s.payload_left -= take;
        rest.remove_prefix(take);
        continue;
      }
      const size_t take = std::min<size_t>(5 - s.prefix_have, rest.size());
      std::memcpy(s.prefix + s.prefix_have, rest.data(), take);
      s.prefix_have = static_cast<uint8_t>(s.prefix_have + take);
      rest.remove_prefix(take);
      if (s.prefix_have < 5) break;
      s.prefix_have = 0;
      const uint8_t flag = s.prefix[0];
      const uint32_t length = be32(s.prefix + 1);
      std::string refusal;
      int code = 13;
      if (flag == 1) {
        refusal = "protocol error: received message with compressed-flag but no grpc-encoding was specified";
      } else if (flag > 1) {
        refusal = "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                  " (valid flags are 0 and 1), while sending request";
      } else if (length > rules_.request_limit) {
        code = 11;
        refusal = qel_dashboard::message_too_large("decoded", length, rules_.request_limit);
      }
      if (!refusal.empty()) {
        nghttp2_session_consume(client_, s.id, data.size());
        refuse(s, code, refusal);
        return;
      }
      s.payload_left = length;
    }
  }
  s.in.append(data);
  hold(s, data.size());
  if (s.released && s.core_id > 0) nghttp2_session_resume_data(core_, s.core_id);
}

void ConnectionFrames::body_ended(Stream& s, bool) {
  s.client_ended = true;
  if (s.refused || s.kind == Stream::Kind::not_implemented) return;
  if (s.kind == Stream::Kind::checked) {
    if (s.prefix_have > 0 || s.payload_left > 0) {
      refuse(s, 13, "Unexpected EOF decoding stream.");
      return;
    }
    s.released = true;  // a whole body, every message of it checked
  }
  if (s.core_id > 0) nghttp2_session_resume_data(core_, s.core_id);
}

void ConnectionFrames::refuse(Stream& s, int code, const std::string& message, const Fields& extra) {
  s.refused = true;
  s.released = false;
  detach_core(s, true);
  release(s, s.in.size() - s.in_sent);
  s.in.clear();
  s.in_sent = 0;
  if (s.unconsumed > 0) {
    nghttp2_session_consume(client_, s.id, s.unconsumed);
    s.unconsumed = 0;
  }
  s.fields.clear();
  Fields fields = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", std::to_string(code)}};
  if (!message.empty()) fields.emplace_back("grpc-message", percent_encoded(message));
  fields.insert(fields.end(), extra.begin(), extra.end());
  answer(s, std::move(fields));
}

void ConnectionFrames::answer(Stream& s, Fields fields) {
  if (!s.answered) {
    s.answered = true;
    s.core_done = true;
    const auto nva = nv_of(fields);
    nghttp2_submit_response(client_, s.id, nva.data(), nva.size(), nullptr);
    return;
  }
  // The core's answer had begun: its body is dropped and the status goes out as trailers.
  Fields trailers;
  for (auto& f : fields) {
    if (f.first != ":status" && f.first != "content-type") trailers.push_back(std::move(f));
  }
  give_back_core(-1, s.out.size() - s.out_sent);
  s.out.clear();
  s.out_sent = 0;
  s.trailers = std::move(trailers);
  s.core_done = true;
  nghttp2_session_resume_data(client_, s.id);
}

void ConnectionFrames::detach_core(Stream& s, bool reset) {
  if (s.core_id > 0) {
    nghttp2_session_set_stream_user_data(core_, s.core_id, nullptr);
    if (reset) nghttp2_submit_rst_stream(core_, NGHTTP2_FLAG_NONE, s.core_id, NGHTTP2_CANCEL);
  }
  s.core_id = -1;
}

void ConnectionFrames::core_headers_done(Stream& s, bool response, bool end_stream) {
  Fields fields = std::move(s.core_fields);
  s.core_fields.clear();
  s.core_field_bytes = 0;
  if (!response) {  // the trailers
    s.trailers = std::move(fields);
    s.core_done = true;
    nghttp2_session_resume_data(client_, s.id);
    return;
  }
  if (end_stream) {  // trailers only
    answer(s, std::move(fields));
    return;
  }
  s.answered = true;
  const auto nva = nv_of(fields);
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_reply;
  nghttp2_submit_response(client_, s.id, nva.data(), nva.size(), &provider);
}

void ConnectionFrames::submit_pending() {
  for (const int32_t id : to_submit_) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) continue;  // reset before it went out: the core never hears of it
    Stream& s = *it->second;
    if (s.refused || s.core_id != 0) continue;
    const auto nva = nv_of(s.fields);
    nghttp2_data_provider provider{};
    provider.read_callback = Callbacks::read_request;
    const bool no_body = s.client_ended && s.released && s.in.empty();
    const int32_t core_id = nghttp2_submit_request(core_, nullptr, nva.data(), nva.size(), no_body ? nullptr : &provider, &s);
    s.fields = {};
    if (core_id < 0) {
      s.refused = true;
      s.core_id = -1;
      nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    s.core_id = core_id;
  }
  to_submit_.clear();
}

void ConnectionFrames::client_stream_closed(int32_t id, uint32_t) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // A body that did not end whole, or an answer the client did not wait for: the core's stream ends.
  detach_core(s, !s.core_done);
  release(s, s.in.size() - s.in_sent);
  if (s.unconsumed > 0) nghttp2_session_consume_connection(client_, s.unconsumed);
  if (s.out.size() > s.out_sent) nghttp2_session_consume_connection(core_, s.out.size() - s.out_sent);
  if (s.answer_ended) {
    ++completed_;
  } else {
    ++resets_;
  }
  streams_.erase(it);
  if (resets_ > completed_ + kResetsPastAnswers) {
    nghttp2_session_terminate_session(client_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

void ConnectionFrames::core_stream_closed(int32_t core_id, uint32_t error_code) {
  auto* s = Callbacks::core_stream(*this, core_id);
  if (!s) return;
  s->core_id = -1;
  if (s->core_done) return;
  // The core ended the stream without its status: so does the front.
  nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, s->id,
                            error_code == NGHTTP2_NO_ERROR ? uint32_t{NGHTTP2_INTERNAL_ERROR} : error_code);
}

}  // namespace qel::dashboard_server::front
