// Hostile and odd HTTP/2 clients, with frames made by hand (testing/raw_h2_frames.h), as a table
// of cases for any server the tests attack: the dashboard server (with a service that records which
// operations ran), the program's own local dashboard, and a bare grpc++ server. A dashboard server
// answers each as it must: a connection that breaks the stream-id order, floods resets or sends a
// frame past the size it allows is ended with its GOAWAY code; a request whose body never ended
// runs nothing; streams past the concurrency limit are refused; a connection that sends no preface
// in time is closed; any method is taken, and the replies offer only "identity".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_dashboard/codec.h"
#include "testing/raw_h2_frames.h"

namespace qel::dashboard_server::attacks {

namespace h2 = qel::testing::h2raw;
using std::chrono::milliseconds;

inline constexpr std::string_view kEcho = "/qel_dashboard.Dashboard/Echo";
inline constexpr std::string_view kAddWorkspace = "/qel_dashboard.Dashboard/AddWorkspace";

inline std::string echo_request(const std::string& msg) {
  qel_dashboard::EchoObj echo;
  echo.set_msg(msg);
  return qel_dashboard::encode(echo);
}

// The result of the Echo reply a stream carries (its one message), or "" when it carries none.
inline std::string echoed(const h2::StreamAnswer& s) {
  qel_dashboard::StandardReply reply;
  if (s.data.size() < 5 || !reply.ParseFromString(s.data.substr(5))) return "";
  return reply.result();
}

inline std::string add_workspace_request(const std::string& name) {
  qel_dashboard::AddWorkspaceObj add;
  add.set_name(name);
  return qel_dashboard::encode(add);
}

// A DATA frame's head that announces `length` bytes; the payload is sent apart.
inline std::string data_head(uint32_t stream, uint32_t length) {
  std::string head = h2::frame(h2::kData, 0, stream, "");
  head[0] = static_cast<char>(length >> 16);
  head[1] = static_cast<char>(length >> 8);
  head[2] = static_cast<char>(length);
  return head;
}

inline bool closed(const h2::Answer& a) { return a.closed; }


inline std::function<bool(const h2::Answer&)> stream_done(uint32_t id) {
  return [id](const h2::Answer& a) {
    auto it = a.streams.find(id);
    return a.closed || (it != a.streams.end() && (it->second.ended || it->second.reset));
  };
}

// The server under attack: a dashboard server (the in-process one, or the program's own) or the
// bare one.
struct Target {
  bool dashboard = false;
  int port = 0;
  // How many times the operation `method` ran, where the target can tell.
  std::function<std::optional<size_t>(const std::string& method)> ran_count;
  std::vector<h2::Field> headers;   // on every request (the program's token)
  milliseconds wait{10'000};        // a bound on each read, never a measure

  std::optional<h2::Connection> open(bool preface = true) const { return h2::Connection::open(port, preface); }
  std::optional<size_t> ran(const std::string& method) const {
    return ran_count ? ran_count(method) : std::nullopt;
  }
  std::string request(uint32_t stream, std::string_view path, bool end_stream, std::string_view method = "POST") const {
    return h2::request_headers(stream, path, end_stream, headers, method);
  }
};

// Reads until the server's first SETTINGS came.
inline const h2::Answer& settings_read(const Target& t, h2::Connection& c) {
  return c.read(t.wait, [](const h2::Answer& a) { return a.got_settings || a.closed; });
}

struct AttackCase {
  const char* name;
  // Runs the attack; checks what the dashboard server must answer when `t.dashboard`.
  std::function<void(const Target& t)> attack;
  // Checks on the dashboard server's operations once a later Echo was answered.
  std::function<void(const Target& t)> afterwards = {};
};

// A whole AddWorkspace message with no end of the stream, then the end that `finish` makes.
inline void body_never_ended(const Target& t, const std::function<void(h2::Connection&)>& finish) {
  for (int i = 0; i < 10; ++i) {
    auto c = t.open();
    ASSERT_TRUE(c);
    c->send(t.request(1, kAddWorkspace, false) +
            h2::data(1, h2::grpc_message(add_workspace_request("never ended")), false));
    finish(*c);
  }
}

inline void no_workspace_added(const Target& t) { EXPECT_EQ(t.ran("AddWorkspace").value_or(0), 0u); }

inline const std::vector<AttackCase>& attack_cases() {
  static const std::vector<AttackCase> cases = {
      {"EvenStreamFirst",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         c->send(t.request(2, kEcho, true));
         const std::string add = add_workspace_request("after an even stream");
         c->send(t.request(1, kAddWorkspace, false) +
                h2::data(1, h2::grpc_message(add) + h2::grpc_message(add, 2), true));
         const h2::Answer& a = c->read(t.wait, closed);
         if (!t.dashboard) return;
         EXPECT_EQ(a.goaway, h2::kProtocolError);
         EXPECT_TRUE(a.closed);
       },
       [](const Target& t) {
         EXPECT_EQ(t.ran("AddWorkspace").value_or(0), 0u);
         EXPECT_EQ(t.ran("Echo").value_or(1), 1u);  // the Echo after the attack alone
       }},
      {"LowerStreamIdAfterAHigherOne",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         c->send(t.request(3, kEcho, false) + h2::data(3, h2::grpc_message(echo_request("three")), true));
         const h2::Answer& first = c->read(t.wait, stream_done(3));
         if (t.dashboard) {
           ASSERT_TRUE(first.streams.count(3));
           EXPECT_EQ(first.streams.at(3).header("grpc-status"), "0");
         }
         c->send(t.request(1, kEcho, true));
         const h2::Answer& a = c->read(t.wait, closed);
         if (!t.dashboard) return;
         EXPECT_EQ(a.goaway, h2::kProtocolError);
         EXPECT_TRUE(a.closed);
       }},
      {"BodyEndedByReset",
       [](const Target& t) {
         body_never_ended(t, [&t](h2::Connection& c) {
           // An Echo behind the reset on the same connection: its answer tells that the reset was read.
           c.send(h2::rst_stream(1, h2::kCancel) + t.request(3, kEcho, false) +
                  h2::data(3, h2::grpc_message(echo_request("behind a reset")), true));
           c.read(t.wait, stream_done(3));
         });
       },
       no_workspace_added},
      {"BodyEndedByClose", [](const Target& t) { body_never_ended(t, [](h2::Connection& c) { c.close(); }); },
       no_workspace_added},
      {"BodyEndedByGoaway",
       [](const Target& t) {
         body_never_ended(t, [](h2::Connection& c) {
           c.send(h2::goaway(0, h2::kNoError));
           c.read(milliseconds(200), closed);
           c.close();
         });
       },
       no_workspace_added},
      {"StreamsPastTheLimitAreRefused",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         const h2::Answer& a = settings_read(t, *c);
         if (t.dashboard) {
           EXPECT_EQ(a.setting(h2::kMaxConcurrentStreams), 100u);
         }
         std::string streams;
         for (uint32_t id = 1; id <= 201; id += 2) streams += t.request(id, kEcho, false);
         c->send(streams);
         c->read(t.wait, stream_done(201));
         if (!t.dashboard) return;
         ASSERT_TRUE(a.streams.count(201)) << "no answer on the 101st stream";
         EXPECT_EQ(a.streams.at(201).reset, h2::kRefusedStream);
         for (uint32_t id = 1; id < 201; id += 2) {
           auto it = a.streams.find(id);
           if (it == a.streams.end()) continue;
           EXPECT_FALSE(it->second.reset) << "stream " << id;
           EXPECT_FALSE(it->second.ended) << "stream " << id;
         }
         EXPECT_FALSE(a.closed);
       }},
      {"RapidReset",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         constexpr uint32_t kPairs = 20'000, kLast = 2 * kPairs - 1;
         for (uint32_t id = 1; id <= kLast;) {
           std::string batch;
           for (int k = 0; k < 500 && id <= kLast; ++k, id += 2) {
             batch += t.request(id, kEcho, false) + h2::rst_stream(id, h2::kCancel);
           }
           if (!c->send(batch)) break;
         }
         const h2::Answer& a = c->read(t.wait, closed);
         if (!t.dashboard) return;
         EXPECT_EQ(a.goaway, h2::kEnhanceYourCalm);
         EXPECT_TRUE(a.closed);
         ASSERT_TRUE(a.goaway_last_stream.has_value());
         EXPECT_LT(*a.goaway_last_stream, kLast);  // ended before the last pair was taken
       }},
      {"DataFramePastTheFrameSize",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         const h2::Answer& a = settings_read(t, *c);
         if (t.dashboard) {
           EXPECT_EQ(a.setting(h2::kMaxFrameSize).value_or(16384), 16384u);
         }
         c->set_stall_limit(milliseconds(2000));
         c->send(t.request(1, kEcho, false) + data_head(1, 4'194'303) + std::string(64 * 1024, '\0'));
         c->read(t.wait, closed);
         if (!t.dashboard) return;
         EXPECT_EQ(a.goaway, h2::kFrameSizeError);
         EXPECT_TRUE(a.closed);
       }},
      {"SilentConnection",
       [](const Target& t) {
         auto c = t.open(false);
         ASSERT_TRUE(c);
         if (!t.dashboard) return;  // the bare server keeps it; the Echo after goes on beside it
         EXPECT_TRUE(c->read(t.wait, closed).closed);
       }},
      {"CutPreface",
       [](const Target& t) {
         auto c = t.open(false);
         ASSERT_TRUE(c);
         c->send(h2::kPreface.substr(0, 10));
         if (!t.dashboard) return;
         EXPECT_TRUE(c->read(t.wait, closed).closed);
       }},
      {"PaddedBody",
       [](const Target& t) {
         // An Echo whose body comes in padded frames: the padding, which never reaches the core,
         // is given back as window by the front, on the connection and on the stream.
         auto c = t.open();
         ASSERT_TRUE(c);
         const std::string body = h2::grpc_message(echo_request("padded"));
         const size_t cut = body.size() / 2;
         c->send(t.request(1, kEcho, false) + h2::data(1, body.substr(0, cut), false, 255) +
                 h2::data(1, body.substr(cut), false, 255) + h2::data(1, "", true, 255));
         const h2::Answer& a = c->read(t.wait, stream_done(1));
         // (gRPC's core itself resets such a stream with PROTOCOL_ERROR.)
         if (!t.dashboard) return;
         ASSERT_TRUE(a.streams.count(1));
         EXPECT_EQ(a.streams.at(1).header("grpc-status"), "0");
         EXPECT_EQ(echoed(a.streams.at(1)), "padded");
         const auto given = [&](uint32_t id) { return a.window_given.count(id) ? a.window_given.at(id) : 0; };
         EXPECT_GE(given(0), 3u * 256);
         EXPECT_GE(given(1), 2u * 256);  // the frames before the body's end
       }},
      {"AnyMethodAndTrailersOnly",
       [](const Target& t) {
         auto c = t.open();
         ASSERT_TRUE(c);
         const std::vector<std::pair<uint32_t, std::string>> echoes = {{1, "POST"}, {3, "GET"}, {5, "PUT"}};
         for (const auto& [id, method] : echoes) {
           c->send(t.request(id, kEcho, false, method) +
                  h2::data(id, h2::grpc_message(echo_request("by " + method)), true));
         }
         c->send(t.request(7, "/no.Such/Path", true, "GET"));
         const h2::Answer& a = c->read(t.wait, [](const h2::Answer& a) {
           for (uint32_t id : {1u, 3u, 5u, 7u}) {
             if (!stream_done(id)(a)) return false;
           }
           return true;
         });
         if (!t.dashboard) return;
         for (const auto& [id, method] : echoes) {
           SCOPED_TRACE(method);
           ASSERT_TRUE(a.streams.count(id));
           const h2::StreamAnswer& s = a.streams.at(id);
           EXPECT_EQ(s.header("grpc-status"), "0");
           EXPECT_EQ(echoed(s), "by " + method);
         }
         ASSERT_TRUE(a.streams.count(7));
         const h2::StreamAnswer& none = a.streams.at(7);
         EXPECT_TRUE(none.ended);
         EXPECT_TRUE(none.trailers.empty());
         EXPECT_TRUE(none.data.empty());
         ASSERT_FALSE(none.headers.empty());
         EXPECT_EQ(none.headers.front(), (h2::Field{":status", "200"}));
         const auto at = [&](const h2::Field& f) {
           return std::find(none.headers.begin(), none.headers.end(), f) - none.headers.begin();
         };
         const auto status = at({"grpc-status", "12"}), type = at({"content-type", "application/grpc"});
         EXPECT_LT(status, static_cast<long>(none.headers.size()));
         EXPECT_LT(type, static_cast<long>(none.headers.size()));
         EXPECT_LT(status, type);
         EXPECT_EQ(none.header("grpc-message"), std::nullopt);
         for (const auto& [id, s] : a.streams) {
           EXPECT_EQ(s.header("grpc-accept-encoding").value_or("identity"), "identity") << "stream " << id;
         }
       }},
  };
  return cases;
}

}  // namespace qel::dashboard_server::attacks
