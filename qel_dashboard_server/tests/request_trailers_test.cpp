// Request trailers on their way to the call metadata. The front's frame reading alone, fed by
// hand: the one name it gives a Dashboard call towards the core, the trailers it keeps under that
// name, and every way a stream can go that forgets what no router took. Then over a real loopback
// server with a service that records each operation's metadata: trailers bring new names, replace
// a header's values, keep several values of a name; a call name sent by the client is not taken;
// the header-list limit on trailers; nothing stays kept once the streams are gone.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/front/call_trailers.h"
#include "qel_dashboard_server/front/frames.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/recording_service.h"
#include "testing/raw_h2_frames.h"

namespace qel::dashboard_server {
namespace {

namespace h2 = qel::testing::h2raw;
using front::CallTrailers;
using front::ConnectionFrames;
using front::FrameRules;
using front::Pending;
using front::TrailerFields;
using std::chrono::milliseconds;

constexpr std::string_view kEcho = "/qel_dashboard.Dashboard/Echo";
constexpr std::string_view kCallHeader = CallTrailers::kCallHeader;

std::string echo_message(const std::string& text) {
  qel_dashboard::EchoObj echo;
  echo.set_msg(text);
  return h2::grpc_message(qel_dashboard::encode(echo));
}

std::string trailers_frame(uint32_t stream, const std::vector<h2::Field>& fields) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream, h2::header_block(fields));
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// One connection's frames with no core behind them: what the front hands the core is read back
// with an HPACK decoder of its own.
class Frames {
 public:
  explicit Frames(std::shared_ptr<CallTrailers> kept) : kept_(std::move(kept)) {
    frames_ = std::make_unique<ConnectionFrames>(FrameRules{
        .checked_path = [](std::string_view path) { return path == kEcho; },
        .served_path = [](std::string_view path) { return path == "/served"; },
        .request_limit = 1 << 20,
        .trailers = kept_});
    from_client(std::string(h2::kPreface) + h2::settings());
  }
  void from_client(const std::string& bytes) {
    in_.append(bytes.data(), bytes.size());
    frames_->from_client(in_, to_core_, to_client_);
  }
  void from_core(const std::string& bytes) {
    Pending in;
    in.append(bytes.data(), bytes.size());
    std::string back;
    frames_->from_core(in, to_client_, back);
  }
  void close() { frames_.reset(); }
  bool broken() const { return frames_->broken(); }

  // The header blocks the core got, per stream, decoded in order.
  std::vector<std::vector<h2::Field>> core_blocks(uint32_t stream) const {
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    std::vector<std::vector<h2::Field>> blocks;
    std::string_view rest = std::string_view(to_core_).substr(h2::kPreface.size());
    while (rest.size() >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(rest.data());
      const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      const uint32_t id = ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7fffffff;
      const std::string_view payload = rest.substr(9, length);
      rest.remove_prefix(9 + length);
      if (h[3] != h2::kHeaders) continue;  // the front sends every block in one frame here
      std::vector<h2::Field> fields;
      const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
      size_t left = payload.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, p, left, 1);
        EXPECT_GE(used, 0);
        if (used < 0) break;
        p += used;
        left -= static_cast<size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          fields.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)});
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
      }
      if (id == stream) blocks.push_back(std::move(fields));
    }
    nghttp2_hd_inflate_del(inflater);
    return blocks;
  }

 private:
  std::shared_ptr<CallTrailers> kept_;
  std::unique_ptr<ConnectionFrames> frames_;
  Pending in_;
  std::string to_core_, to_client_;
};

std::vector<std::string> names_given(const std::vector<h2::Field>& block) {
  std::vector<std::string> out;
  for (const auto& f : block) {
    if (f.name == kCallHeader) out.push_back(f.value);
  }
  return out;
}

TEST(FrontTrailerFrames, TheCallIsNamedOnceAndItsTrailersAreKeptUnderThatName) {
  auto kept = std::make_shared<CallTrailers>();
  Frames f(kept);
  // The client's own call name is dropped, even one that names the connection's next stream.
  f.from_client(h2::request_headers(1, kEcho, false, {{std::string(kCallHeader), "1.3"}, {"x-h", "h"}}) +
                h2::data(1, echo_message("one"), false) +
                trailers_frame(1, {{"authorization", "t"}, {"x-tag", "a"}, {"x-tag", "b"}}));
  f.from_client(h2::request_headers(3, kEcho, false) + h2::data(3, echo_message("three"), false) +
                trailers_frame(3, {{"x-three", "3"}}));
  ASSERT_FALSE(f.broken());
  std::vector<std::string> names;
  for (const uint32_t id : {1u, 3u}) {
    const auto blocks = f.core_blocks(id);
    ASSERT_EQ(blocks.size(), 2u);  // the request's headers, then its trailers, which still go on
    const auto given = names_given(blocks[0]);
    ASSERT_EQ(given.size(), 1u) << id;
    names.push_back(given[0]);
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->take(names[0]), (TrailerFields{{"authorization", "t"}, {"x-tag", "a"}, {"x-tag", "b"}}));
  EXPECT_EQ(kept->take(names[1]), (TrailerFields{{"x-three", "3"}}));
  EXPECT_EQ(kept->take(names[1]), std::nullopt);  // taken once
  EXPECT_EQ(kept->size(), 0u);
}

TEST(FrontTrailerFrames, TwoConnectionsNameTheirStreamsApart) {
  auto kept = std::make_shared<CallTrailers>();
  Frames a(kept), b(kept);
  for (Frames* f : {&a, &b}) {
    f->from_client(h2::request_headers(1, kEcho, false) + h2::data(1, echo_message("m"), false) +
                   trailers_frame(1, {{"x-of", f == &a ? "a" : "b"}}));
  }
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_NE(names_given(a.core_blocks(1)[0]), names_given(b.core_blocks(1)[0]));
  EXPECT_EQ(kept->take(names_given(b.core_blocks(1)[0])[0]), (TrailerFields{{"x-of", "b"}}));
}

TEST(FrontTrailerFrames, RequestsOtherThanTheDashboardsAreLeftAsTheyCame) {
  auto kept = std::make_shared<CallTrailers>();
  Frames f(kept);
  f.from_client(h2::request_headers(1, "/served", false, {{std::string(kCallHeader), "7.7"}}) +
                h2::data(1, "anything", false) + trailers_frame(1, {{"x-t", "v"}}));
  const auto blocks = f.core_blocks(1);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(names_given(blocks[0]), std::vector<std::string>{"7.7"});
  EXPECT_EQ(kept->size(), 0u);
}

// Every way a stream whose trailers were kept can go without a router taking them. A reset may
// reach the core after the call began, so a reset stream's trailers stay for a while: for the
// last 8 such streams of the connection, until it closes.
TEST(FrontTrailerFrames, AStreamThatGoesForgetsWhatNoRouterTook) {
  struct Ending {
    std::string name;
    std::function<void(Frames&, uint32_t)> end;
    bool lingers;
  };
  const auto trailers_only_answer = [](uint32_t id) {
    return h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, "\x88");
  };
  const std::vector<Ending> endings = {
      {"the client resets it", [](Frames& f, uint32_t id) { f.from_client(h2::rst_stream(id, h2::kCancel)); }, true},
      {"the core resets it", [](Frames& f, uint32_t id) { f.from_core(h2::rst_stream(id, h2::kCancel)); }, true},
      {"the core answers it", [&](Frames& f, uint32_t id) { f.from_core(trailers_only_answer(id)); }, false},
      {"its connection closes", [](Frames& f, uint32_t) { f.close(); }, false},
  };
  const auto request = [](uint32_t id) {
    return h2::request_headers(id, kEcho, false) + h2::data(id, echo_message("m"), false) +
           trailers_frame(id, {{"authorization", "t"}});
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto kept = std::make_shared<CallTrailers>();
    Frames f(kept);
    f.from_client(request(1));
    ASSERT_EQ(kept->size(), 1u);
    e.end(f, 1);
    if (!e.lingers) {
      EXPECT_EQ(kept->size(), 0u);
      continue;
    }
    EXPECT_EQ(kept->size(), 1u);
    // Eight more streams that go the same way: the first one's trailers are forgotten, and no more
    // than eight are kept.
    for (uint32_t id = 3; id <= 17; id += 2) {
      f.from_client(request(id));
      e.end(f, id);
      EXPECT_LE(kept->size(), 8u);
    }
    EXPECT_EQ(kept->size(), 8u);
    EXPECT_FALSE(kept->take(CallTrailers::call_name(1, 1)));
    f.close();
    EXPECT_EQ(kept->size(), 0u);
  }
}

// Trailers that do not pass are never kept; a stream the core already answered keeps nothing.
TEST(FrontTrailerFrames, TrailersThatDoNotReachACallAreNotKept) {
  std::vector<h2::Field> past_limit;
  for (int i = 0; i < 520; ++i) past_limit.push_back({"x-k", "v"});  // 520 x (3 + 1 + 32) bytes counted
  struct Case {
    std::string name;
    std::string request;
    std::function<void(Frames&)> before = {};
  };
  const std::string whole = echo_message("m");
  const std::vector<Case> cases = {
      {"past the header list limit", h2::data(1, whole, false) + trailers_frame(1, past_limit)},
      {"after a body cut inside its message",
       h2::data(1, whole.substr(0, whole.size() - 1), false) + trailers_frame(1, {{"authorization", "t"}})},
      {"after a refused message",
       h2::data(1, whole + h2::grpc_message("x", 2), false) + trailers_frame(1, {{"authorization", "t"}})},
      {"after the core answered",
       h2::data(1, whole, false) + trailers_frame(1, {{"authorization", "t"}}),
       [](Frames& f) { f.from_core(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, "\x88")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<CallTrailers>();
    Frames f(kept);
    f.from_client(h2::request_headers(1, kEcho, false));
    if (c.before) c.before(f);
    f.from_client(c.request);
    EXPECT_FALSE(f.broken());
    EXPECT_EQ(kept->size(), 0u);
  }
}

// A body that ends whole holding exactly one message is marked for the router under the call's
// name, however its end comes; any other body is not, and a mark no router took goes with its
// stream.
TEST(FrontTrailerFrames, ABodyOfOneMessageIsMarkedForTheRouter) {
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    bool marked;
    std::optional<TrailerFields> trailers = {};  // what stays for the router once the mark is taken
  };
  const std::string one = echo_message("one");
  const std::vector<Case> cases = {
      {"END_STREAM on its message", kEcho, h2::data(1, one, true), true},
      {"END_STREAM on an empty frame after it", kEcho, h2::data(1, one, false) + h2::data(1, "", true), true},
      {"its message over two frames", kEcho, h2::data(1, one.substr(0, 3), false) + h2::data(1, one.substr(3), true),
       true},
      {"a padded frame", kEcho, h2::data(1, one, true, 7), true},
      {"trailers after it", kEcho, h2::data(1, one, false) + trailers_frame(1, {{"x-t", "v"}}), true,
       TrailerFields{{"x-t", "v"}}},
      {"an empty trailer block after it", kEcho, h2::data(1, one, false) + trailers_frame(1, {}), true},
      {"two messages", kEcho, h2::data(1, one + one, true), false},
      {"a second message in a frame of its own", kEcho, h2::data(1, one, false) + h2::data(1, one, true), false},
      {"an empty second message", kEcho, h2::data(1, one + h2::grpc_message(""), true), false},
      {"no message", kEcho, h2::data(1, "", true), false},
      {"a body cut inside its message", kEcho, h2::data(1, one.substr(0, one.size() - 1), true), false},
      {"a path whose requests are not read", "/served", h2::data(1, one, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<CallTrailers>();
    Frames f(kept);
    f.from_client(h2::request_headers(1, c.path, false) + c.body);
    ASSERT_FALSE(f.broken());
    const auto blocks = f.core_blocks(1);
    ASSERT_FALSE(blocks.empty());
    const auto names = names_given(blocks[0]);
    if (c.path != kEcho) {
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(kept->size(), 0u);
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(kept->take_one_message(names[0]), c.marked);
    EXPECT_FALSE(kept->take_one_message(names[0]));  // taken once
    EXPECT_EQ(kept->take(names[0]), c.trailers);
    EXPECT_EQ(kept->size(), 0u);
  }
  // A mark the router never took is forgotten once the core answered the stream.
  auto kept = std::make_shared<CallTrailers>();
  Frames f(kept);
  f.from_client(h2::request_headers(1, kEcho, false) + h2::data(1, one, true));
  EXPECT_EQ(kept->size(), 1u);
  f.from_core(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, "\x88"));
  EXPECT_EQ(kept->size(), 0u);
}

// A header block whose bytes repeat the one before reads the header tables as they are when it
// comes: the client's block that refers to an entry a later block pushed down, and the core's
// encoding of the same fields again once other fields went into the core's table.
TEST(FrontHeaderBlocks, ARepeatedBlockReadsTheTablesAsTheyAreNow) {
  Frames f(std::make_shared<CallTrailers>());
  // Literal fields: ":path" without indexing, "x-a" added to the client's table (index 62).
  const auto start = [](std::string_view value_of_a) {
    std::string b = "\x83\x86";  // :method POST, :scheme http
    b += '\x04';
    b += static_cast<char>(kEcho.size());
    b += kEcho;
    if (!value_of_a.empty()) {
      b += std::string("\x40\x03x-a", 5);
      b += static_cast<char>(value_of_a.size());
      b += value_of_a;
    }
    return b;
  };
  const std::string adds_one = start("1"), adds_two = start("2");
  // x-a from the client's table: its newest entry, the one before and the one before that.
  const std::string newest = start("") + "\xbe", second = start("") + "\xbf", third = start("") + "\xc0";
  const auto request = [&](uint32_t id, const std::string& block, const std::string& trailers = {}) {
    std::string bytes = h2::frame(h2::kHeaders, h2::kEndHeaders, id, block) + h2::data(id, echo_message("m"), trailers.empty());
    if (!trailers.empty()) bytes += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, trailers);
    f.from_client(bytes);
  };
  request(1, adds_one);
  request(3, adds_one);  // the same bytes, which add to the table again
  request(5, adds_two);
  request(7, third);
  request(9, newest);
  request(11, newest);
  // Trailers whose field goes into both tables: the client's newest x-a is second from now on.
  request(13, newest, std::string("\x40\x05x-new\x01n", 9));
  request(15, second);
  ASSERT_FALSE(f.broken());
  const std::vector<std::pair<uint32_t, std::string>> expected = {{1, "1"}, {3, "1"}, {5, "2"},  {7, "1"},
                                                                   {9, "2"}, {11, "2"}, {13, "2"}, {15, "2"}};
  for (const auto& [id, a] : expected) {
    const auto blocks = f.core_blocks(id);
    ASSERT_FALSE(blocks.empty()) << id;
    std::vector<std::string> values, paths;
    for (const auto& field : blocks[0]) {
      if (field.name == "x-a") values.push_back(field.value);
      if (field.name == ":path") paths.push_back(field.value);
    }
    EXPECT_EQ(values, std::vector<std::string>{a}) << id;
    EXPECT_EQ(paths, std::vector<std::string>{std::string(kEcho)}) << id;
    EXPECT_EQ(names_given(blocks[0]).size(), 1u) << id;
  }
  // The same fields each time once x-a is the same.
  const auto without_name = [&](uint32_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto blocks = f.core_blocks(id);
    for (const auto& field : blocks[0]) {
      if (field.name != kCallHeader) out.emplace_back(field.name, field.value);
    }
    return out;
  };
  for (const uint32_t id : {11u, 13u, 15u}) EXPECT_EQ(without_name(id), without_name(5)) << id;
}

TEST(CallTrailersApplied, ATrailerNameTakesThePlaceOfEveryHeaderValueOfIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    TrailerFields trailers;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"a new name is added", {{"a", "1"}}, {{"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"every earlier value goes", {{"a", "1"}, {"b", "x"}, {"a", "2"}}, {{"a", "3"}}, {{"b", "x"}, {"a", "3"}}},
      {"several trailer values all stay, in order",
       {{"a", "1"}},
       {{"a", "2"}, {"c", "c"}, {"a", "3"}},
       {{"a", "2"}, {"c", "c"}, {"a", "3"}}},
      {"a name differing only in case is another name", {{"a", "1"}}, {{"A", "2"}}, {{"a", "1"}, {"A", "2"}}},
      {"no trailers", {{"a", "1"}}, {}, {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = c.headers;
    front::apply_trailers(metadata, c.trailers);
    EXPECT_EQ(metadata, c.expected);
  }
}

// Over loopback: raw requests (their trailers are what no gRPC client sends) to a server whose
// service records the metadata each Echo operation got.
class RequestTrailers : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<RecordingService>();
    auto server = DashboardGrpcServer::start({.service = service_});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
  }

  // The metadata the Echo operation of `text` got, when it ran.
  std::optional<Metadata> seen_with(const std::string& text) const {
    for (const auto& s : service_->seen()) {
      if (s.method == "Echo" && s.message.find("\"" + text + "\"") != std::string::npos) return s.metadata;
    }
    return std::nullopt;
  }

  static std::function<bool(const h2::Answer&)> done(uint32_t id) {
    return [id](const h2::Answer& a) {
      const auto it = a.streams.find(id);
      return a.closed || (it != a.streams.end() && (it->second.ended || it->second.reset));
    };
  }

  std::shared_ptr<RecordingService> service_;
  std::unique_ptr<DashboardGrpcServer> server_;
};

TEST_F(RequestTrailers, TrailersReachTheCallMetadata) {
  struct Case {
    std::string name;
    std::vector<h2::Field> headers;
    std::optional<std::vector<h2::Field>> trailers;  // none: END_STREAM on the message
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  };
  const std::vector<Case> cases = {
      {"authorization in the trailers alone",
       {},
       std::vector<h2::Field>{{"authorization", "Bearer from-trailer"}},
       {{"authorization", {"Bearer from-trailer"}}}},
      {"a trailer replaces the header",
       {{"authorization", "Bearer from-header"}, {"x-keep", "k"}},
       std::vector<h2::Field>{{"authorization", "Bearer from-trailer"}},
       {{"authorization", {"Bearer from-trailer"}}, {"x-keep", {"k"}}}},
      {"two trailer values of a name",
       {{"x-tag", "h1"}, {"x-tag", "h2"}},
       std::vector<h2::Field>{{"x-tag", "t1"}, {"x-other", "o"}, {"x-tag", "t2"}},
       {{"x-tag", {"t1", "t2"}}, {"x-other", {"o"}}}},
      {"a call name sent by the client",
       {{std::string(kCallHeader), "1.1"}, {std::string(kCallHeader), "2.1"}},
       std::vector<h2::Field>{{"x-t", "v"}, {std::string(kCallHeader), "3.1"}},
       {{std::string(kCallHeader), {}}, {"x-t", {"v"}}}},
      {"no trailers", {{"authorization", "Bearer from-header"}}, std::nullopt,
       {{"authorization", {"Bearer from-header"}}, {std::string(kCallHeader), {}}}},
      {"an empty trailer block", {{"x-keep", "k"}}, std::vector<h2::Field>{}, {{"x-keep", {"k"}}}},
  };
  auto c = h2::Connection::open(server_->port());
  ASSERT_TRUE(c);
  uint32_t id = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string sent = h2::request_headers(id, kEcho, false, k.headers) + h2::data(id, echo_message(k.name), !k.trailers);
    if (k.trailers) sent += trailers_frame(id, *k.trailers);
    ASSERT_TRUE(c->send(sent));
    const h2::Answer& a = c->read(milliseconds(5000), done(id));
    ASSERT_TRUE(a.streams.count(id));
    EXPECT_EQ(a.streams.at(id).header("grpc-status"), "0");
    const auto md = seen_with(k.name);
    ASSERT_TRUE(md);
    for (const auto& [name, values] : k.expected) EXPECT_EQ(values_of(*md, name), values) << name;
    id += 2;
  }
  EXPECT_EQ(server_->trailers_kept(), 0u);
}

// What was kept of streams that never reach an operation is gone once the server read what came
// after them; of streams reset once their trailers came, once their connection closed.
TEST_F(RequestTrailers, NothingStaysKeptOfStreamsThatWent) {
  const std::vector<h2::Field> trailers = {{"authorization", "Bearer t"}};
  const std::string whole = echo_message("reset after its trailers");
  auto c = h2::Connection::open(server_->port());
  ASSERT_TRUE(c);
  // Trailers and no message: answered without the operation.
  ASSERT_TRUE(c->send(h2::request_headers(1, kEcho, false) + trailers_frame(1, trailers)));
  const h2::Answer& none = c->read(milliseconds(5000), done(1));
  ASSERT_TRUE(none.streams.count(1));
  EXPECT_EQ(none.streams.at(1).header("grpc-message"), "Missing request message.");
  // A message and trailers, then a reset, and an Echo behind them whose answer tells they were read.
  std::string sent;
  for (uint32_t s = 3; s <= 41; s += 2) {
    sent += h2::request_headers(s, kEcho, false) + h2::data(s, whole, false) + trailers_frame(s, trailers) +
            h2::rst_stream(s, h2::kCancel);
  }
  sent += h2::request_headers(43, kEcho, false) + h2::data(43, echo_message("behind"), true);
  ASSERT_TRUE(c->send(sent));
  const h2::Answer& behind = c->read(milliseconds(5000), done(43));
  ASSERT_TRUE(behind.streams.count(43));
  EXPECT_EQ(behind.streams.at(43).header("grpc-status"), "0");
  // Those the core did not run stay for the connection's last eight reset streams at most, and
  // go with it.
  EXPECT_LE(server_->trailers_kept(), 8u);
  c.reset();
  for (int i = 0; i < 500 && server_->trailers_kept() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(server_->trailers_kept(), 0u);
}

// The header list limit the server announces holds as before for the request's headers (the call
// name the front adds towards the core does not take from it) and for its trailers: a list of
// exactly the limit reaches the operation whole, one byte more is refused and runs nothing.
TEST_F(RequestTrailers, HeaderListLimitOnHeadersAndTrailers) {
  auto c = h2::Connection::open(server_->port());
  ASSERT_TRUE(c);
  const h2::Answer& greeted = c->read(milliseconds(5000), [](const h2::Answer& a) { return a.got_settings; });
  const auto limit = greeted.setting(h2::kMaxHeaderListSize);
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, 8192u);  // the core's own bound, as clients always had it
  const auto list_size = [](const std::vector<h2::Field>& fields) {
    size_t n = 0;
    for (const auto& f : fields) n += f.name.size() + f.value.size() + 32;
    return n;
  };
  // The fields h2::request_headers sends itself.
  const std::vector<h2::Field> base = {{":method", "POST"},          {":scheme", "http"},
                                       {":path", std::string(kEcho)}, {":authority", "127.0.0.1"},
                                       {"content-type", "application/grpc"}, {"te", "trailers"}};
  const size_t field_cost = 32 + std::string_view("x-big").size();
  struct Case {
    std::string name;
    bool in_trailers;
    size_t value_size;
    std::string refusal;  // empty: runs
  };
  const size_t headers_at_limit = *limit - list_size(base) - field_cost, trailers_at_limit = *limit - field_cost;
  const std::vector<Case> cases = {
      {"headers at the limit", false, headers_at_limit, ""},
      {"headers a byte past it", false, headers_at_limit + 1, "received initial metadata size exceeds limit"},
      {"trailers at the limit", true, trailers_at_limit, ""},
      {"trailers a byte past it", true, trailers_at_limit + 1, "received trailing metadata size exceeds limit"},
  };
  uint32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<h2::Field> big = {{"x-big", std::string(k.value_size, 'v')}};
    ASSERT_TRUE(c->send(h2::request_headers(id, kEcho, false, k.in_trailers ? std::vector<h2::Field>{} : big) +
                        h2::data(id, echo_message(k.name), false) +
                        trailers_frame(id, k.in_trailers ? big : std::vector<h2::Field>{})));
    const h2::Answer& a = c->read(milliseconds(5000), done(id));
    ASSERT_TRUE(a.streams.count(id));
    const auto md = seen_with(k.name);
    if (!k.refusal.empty()) {
      EXPECT_EQ(a.streams.at(id).header("grpc-status"), "8");
      EXPECT_EQ(a.streams.at(id).header("grpc-message"), k.refusal);
      EXPECT_FALSE(md);
    } else {
      EXPECT_EQ(a.streams.at(id).header("grpc-status"), "0");
      ASSERT_TRUE(md);
      const auto big_values = values_of(*md, "x-big");
      ASSERT_EQ(big_values.size(), 1u);
      EXPECT_EQ(big_values[0].size(), k.value_size);
      EXPECT_EQ(big_values[0].find_first_not_of('v'), std::string::npos);
    }
    id += 2;
  }
  EXPECT_EQ(server_->trailers_kept(), 0u);
}

}  // namespace
}  // namespace qel::dashboard_server
