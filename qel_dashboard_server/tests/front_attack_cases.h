// Hostile and odd HTTP/2 clients, with frames made by hand (testing/raw_h2_frames.h), as a table
// of cases for any server the tests attack: the dashboard server (with a service that records which
// operations ran), the program's own local dashboard, and a bare grpc++ server. A dashboard server
// answers each as it must: a connection that breaks the stream-id order, floods resets or sends a
// frame past the size it allows is ended with its GOAWAY code; a request whose body never ended
// runs nothing; streams past the concurrency limit are refused; a connection that sends no preface
// in time is closed; any method is taken, and the replies offer only "identity"; a header list past
// the announced limit is refused without being built; a client that lowered its header table gets
// a first header block that says so; floods of dropped frames or of PINGs whose answers are not read
// end their connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel_dashboard/codec.h"
#include "testing/processes.h"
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
  pid_t pid = 0;                    // the process serving, for its peak memory (0: not known)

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

// A header block in a HEADERS frame and as many CONTINUATION frames as its size takes.
inline std::string header_frames(uint32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  bool first = true;
  do {
    const std::string_view piece = block.substr(0, 16384);
    block.remove_prefix(piece.size());
    uint8_t flags = block.empty() ? h2::kEndHeaders : 0;
    if (first && end_stream) flags |= h2::kEndStream;
    out += h2::frame(first ? h2::kHeaders : h2::kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

// A request's fields as Target::request sends them.
inline std::vector<h2::Field> request_fields(const Target& t, std::string_view path) {
  std::vector<h2::Field> fields = {{":method", "POST"},   {":scheme", "http"},
                                   {":path", std::string(path)}, {":authority", "127.0.0.1"},
                                   {"content-type", "application/grpc"}, {"te", "trailers"}};
  fields.insert(fields.end(), t.headers.begin(), t.headers.end());
  return fields;
}

// The rise of the serving process's peak resident size while `run` runs, in KiB (none when the
// process is not known).
inline std::optional<uint64_t> peak_rise_kib(const Target& t, const std::function<void()>& run) {
  const bool known = t.pid != 0 && qel::testing::reset_peak(t.pid);
  const uint64_t before = known ? qel::testing::status_kib(t.pid, "VmRSS") : 0;
  run();
  if (!known) return std::nullopt;
  const uint64_t peak = qel::testing::status_kib(t.pid, "VmHWM");
  return peak > before ? peak - before : 0;
}

// How a request body cut short is ended.
enum class Ending { reset, close, end_stream, refused_trailers };

// Two AddWorkspace messages cut after every byte from the first on, each on a stream of its own on
// one connection, all ended after a pause the same way. None may run: the first message is whole
// at the cuts from its own length on, but its request never ended whole (a body ended by an empty
// END_STREAM where it holds whole messages is a whole request, and is left out).
inline void cut_bodies_ended(const Target& t, Ending ending) {
  const std::string one = h2::grpc_message(add_workspace_request("never ended"));
  const std::string body = one + one;
  auto c = t.open();
  ASSERT_TRUE(c);
  std::vector<uint32_t> streams;
  std::string sent;
  uint32_t id = 1;
  for (size_t cut = 1; cut <= body.size(); ++cut) {
    if (ending == Ending::end_stream && cut % one.size() == 0) continue;
    sent += t.request(id, kAddWorkspace, false) + h2::data(id, body.substr(0, cut), false);
    streams.push_back(id);
    id += 2;
  }
  ASSERT_LE(streams.size(), 100u);
  ASSERT_TRUE(c->send(sent));
  // Time for the core to run what it might have been given whole.
  std::this_thread::sleep_for(milliseconds(300));
  std::string end;
  std::vector<h2::Field> trailers;
  for (int i = 0; i < 520; ++i) trailers.push_back({"x-k", "v"});  // 520 x (3 + 1 + 32) bytes counted
  for (const uint32_t s : streams) {
    switch (ending) {
      case Ending::reset:
        end += h2::rst_stream(s, h2::kCancel);
        break;
      case Ending::end_stream:
        end += h2::data(s, "", true);
        break;
      case Ending::refused_trailers:
        end += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, s, h2::header_block(trailers));
        break;
      case Ending::close:
        break;
    }
  }
  if (ending == Ending::close) return c->close();
  // An Echo behind the endings: its answer tells that they were read.
  end += t.request(id, kEcho, false) + h2::data(id, h2::grpc_message(echo_request("behind the cuts")), true);
  ASSERT_TRUE(c->send(end));
  const h2::Answer& a = c->read(t.wait, [&](const h2::Answer& a) {
    if (!stream_done(id)(a)) return false;
    if (ending == Ending::reset) return true;
    return std::all_of(streams.begin(), streams.end(), [&](uint32_t s) { return stream_done(s)(a); });
  });
  if (!t.dashboard) return;
  ASSERT_TRUE(a.streams.count(id));
  EXPECT_EQ(a.streams.at(id).header("grpc-status"), "0");
  for (const uint32_t s : streams) {
    if (ending == Ending::reset) break;
    SCOPED_TRACE("stream " + std::to_string(s));
    ASSERT_TRUE(a.streams.count(s));
    EXPECT_EQ(a.streams.at(s).header("grpc-status"), ending == Ending::end_stream ? "13" : "8");
  }
}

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
      {"CutBodiesEndedByReset", [](const Target& t) { cut_bodies_ended(t, Ending::reset); }, no_workspace_added},
      {"CutBodiesEndedByClose", [](const Target& t) { cut_bodies_ended(t, Ending::close); }, no_workspace_added},
      {"CutBodiesEndedByAnEmptyEndOfStream", [](const Target& t) { cut_bodies_ended(t, Ending::end_stream); },
       no_workspace_added},
      {"CutBodiesEndedByRefusedTrailers", [](const Target& t) { cut_bodies_ended(t, Ending::refused_trailers); },
       no_workspace_added},
      {"TailPastTheFirstMessageHeldAndBounded",
       [](const Target& t) {
         // A whole AddWorkspace message and more than 64 KiB of a second one, sent past the
         // stream's window: what is held from the first message's last byte on is bounded, and the
         // request refused before it ends.
         auto c = t.open();
         ASSERT_TRUE(c);
         const std::string body =
             h2::grpc_message(add_workspace_request("never ended")) + h2::grpc_message(std::string(100'000, 'x'));
         std::string sent = t.request(1, kAddWorkspace, false);
         for (size_t at = 0; at < 80'000; at += 16'000) sent += h2::data(1, body.substr(at, 16'000), false);
         c->send(sent);
         const h2::Answer& a = c->read(t.wait, stream_done(1));
         if (!t.dashboard) return;
         ASSERT_TRUE(a.streams.count(1));
         EXPECT_EQ(a.streams.at(1).header("grpc-status"), "8");
         EXPECT_EQ(a.streams.at(1).header("grpc-message"),
                   "a unary request's messages after its first take more than 65536 bytes");
         EXPECT_FALSE(a.closed);
       },
       no_workspace_added},
      {"HeaderListAmplifiedByTableReferences",
       [](const Target& t) {
         // A 4,000-byte field enters the header table; the next block names it some 65,000 times in
         // one byte each (about 260 MB decoded). Two connections, each twice.
         std::string big;
         big += '\x40';  // a literal with incremental indexing, its name a literal
         big += '\x05';
         big += "x-big";
         big += '\x7f';  // 4,000: 127 + 3,873 in 7-bit groups
         big += '\xa1';
         big += '\x1e';
         big += std::string(4000, 'b');
         const auto base = request_fields(t, kEcho);
         const std::string first = header_frames(1, h2::header_block(base) + big, false) +
                                   h2::data(1, h2::grpc_message(echo_request("indexed")), true);
         // As many as the largest block the front takes (64 KiB) holds beside the request's fields.
         const std::string fields = h2::header_block(base);
         ASSERT_LT(fields.size(), 4096u);
         const std::string references = fields + std::string(65'536 - fields.size() - 16, '\xbe');
         std::vector<h2::Answer> answers;
         const auto rise = peak_rise_kib(t, [&] {
           for (int k = 0; k < 2; ++k) {
             auto c = t.open();
             ASSERT_TRUE(c);
             ASSERT_TRUE(c->send(first + header_frames(3, references, true) + header_frames(5, references, true)));
             answers.push_back(c->read(t.wait, [](const h2::Answer& a) {
               return stream_done(1)(a) && stream_done(3)(a) && stream_done(5)(a);
             }));
           }
         });
         if (!t.dashboard) return;
         for (const h2::Answer& a : answers) {
           EXPECT_LE(a.setting(h2::kMaxHeaderListSize).value_or(0), 16384u);
           EXPECT_GT(a.setting(h2::kMaxHeaderListSize).value_or(0), 4096u);
           ASSERT_TRUE(a.streams.count(1));
           EXPECT_EQ(echoed(a.streams.at(1)), "indexed");
           for (const uint32_t id : {3u, 5u}) {
             SCOPED_TRACE("stream " + std::to_string(id));
             ASSERT_TRUE(a.streams.count(id));
             EXPECT_EQ(a.streams.at(id).header("grpc-status"), "8");
             EXPECT_EQ(a.streams.at(id).header("grpc-message"), "received initial metadata size exceeds limit");
           }
           EXPECT_FALSE(a.closed);
           EXPECT_EQ(a.broken, "");
         }
         // Building the lists took some 500 MB a connection.
         if (rise) {
           EXPECT_LT(*rise, 48u * 1024) << "KiB";
         }
       }},
      {"RefusedHeaderBlocksSpendTheResetBudget",
       [](const Target& t) {
         // Sixteen connections at once, each putting a 4,000-byte field in the header table and then
         // opening stream after stream with the largest block taken, one-byte references to it
         // (each refused for its size): each block costs the connection as a reset does, so each is
         // ended with ENHANCE_YOUR_CALM once its burst and rate are spent, and another client's
         // Echo is answered meanwhile. Each block takes the server a few milliseconds to decode, so
         // on a machine busy enough the server may take them no faster than the rate gives back:
         // such a connection is rightly left open, and what it was let take is checked instead.
         std::string big = std::string("\x40\x05x-big\x7f\xa1\x1e", 10) + std::string(4000, 'b');
         const auto base = request_fields(t, kEcho);
         const std::string fields = h2::header_block(base);
         const std::string first = header_frames(1, fields + big, false) +
                                   h2::data(1, h2::grpc_message(echo_request("indexed")), true);
         const std::string references = fields + std::string(65'536 - fields.size() - 16, '\xbe');
         constexpr int kConnections = 16;
         // The bare server reads on: it is given a second of it.
         const auto bound = t.dashboard ? std::chrono::seconds(120) : std::chrono::seconds(1);
         struct Seen {
           std::optional<uint32_t> goaway, last_stream;
           bool closed = false;
           double seconds = 0;  // from the connection's opening until this side saw it closed
           size_t refused = 0;  // blocks answered as refused while the connection stayed open
           bool opened = false;
         };
         std::vector<Seen> seen(kConnections);
         std::vector<std::thread> attackers;
         std::atomic<int> opened{0};
         for (int k = 0; k < kConnections; ++k) {
           attackers.emplace_back([&, k] {
             // Every connection greeted (its SETTINGS answered) before any block is sent.
             auto c = t.open();
             if (c) settings_read(t, *c);
             ++opened;
             while (opened.load() < kConnections) std::this_thread::sleep_for(milliseconds(1));
             if (!c) return;
             seen[k].opened = true;
             // (A write that waits is not given up: blocks left unsent would spend no budget.)
             c->set_stall_limit(t.dashboard ? milliseconds(30'000) : milliseconds(2000));
             const auto until = std::chrono::steady_clock::now() + bound;
             bool open = c->send(first);
             for (uint32_t id = 3; open && std::chrono::steady_clock::now() < until && id < 2'000'000;) {
               std::string batch;
               for (int b = 0; b < 4; ++b, id += 2) batch += header_frames(id, references, true);
               open = c->send(batch) && !c->read(milliseconds(0)).closed;
             }
             const h2::Answer& a = c->read(t.dashboard ? t.wait : milliseconds(100), closed);
             seen[k].goaway = a.goaway;
             seen[k].last_stream = a.goaway_last_stream;
             seen[k].closed = a.closed;
             const auto end = c->closed_at().value_or(std::chrono::steady_clock::now());
             seen[k].seconds = std::chrono::duration<double>(end - c->opened_at()).count();
             for (const auto& [id, stream] : a.streams) seen[k].refused += id > 1 && stream.header("grpc-status") == "8";
           });
         }
         while (opened.load() < kConnections) std::this_thread::sleep_for(milliseconds(5));
         auto probe = t.open();
         ASSERT_TRUE(probe);
         probe->send(t.request(1, kEcho, false) + h2::data(1, h2::grpc_message(echo_request("beside them")), true));
         const h2::Answer& answered = probe->read(t.wait, stream_done(1));
         for (auto& a : attackers) a.join();
         if (!t.dashboard) return;
         ASSERT_TRUE(answered.streams.count(1));
         EXPECT_EQ(echoed(answered.streams.at(1)), "beside them");
         for (int k = 0; k < kConnections; ++k) {
           SCOPED_TRACE("connection " + std::to_string(k));
           // The blocks a connection may take: the burst of 100, 33 a second while it lasted, one
           // back for the Echo that completed (and one for a refill under way).
           const double allowed = 100 + 33 * seen[k].seconds + 2;
           ASSERT_TRUE(seen[k].opened);
           if (!seen[k].closed) {
             // Open at the end of the bound only when the server never took more than it gives.
             EXPECT_LE(static_cast<double>(seen[k].refused), allowed) << seen[k].seconds << " s";
             continue;
           }
           EXPECT_EQ(seen[k].goaway, h2::kEnhanceYourCalm);
           ASSERT_TRUE(seen[k].last_stream.has_value());
           const double taken = (*seen[k].last_stream - 1) / 2.0;
           EXPECT_LE(taken, allowed) << seen[k].seconds << " s";
         }
       }},
      {"HeaderListsAtTheAnnouncedLimit",
       [](const Target& t) {
         // Echo requests whose header lists come to 8,160 to 8,193 bytes, with no "content-type"
         // (and without "te" and ":scheme" besides), each beside an Echo in flight on its
         // connection: what the front adds to a list within the 8,192 bytes it announces never
         // takes it past the core's bound, so each is answered once, as an Echo, and the one past
         // the limit is refused once by the front; the Echo in flight is answered after them.
         struct Variant {
           const char* what;
           std::vector<std::string> left_out;
         } variants[] = {{"no content-type", {"content-type"}}, {"no content-type, te or :scheme", {"content-type", "te", ":scheme"}}};
         for (const auto& v : variants) {
           for (const size_t size : {8160u, 8176u, 8191u, 8192u, 8193u}) {
             SCOPED_TRACE(std::string(v.what) + ", " + std::to_string(size) + " bytes");
             std::vector<h2::Field> fields;
             for (auto& f : request_fields(t, kEcho)) {
               if (std::find(v.left_out.begin(), v.left_out.end(), f.name) == v.left_out.end()) fields.push_back(f);
             }
             size_t list = 0;
             for (const auto& f : fields) list += f.name.size() + f.value.size() + 32;
             ASSERT_LT(list + 5 + 32, size);
             fields.push_back({"x-pad", std::string(size - list - 5 - 32, 'p')});
             auto c = t.open();
             ASSERT_TRUE(c);
             const h2::Answer& a = settings_read(t, *c);
             if (t.dashboard) {
               EXPECT_EQ(a.setting(h2::kMaxHeaderListSize), 8192u);
             }
             const std::string in_flight = h2::grpc_message(echo_request("in flight"));
             c->send(t.request(1, kEcho, false) + h2::data(1, in_flight.substr(0, 3), false));
             c->send(h2::frame(h2::kHeaders, h2::kEndHeaders, 3, h2::header_block(fields)) +
                     h2::data(3, h2::grpc_message(echo_request("at the limit")), true));
             c->read(t.wait, stream_done(3));
             c->read(milliseconds(50));  // anything more the stream gets
             c->send(h2::data(1, in_flight.substr(3), true));
             c->read(t.wait, stream_done(1));
             if (!t.dashboard) continue;
             EXPECT_FALSE(a.goaway);
             EXPECT_FALSE(a.closed) << a.broken;
             ASSERT_TRUE(a.streams.count(3));
             const h2::StreamAnswer& s = a.streams.at(3);
             EXPECT_TRUE(s.ended);
             EXPECT_EQ(s.after_end, 0u);
             EXPECT_EQ(s.reset.value_or(h2::kNoError), h2::kNoError);  // (the front's answer asks for no more)
             if (size <= 8192) {
               EXPECT_EQ(s.header("grpc-status"), "0");
               EXPECT_EQ(echoed(s), "at the limit");
               EXPECT_EQ(s.header_blocks, 2u);
             } else {
               EXPECT_EQ(s.header("grpc-status"), "8");
               EXPECT_EQ(s.header("grpc-message"), "received initial metadata size exceeds limit");
               EXPECT_EQ(s.header_blocks, 1u);
             }
             ASSERT_TRUE(a.streams.count(1));
             EXPECT_EQ(echoed(a.streams.at(1)), "in flight");
           }
         }
       }},
      {"TableSizeLoweredBeforeTheFrontsAnswer",
       [](const Target& t) {
         // A client that lowers its header table (to 0, to 1, after the core's blocks used it) wants
         // the first header block after the acknowledgement to begin with a size update, whoever
         // answers: here the front, for an unknown path, a message of flag 2 and gzip.
         for (const bool after_echo : {false, true}) {
           for (const uint32_t size : {0u, 1u}) {
             SCOPED_TRACE(std::string(after_echo ? "after an Echo, " : "") + "size " + std::to_string(size));
             auto c = t.open();
             ASSERT_TRUE(c);
             uint32_t id = 1;
             if (after_echo) {
               c->send(t.request(id, kEcho, false) + h2::data(id, h2::grpc_message(echo_request("before")), true));
               c->read(t.wait, stream_done(id));
               id += 2;
             }
             const size_t acks = c->answer().settings_acks;
             ASSERT_TRUE(c->send_settings({{h2::kHeaderTableSize, size}}));
             c->read(t.wait, [&](const h2::Answer& a) { return a.settings_acks > acks || a.closed; });
             const std::vector<std::pair<std::string, std::string>> own = {
                 {"12", t.request(id, "/no.Such/Path", true)},
                 {"13", t.request(id + 2, kEcho, false) +
                            h2::data(id + 2, h2::grpc_message(echo_request("flag"), 2), true)},
                 {"12", h2::request_headers(id + 4, kEcho, false, [&] {
                          auto extra = t.headers;
                          extra.push_back({"grpc-encoding", "gzip"});
                          return extra;
                        }()) + h2::data(id + 4, h2::grpc_message(echo_request("gzip")), true)},
             };
             for (const auto& [status, request] : own) {
               c->send(request);
               const h2::Answer& a = c->read(t.wait, stream_done(id));
               if (t.dashboard) {
                 ASSERT_EQ(a.broken, "");
                 ASSERT_TRUE(a.streams.count(id));
                 EXPECT_EQ(a.streams.at(id).header("grpc-status"), status) << "stream " << id;
               }
               id += 2;
             }
             c->send(t.request(id, kEcho, false) + h2::data(id, h2::grpc_message(echo_request("after")), true));
             const h2::Answer& a = c->read(t.wait, stream_done(id));
             if (!t.dashboard) continue;
             EXPECT_EQ(a.broken, "");
             ASSERT_TRUE(a.streams.count(id));
             EXPECT_EQ(echoed(a.streams.at(id)), "after");
           }
         }
       }},
      {"FloodOfDroppedFrames",
       [](const Target& t) {
         // A few hundred PRIORITY frames before a request are a client's; frames of no meaning
         // to the core sent on and on end the connection.
         std::string priorities;
         for (uint32_t i = 0; i < 900; ++i) priorities += h2::frame(0x2, 0, 2 * i + 101, std::string("\0\0\0\0\x10", 5));
         auto calm = t.open();
         ASSERT_TRUE(calm);
         calm->send(priorities + t.request(1, kEcho, false) + h2::data(1, h2::grpc_message(echo_request("calm")), true));
         const h2::Answer& answered = calm->read(t.wait, stream_done(1));
         if (t.dashboard) {
           ASSERT_TRUE(answered.streams.count(1));
           EXPECT_EQ(echoed(answered.streams.at(1)), "calm");
           EXPECT_FALSE(answered.closed);
         }
         for (const uint8_t type : {uint8_t{0x2}, uint8_t{0xfa}}) {
           SCOPED_TRACE("frame type " + std::to_string(type));
           auto c = t.open();
           ASSERT_TRUE(c);
           c->set_stall_limit(milliseconds(2000));
           std::string flood;
           for (uint32_t i = 0; i < 5000; ++i) flood += h2::frame(type, 0, 1, type == 0x2 ? std::string("\0\0\0\0\x10", 5) : "");
           const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
           while (std::chrono::steady_clock::now() < until && c->send(flood)) {
           }
           if (!t.dashboard) continue;  // the bare server reads on
           const h2::Answer& a = c->read(t.wait, closed);
           EXPECT_EQ(a.goaway, h2::kEnhanceYourCalm);
           EXPECT_TRUE(a.closed);
         }
       }},
      {"PingsWhoseAnswersAreNotRead",
       [](const Target& t) {
         // PINGs sent on and on by a client that reads none of their answers: the connection
         // ends before the server keeps the answers it owes (some 60 MB a connection).
         std::string pings;
         for (int i = 0; i < 60'000; ++i) pings += h2::ping();
         std::vector<h2::Answer> answers;
         const auto rise = peak_rise_kib(t, [&] {
           for (int k = 0; k < 2; ++k) {
             auto c = t.open();
             ASSERT_TRUE(c);
             for (int round = 0; round < 10 && c->send_unread(pings, milliseconds(3000)); ++round) {
             }
             answers.push_back(c->read(t.wait, closed));
           }
         });
         if (!t.dashboard) return;
         for (const h2::Answer& a : answers) {
           EXPECT_TRUE(a.closed);
           EXPECT_EQ(a.goaway.value_or(h2::kEnhanceYourCalm), h2::kEnhanceYourCalm);
         }
         if (rise) {
           EXPECT_LT(*rise, 40u * 1024) << "KiB";
         }
       }},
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
