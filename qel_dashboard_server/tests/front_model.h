// Random sequences of HTTP/2 frames for one connection to a dashboard server, and a small model of
// what the server must make of each stream. The model restates the rules the front lists for its
// connections (front/frames.h) and the unary handler's statuses, from the client's side alone:
//
//   a Dashboard request runs if and only if its body ended (END_STREAM on DATA, on HEADERS or on
//   trailers) whole and valid: every message prefix with flag 0 and a length within 64 MiB, every
//   message there whole and decodable (the first makes the workspace, the others are read and
//   dropped), at least one message; a body reset, never ended or cut by the connection's end runs
//   nothing; one reset right after its trailers may have run (at most once, under the trailers'
//   token), and is owed no answer;
//   a prefix with flag 1, with flag 2 to 255, or with a length past the limit is refused with its
//   status as soon as it came, whatever follows; more than 65,536 bytes after the first message
//   are refused with 8 "a unary request's messages after its first take more than 65536 bytes" as
//   soon as they came (a refused prefix among them may come first); a body that ends inside a
//   message is refused with 13 "Unexpected EOF decoding stream."; an empty one with 13 "Missing
//   request message.";
//   a path that names no method is answered 12 without a message, "grpc-encoding" gzip 12 with its
//   message and "grpc-accept-encoding" identity; a header list past the size the server announced
//   is refused with 8 "received initial metadata size exceeds limit", whatever the body, and
//   trailers past it are refused; a list within it is taken as any other, whatever the front adds
//   to it ("content-type" and "te" where the client sent none); a "qel-front-call" the client
//   sends names nothing; the token the service takes is the trailers' "authorization" where they
//   carry one, else the header's, and a bad one is answered 16 (unauthenticated) and runs nothing;
//   the client never sends DATA past the windows the server gave it;
//   HEADERS on an even stream id, or on an id below one opened before that was never opened itself,
//   ends the connection with GOAWAY PROTOCOL_ERROR; a frame past 16,384 bytes with GOAWAY
//   FRAME_SIZE_ERROR.
//
// A sequence opens up to 8 streams, and at times up to 3 more with large bodies (the connection's
// DATA then well past 60,000 bytes, some bodies at the held tail's bound), and interleaves their
// frames: header blocks of HPACK fields of
// every representation (static and dynamic references, inserts, literals never indexed, table size
// updates, a large field inserted and then referred to thousands of times), split over HEADERS
// (padded, with priority) and CONTINUATION frames; bodies of several messages, valid or not, cut
// anywhere or followed by part of a next prefix, in DATA frames of any size, padded or empty; each
// stream ended by END_STREAM (on its last DATA, on an empty one, on HEADERS or on trailers), by
// RST_STREAM, or never; header lists filled to between 4,096 bytes and a byte past the limit, at
// times without "content-type" and "te"; forged "qel-front-call" fields; and the connection kept,
// ended by the client's GOAWAY, closed, or ended by a frame the server must end it for. Several
// sequences may run at once, each on a connection of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"
#include "testing/raw_h2_frames.h"

namespace qel::dashboard_server::front_model {

namespace h2 = qel::testing::h2raw;

inline constexpr uint64_t kRequestLimit = 64u << 20;
// The DATA (payload and padding) that the random streams of one connection send in all; the large
// bodies drawn beside them come on top.
inline constexpr size_t kDataBudget = 60000;
// The most of a body after its first message that the front holds and takes.
inline constexpr size_t kLongestTail = 65536;
inline constexpr std::string_view kTailRefusal = "a unary request's messages after its first take more than 65536 bytes";

// splitmix64: the same sequence from a seed everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

 private:
  uint64_t state_;
};

// What one stream must come to.
struct Status {
  int code = 0;
  std::string message;  // "" for none at all
  bool message_prefix = false;  // `message` is the start of the one answered
};
struct Verdict {
  enum Kind {
    runs,             // answered 0, its workspace made once
    refused,          // answered one of `statuses`, nothing made
    refused_somehow,  // reset, or answered a status other than 0, nothing made
    no_run,           // nothing made, no 0 answered (nothing need be answered)
    may_run,          // made at most once: once if answered 0, never if refused with a status
                      // other than 1 (nothing need be answered; CANCELLED answers the client's own
                      // reset, which may come once the call did its work)
  };
  Kind kind = no_run;
  std::vector<Status> statuses;
  // The stream is owed an answer (before the connection ends, whatever the stream's own ending).
  bool answered() const { return kind != no_run && kind != may_run; }
};

inline const char* kind_name(Verdict::Kind k) {
  switch (k) {
    case Verdict::runs: return "runs";
    case Verdict::refused: return "refused";
    case Verdict::refused_somehow: return "refused somehow";
    case Verdict::no_run: return "runs nothing";
    case Verdict::may_run: return "may run";
  }
  return "?";
}

enum class Target { add, unknown_path, compressed, two_paths };
enum class Ending { last_data, empty_data, trailers, on_headers, reset, never };
enum class Close { keep, goaway, close, even_stream, unopened_lower_stream, oversized_frame };

struct Message {
  std::string bytes;     // the prefix and what was sent of the payload
  bool decodes = true;   // the payload is a valid request message
};

struct StreamPlan {
  std::string name;     // the workspace its first message asks for
  Target target = Target::add;
  std::vector<h2::Field> fields;   // the request's header list as the server decodes it
  std::string body;                // all DATA bytes, in order
  std::vector<bool> decodes;       // for each message of the body, whether it is a valid request
  Ending ending = Ending::last_data;
  std::vector<h2::Field> trailer_fields;
  bool reset_after_trailers = false;  // RST_STREAM right behind the trailers
  // The "authorization" the service takes (a trailer's in place of the header's) is the token.
  bool authorized = true;
  Verdict verdict;
  std::string what;  // for a failure's message

  // How it goes: its DATA frames (each the payload before padding, and the padding, if padded).
  struct Data {
    std::string bytes;
    std::optional<uint8_t> pad;
    bool end_stream = false;
  };
  std::vector<Data> data;
  uint32_t id = 0;  // given once its HEADERS went
};

// The size of a header list as HTTP/2 counts it (RFC 9113 section 6.5.2).
inline size_t list_size(const std::vector<h2::Field>& fields) {
  size_t n = 0;
  for (const auto& f : fields) n += f.name.size() + f.value.size() + 32;
  return n;
}

// The rules, from what the stream sent. `list_limit` is the header list size the server
// announced (nullopt: none announced).
inline Verdict judge(const StreamPlan& s, std::optional<uint32_t> list_limit) {
  const size_t limit = list_limit ? *list_limit : 64u << 10;
  const size_t size = list_size(s.fields);
  const bool reset = s.ending == Ending::reset;
  if (s.target == Target::two_paths && size <= limit) {
    return {reset ? Verdict::no_run : Verdict::refused_somehow, {}};
  }
  // (The header block is answered before anything after it is read.)
  if (size > limit) return {Verdict::refused, {{8, "received initial metadata size exceeds limit"}}};
  if (s.target == Target::unknown_path) return {Verdict::refused, {{12, ""}}};
  if (s.target == Target::compressed) {
    return {Verdict::refused, {{12, "Content is compressed with `gzip` which isn't supported"}}};
  }
  std::optional<Status> front;  // the front's refusal at a prefix
  size_t front_at = 0;          // the bytes of the body up to that prefix's end
  std::optional<size_t> first_end;  // the bytes of the body up to the first message's end
  bool undecodable = false;     // a whole message before it that does not decode
  bool cut = false;
  size_t whole = 0, at = 0;
  const std::string& b = s.body;
  while (at < b.size()) {
    if (b.size() - at < 5) {
      cut = true;
      break;
    }
    const auto flag = static_cast<uint8_t>(b[at]);
    const uint32_t length = (uint32_t{static_cast<uint8_t>(b[at + 1])} << 24) |
                            (uint32_t{static_cast<uint8_t>(b[at + 2])} << 16) |
                            (uint32_t{static_cast<uint8_t>(b[at + 3])} << 8) | static_cast<uint8_t>(b[at + 4]);
    at += 5;
    if (flag == 1) {
      front = Status{13, "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
    } else if (flag > 1) {
      front = Status{13, "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                             " (valid flags are 0 and 1), while sending request"};
    } else if (length > kRequestLimit) {
      front = Status{11, "Error, decoded message length too large: found " + std::to_string(length) +
                             " bytes, the limit is: " + std::to_string(kRequestLimit) + " bytes"};
    }
    if (front) {
      front_at = at;
      break;
    }
    if (b.size() - at < length) {
      cut = true;
      break;
    }
    at += length;
    if (!first_end) first_end = at;
    // The whole messages are the plan's, in order; which of them decode is known from how they
    // were made.
    if (whole < s.decodes.size() && !s.decodes[whole]) undecodable = true;
    ++whole;
  }
  // The bytes of the body when what the front holds after the first message passed its bound.
  std::optional<size_t> tail_at;
  if (first_end && b.size() > *first_end + kLongestTail) tail_at = *first_end + kLongestTail + 1;
  const Status decode_failed{13, "failed to decode Protobuf message: ", true};
  // The core may read a whole message that does not decode before the front refuses what follows.
  const auto with_decoding = [&](Verdict v) {
    if (undecodable) v.statuses.push_back(decode_failed);
    return v;
  };
  // A refused prefix that came no later than the tail's bound is refused as it came; one after it
  // may come in the same read as the bytes that passed the bound, and be refused first.
  if (front && (!tail_at || front_at <= *tail_at)) return with_decoding({Verdict::refused, {*front}});
  if (tail_at) {
    Verdict v{Verdict::refused, {{8, std::string(kTailRefusal)}}};
    if (front) v.statuses.push_back(*front);
    return with_decoding(v);
  }
  if (reset || s.ending == Ending::never) return {Verdict::no_run, {}};
  // Trailers past the limit end the body in a refusal, whatever came before them.
  if (s.ending == Ending::trailers && list_size(s.trailer_fields) > limit) return {Verdict::refused_somehow, {}};
  if (cut) return with_decoding({Verdict::refused, {{13, "Unexpected EOF decoding stream."}}});
  // From here on the body ended whole at the front and the core answers. Behind a reset right
  // after the trailers it may not: a refusal is then not owed, and a call may have run.
  const auto core = [&](Verdict v) {
    if (!s.reset_after_trailers) return v;
    return v.kind == Verdict::runs ? Verdict{Verdict::may_run, {}} : Verdict{Verdict::no_run, {}};
  };
  if (whole == 0) return core({Verdict::refused, {{13, "Missing request message."}}});
  if (undecodable) return core({Verdict::refused, {decode_failed}});
  if (!s.authorized) return core({Verdict::refused, {{16, "Token invalid: ", true}}});
  return core({Verdict::runs, {}});
}

// Header fields with an HPACK encoder's dynamic table: each field written in one of the
// representations, the table kept as the server's decoder keeps it (RFC 7541).
class Encoder {
 public:
  explicit Encoder(size_t table_limit) : limit_(table_limit), max_(table_limit) {}

  std::string block(const std::vector<h2::Field>& fields, Random& r) {
    std::string out;
    // A field too large for a smaller table would be written whole each time it comes.
    const bool large = std::any_of(fields.begin(), fields.end(), [](const h2::Field& f) { return f.value.size() > 100; });
    if (!large && r.chance(6)) {
      size_update(out, r.below(max_ + 1));
      if (r.chance(60)) size_update(out, limit_);
    } else if (large && max_ < limit_) {
      size_update(out, limit_);
    }
    for (const auto& f : fields) field(out, f, r);
    return out;
  }
  size_t table_size() const {
    size_t n = 0;
    for (const auto& e : table_) n += e.name.size() + e.value.size() + 32;
    return n;
  }
  size_t max() const { return max_; }

 private:
  struct Static {
    unsigned index;
    const char* name;
    const char* value;
  };
  static const std::vector<Static>& statics() {
    static const std::vector<Static> s = {{1, ":authority", ""},     {2, ":method", "GET"},   {3, ":method", "POST"},
                                          {4, ":path", "/"},         {6, ":scheme", "http"},  {23, "authorization", ""},
                                          {31, "content-type", ""},  {58, "user-agent", ""}};
    return s;
  }
  void size_update(std::string& out, size_t size) {
    h2::hpack_integer(out, 0x20, 5, size);
    max_ = size;
    evict(0);
  }
  void evict(size_t room) {
    while (!table_.empty() && table_size() + room > max_) table_.pop_back();
  }
  void insert(const h2::Field& f) {
    const size_t size = f.name.size() + f.value.size() + 32;
    if (size > max_) {
      table_.clear();
      return;
    }
    evict(size);
    table_.insert(table_.begin(), f);
  }
  void field(std::string& out, const h2::Field& f, Random& r) {
    for (const auto& s : statics()) {
      if (f.name == s.name && f.value == s.value && r.chance(70)) return h2::hpack_integer(out, 0x80, 7, s.index);
    }
    for (size_t i = 0; i < table_.size(); ++i) {
      if (table_[i] == f && (f.value.size() > 100 || r.chance(60))) {
        return h2::hpack_integer(out, 0x80, 7, 62 + i);
      }
    }
    // A literal: with incremental indexing, without indexing or never indexed.
    const unsigned how = f.value.size() > 100 ? 0 : static_cast<unsigned>(r.below(3));
    const uint8_t high = how == 0 ? 0x40 : how == 1 ? 0x00 : 0x10;
    const int prefix = how == 0 ? 6 : 4;
    std::optional<size_t> name_index;
    if (r.chance(50)) {
      for (const auto& s : statics()) {
        if (f.name == s.name) name_index = s.index;
      }
      for (size_t i = 0; i < table_.size() && !name_index; ++i) {
        if (table_[i].name == f.name) name_index = 62 + i;
      }
    }
    if (name_index) {
      h2::hpack_integer(out, high, prefix, *name_index);
    } else {
      h2::hpack_integer(out, high, prefix, 0);
      h2::hpack_string(out, f.name);
    }
    h2::hpack_string(out, f.value);
    if (how == 0) insert(f);
  }

  size_t limit_;  // what the server's decoder allows
  size_t max_;    // the table size now
  std::vector<h2::Field> table_;  // newest first
};

inline constexpr std::string_view kAddWorkspace = "/qel_dashboard.Dashboard/AddWorkspace";

inline std::string add_workspace(const std::string& name) {
  qel_dashboard::AddWorkspaceObj add;
  add.set_name(name);
  return qel_dashboard::encode(add);
}

inline std::string prefix(uint8_t flag, uint32_t length) { return h2::grpc_message("", flag, length); }

// One message of a body: mostly valid, at times one the rules refuse.
inline Message message(Random& r, const std::string& name, bool first, std::string& what) {
  const size_t kind = r.below(first ? 100 : 120);
  if (kind < 62 || (!first && kind >= 100 && kind < 110)) {
    if (!first && r.chance(25)) {
      what += " bulk";
      return {h2::grpc_message(add_workspace(name + std::string(r.between(2000, 9000), 'b')))};
    }
    what += " valid";
    return {h2::grpc_message(add_workspace(name))};
  }
  if (!first && kind >= 110) {
    what += " empty";
    return {prefix(0, 0)};
  }
  if (kind < 72) {
    // Bytes that are no AddWorkspaceObj: a wire type that does not exist, a field longer than the
    // message, a varint that never ends.
    static const std::vector<std::string> bad = {std::string("\x0f", 1), std::string("\x0a\x05" "ab", 4),
                                                 std::string("\x08\xff\xff", 3), std::string("\x0b", 1)};
    what += " undecodable";
    return {h2::grpc_message(r.pick(bad)), false};
  }
  if (kind < 80) {
    what += " flag1";
    return {h2::grpc_message(add_workspace(name), 1)};
  }
  if (kind < 88) {
    const auto flag = static_cast<uint8_t>(r.between(2, 255));
    what += " flag" + std::to_string(flag);
    return {h2::grpc_message(add_workspace(name), flag)};
  }
  if (kind < 94) {
    const uint32_t length = r.chance(50) ? static_cast<uint32_t>(kRequestLimit + 1) : 0xffffffffu;
    what += " length" + std::to_string(length);
    return {prefix(0, length) + add_workspace(name)};
  }
  // The largest length taken, its bytes never all sent: a body cut inside it.
  what += " at-limit";
  return {prefix(0, static_cast<uint32_t>(kRequestLimit)) + add_workspace(name)};
}

struct Sequence {
  std::vector<StreamPlan> streams;
  Close close = Close::keep;
  size_t table_limit = 4096;  // the header table the server's decoder keeps
};

// The DATA frames of a body: pieces of any size, at times padded, at times an empty frame between.
inline void data_frames(StreamPlan& s, Random& r) {
  std::string_view rest = s.body;
  while (!rest.empty()) {
    if (r.chance(8)) s.data.push_back({"", std::nullopt});
    const size_t most = std::min<size_t>(rest.size(), 16384 - 256);
    const size_t n = r.chance(40) ? r.between(1, std::min<size_t>(most, 16)) : r.between(1, most);
    StreamPlan::Data d{std::string(rest.substr(0, n)), std::nullopt};
    if (r.chance(20)) d.pad = static_cast<uint8_t>(r.below(256));
    s.data.push_back(std::move(d));
    rest.remove_prefix(n);
  }
  if (s.ending == Ending::last_data && !s.data.empty()) {
    s.data.back().end_stream = true;
  } else if (s.ending == Ending::last_data || s.ending == Ending::empty_data) {
    s.data.push_back({"", r.chance(20) ? std::optional<uint8_t>(static_cast<uint8_t>(r.below(256))) : std::nullopt, true});
  }
}

inline size_t data_length(const StreamPlan& s) {
  size_t n = 0;
  for (const auto& d : s.data) n += d.bytes.size() + (d.pad ? 1 + *d.pad : 0);
  return n;
}

// A valid AddWorkspace message of `n` bytes, its prefix among them: empty, or its name of the
// length that makes it `n` bytes (no message takes 6 or 135).
inline std::string message_of_size(size_t n) {
  const size_t payload = n - 5;
  std::string bytes;
  for (size_t varint = 1; varint <= 3 && payload > 0; ++varint) {
    if (payload < 1 + varint) break;
    const size_t name = payload - 1 - varint;
    if ((name < 128 ? 1 : name < 16384 ? 2 : 3) != varint) continue;
    bytes += '\x0a';  // field 1, length-delimited
    for (size_t v = name; v >= 128; v >>= 7) bytes += static_cast<char>(0x80 | (v & 0x7f));
    bytes += static_cast<char>(name >> (7 * (varint - 1)));
    bytes.append(name, 'b');
    break;
  }
  return h2::grpc_message(bytes);
}

// Valid messages of `bytes` bytes in all (at least 5, and not 6 or 135) after the body's first.
inline void valid_messages(StreamPlan& s, size_t bytes) {
  while (bytes > 0) {
    size_t n = std::min<size_t>(bytes, 16000);
    size_t rest = bytes - n;
    if (rest > 0 && (rest < 5 || rest == 6 || rest == 135)) n -= 10, rest += 10;
    s.body += message_of_size(n);
    s.decodes.push_back(true);
    bytes = rest;
  }
}

// What a sequence draws beside its random streams, from a generator of its own (so that a seed's
// random streams stay as they were before these were drawn): forged call names, header lists
// filled to between 4,096 bytes and a byte past the limit, resets right behind trailers, and
// streams with large bodies (DATA far past 60,000 bytes a connection; bodies at the held tail's
// bound and past it).
inline void draw_more(Sequence& q, uint64_t seed, const std::string& names, const std::string& token,
                      std::optional<uint32_t> list_limit) {
  Random x(seed * 0x2545f4914f6cdd1dull + 0x51);
  const auto named = [](std::vector<h2::Field>& fields, std::string_view name) {
    return std::find_if(fields.begin(), fields.end(), [&](const h2::Field& f) { return f.name == name; });
  };
  for (StreamPlan& s : q.streams) {
    if (s.target == Target::add && x.chance(12)) {
      // A call name of the front's form, guessed: the front drops it, and the call is the
      // stream's own.
      const std::string forged = std::to_string(x.between(1, 400)) + "." + std::to_string(2 * x.below(12) + 1);
      const bool trailer_token = named(s.trailer_fields, "authorization") != s.trailer_fields.end();
      if (const auto header = named(s.fields, "authorization");
          header != s.fields.end() && !trailer_token && x.chance(50)) {
        header->value = "not-a-token";
        s.authorized = false;
        s.what += " bad-token";
      }
      s.fields.push_back({"qel-front-call", forged});
      s.what += " forged-call:" + forged;
      if (s.ending == Ending::trailers && x.chance(40)) s.trailer_fields.push_back({"qel-front-call", forged});
    }
    if (s.ending == Ending::trailers && x.chance(25)) {
      s.reset_after_trailers = true;
      s.what += " reset-after-trailers";
    }
    if (list_limit && x.chance(15)) {
      // A list filled to a size between what every server takes and the limit, or just past it;
      // at times without the fields the front adds when they are missing.
      if (x.chance(40)) {
        for (const char* name : {"content-type", "te"}) {
          if (const auto f = named(s.fields, name); f != s.fields.end()) s.fields.erase(f);
        }
        s.what += " no-content-type";
      }
      const size_t limit = *list_limit, size = list_size(s.fields), k = x.below(10);
      const size_t want = k < 5 ? x.between(4097, limit) : k < 7 ? limit - x.below(40) : k < 9 ? limit : limit + 1;
      if (want > size + 6 + 32) {
        s.fields.push_back({"x-fill", std::string(want - size - 6 - 32, 'f')});
        s.what += " list:" + std::to_string(want);
      }
    }
  }
  if (!x.chance(35)) return;
  for (size_t j = 0, more = x.between(1, 3); j < more; ++j) {
    StreamPlan s;
    s.name = names + "-L" + std::to_string(j);
    s.fields = {{":method", "POST"}, {":scheme", "http"}, {":path", std::string(kAddWorkspace)},
                {":authority", "127.0.0.1"}, {"content-type", "application/grpc"}, {"te", "trailers"},
                {"authorization", token}};
    const size_t k = x.below(10);
    const size_t after = k < 4   ? x.between(5000, 60000)
                         : k < 6 ? kLongestTail - x.below(4)
                         : k < 8 ? kLongestTail + 1 + x.below(4)
                                 : x.between(kLongestTail + 5, 200000);
    s.body = h2::grpc_message(add_workspace(s.name));
    s.decodes = {true};
    valid_messages(s, after);
    const size_t e = x.below(100);
    s.ending = e < 70 ? Ending::last_data : e < 85 ? Ending::trailers : e < 95 ? Ending::reset : Ending::never;
    if (s.ending == Ending::trailers) s.trailer_fields = {{"x-trailer", "1"}};
    s.what = "add large body: valid +" + std::to_string(after) + " bytes, ended by " +
             (e < 70 ? "END_STREAM on the last DATA" : e < 85 ? "trailers" : e < 95 ? "RST_STREAM" : "no end");
    data_frames(s, x);
    q.streams.push_back(std::move(s));
  }
}

// A sequence's plan: its streams, what each must come to, and how the connection ends. `names`
// starts the name of every workspace its requests ask for; `token` goes on every request.
inline Sequence plan(uint64_t seed, const std::string& names, const std::string& token,
                     std::optional<uint32_t> list_limit, size_t table_limit) {
  Random r(seed);
  Sequence q;
  q.table_limit = table_limit;
  const size_t count = r.between(1, 8);
  size_t data = 0;
  for (size_t k = 0; k < count; ++k) {
    StreamPlan s;
    s.name = names + "-" + std::to_string(k);
    const size_t t = r.below(100);
    s.target = t < 84 ? Target::add : t < 90 ? Target::unknown_path : t < 95 ? Target::compressed : Target::two_paths;
    s.what = t < 84 ? "add" : t < 90 ? "unknown-path" : t < 95 ? "gzip" : "two-paths";
    static const std::vector<std::string> methods = {"POST", "POST", "POST", "GET", "PUT"};
    const std::string path = s.target == Target::unknown_path
                                 ? (r.chance(50) ? "/qel_dashboard.Dashboard/NoSuchMethod" : "/no.Such/Path")
                                 : std::string(kAddWorkspace);
    std::vector<h2::Field> pseudo = {
        {":method", r.pick(methods)}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    if (s.target == Target::two_paths) pseudo.push_back({":path", path});
    for (size_t i = pseudo.size(); i > 1; --i) std::swap(pseudo[i - 1], pseudo[r.below(i)]);
    std::vector<h2::Field> rest = {{"content-type", r.chance(80) ? "application/grpc" : "application/grpc+proto"},
                                   {"te", "trailers"},
                                   {"authorization", token}};
    if (r.chance(30)) rest.push_back({"user-agent", "front-model/" + std::to_string(r.below(3))});
    if (s.target == Target::compressed) rest.push_back({"grpc-encoding", "gzip"});
    for (size_t i = r.below(4); i > 0; --i) {
      rest.push_back({"x-small-" + std::to_string(r.below(3)), std::to_string(r.below(2))});
    }
    if (r.chance(12)) {
      // A large field put into the table, then referred to many times: a small block that decodes
      // to a large list.
      const size_t value = r.between(100, 3900);
      const size_t refs = r.chance(50) ? r.between(1, 20) : r.between(20, 16000);
      for (size_t i = 0; i <= refs; ++i) rest.push_back({"x-large", std::string(value, 'v')});
      s.what += " large-field:" + std::to_string(value) + "x" + std::to_string(refs + 1);
    }
    for (size_t i = rest.size(); i > 1; --i) std::swap(rest[i - 1], rest[r.below(i)]);
    s.fields = pseudo;
    s.fields.insert(s.fields.end(), rest.begin(), rest.end());

    // The body: messages, then at times cut or followed by part of a next prefix.
    s.what += " body:";
    const size_t messages = r.chance(8) ? 0 : r.between(1, 3);
    for (size_t m = 0; m < messages; ++m) {
      const std::string name = m == 0 ? s.name : s.name + "~" + std::to_string(m);
      Message msg = message(r, name, m == 0, s.what);
      s.decodes.push_back(msg.decodes);
      s.body += msg.bytes;
    }
    const size_t c = r.below(100);
    if (c < 15 && !s.body.empty()) {
      s.body.resize(r.below(s.body.size()));
      s.what += " cut@" + std::to_string(s.body.size());
    } else if (c < 30) {
      const size_t extra = r.between(1, 4);
      s.body += prefix(0, static_cast<uint32_t>(r.below(40))).substr(0, extra);
      s.what += " +" + std::to_string(extra) + "-prefix-bytes";
    }
    const size_t e = r.below(100);
    s.ending = e < 40   ? Ending::last_data
               : e < 55 ? Ending::empty_data
               : e < 67 ? Ending::trailers
               : e < 82 ? Ending::reset
                        : Ending::never;
    if (s.body.empty() && r.chance(50) && (s.ending == Ending::last_data || s.ending == Ending::empty_data)) {
      s.ending = Ending::on_headers;
    }
    static const char* endings[] = {"END_STREAM on the last DATA", "an empty DATA with END_STREAM", "trailers",
                                    "END_STREAM on HEADERS", "RST_STREAM", "no end"};
    s.what += std::string(", ended by ") + endings[static_cast<int>(s.ending)];
    if (s.ending == Ending::trailers) {
      s.trailer_fields = {{"x-trailer", std::to_string(r.below(3))}};
      // (Drawn apart, so that the rest of the sequence of a seed stays as it was before trailers
      // were ever this large.)
      Random t(seed * 1000 + k);
      if (t.chance(20)) {
        // Trailers past any header list limit: a large field inserted, then referred to.
        const size_t refs = t.between(4, 2000);
        s.trailer_fields.insert(s.trailer_fields.end(), refs, {"x-large-trailer", std::string(3000, 't')});
        s.what += " large-trailers:3000x" + std::to_string(refs);
      }
      // Where the token goes: the service takes a trailer's "authorization" in place of the header's.
      const auto header = std::find_if(s.fields.begin(), s.fields.end(),
                                       [](const h2::Field& f) { return f.name == "authorization"; });
      switch (t.below(4)) {
        case 1:
          s.trailer_fields.push_back(*header);
          s.fields.erase(header);
          s.what += " token-in-trailers";
          break;
        case 2:
          s.trailer_fields.push_back(*header);
          header->value = "not-a-token";
          s.what += " token-in-trailers-over-a-bad-header";
          break;
        case 3:
          s.trailer_fields.push_back({"authorization", "not-a-token"});
          s.authorized = false;
          s.what += " bad-token-in-trailers";
          break;
        default:
          break;
      }
    }
    data_frames(s, r);
    data += data_length(s);
    if (data > kDataBudget) break;
    q.streams.push_back(std::move(s));
  }
  const size_t k = r.below(100);
  q.close = k < 40   ? Close::keep
            : k < 55 ? Close::goaway
            : k < 75 ? Close::close
            : k < 83 ? Close::even_stream
            : k < 91 ? Close::unopened_lower_stream
                     : Close::oversized_frame;
  draw_more(q, seed, names, token, list_limit);
  for (StreamPlan& s : q.streams) s.verdict = judge(s, list_limit);
  return q;
}

// The frames of a sequence's streams, in an order of their own: streams open in turn (their ids
// rising, at times past an id left unopened), their frames interleave, and each header block is
// encoded when it goes, with the header table as it stands then. Each piece is written at once;
// `pause` asks for a short wait after it.
struct Piece {
  std::string bytes;
  bool pause = false;
  // The DATA it sends that flow control counts (payload and padding), by stream.
  std::vector<std::pair<uint32_t, size_t>> flow = {};
};
struct Frames {
  std::vector<Piece> pieces;
  std::optional<uint32_t> unopened;  // an odd id below the last opened, never opened
  uint32_t next_id = 1;
  std::string log;  // what went, for a failure's message
};

class Writer {
 public:
  Writer(Sequence& q, uint64_t seed) : q_(q), r_(seed ^ 0x5eed), encoder_(q.table_limit) {}

  Frames write() {
    Frames f;
    std::vector<size_t> next(q_.streams.size(), 0);
    size_t opened = 0;
    std::string piece;
    for (;;) {
      std::vector<size_t> ready;
      for (size_t i = 0; i < opened; ++i) {
        if (next[i] < parts(q_.streams[i])) ready.push_back(i);
      }
      const bool can_open = opened < q_.streams.size();
      if (ready.empty() && !can_open) break;
      if (can_open && (ready.empty() || r_.chance(35))) {
        StreamPlan& s = q_.streams[opened++];
        if (r_.chance(12)) {
          f.unopened = f.next_id;
          f.next_id += 2;
        }
        s.id = f.next_id;
        f.next_id += 2;
        const bool ends = s.ending == Ending::on_headers;
        piece += block(s.id, s.fields, ends, f.log);
      } else {
        const size_t i = ready[r_.below(ready.size())];
        piece += part(q_.streams[i], next[i]++, f.log);
      }
      if (r_.chance(30)) {
        f.pieces.push_back({std::move(piece), r_.chance(8), std::move(flow_)});
        piece.clear();
        flow_.clear();
      }
    }
    if (!piece.empty()) f.pieces.push_back({std::move(piece), false, std::move(flow_)});
    return f;
  }

  // The frame that ends the connection for `close`, when it is one the server must end it for.
  std::string violation(const Frames& f) {
    switch (q_.close) {
      case Close::even_stream:
      case Close::unopened_lower_stream: {
        const uint32_t id = q_.close == Close::unopened_lower_stream && f.unopened ? *f.unopened : f.next_id + 1;
        std::string log;
        return block(id, {{":method", "POST"}, {":scheme", "http"}, {":path", std::string(kAddWorkspace)}}, true, log);
      }
      case Close::oversized_frame: {
        // A PING, an unknown type or a DATA frame one byte past the frame size, its head and a
        // little of its payload.
        static const uint8_t types[] = {h2::kPing, 0x20, h2::kData};
        const uint8_t type = types[r_.below(3)];
        std::string head = h2::frame(type, 0, type == h2::kPing ? 0 : 1, "");
        const uint32_t length = 16385;
        head[0] = static_cast<char>(length >> 16);
        head[1] = static_cast<char>(length >> 8);
        head[2] = static_cast<char>(length);
        return head + std::string(100, '\0');
      }
      default:
        return "";
    }
  }

 private:
  // The parts after its HEADERS: the DATA frames, then the trailers or the reset.
  static size_t parts(const StreamPlan& s) {
    return s.data.size() + (s.ending == Ending::trailers || s.ending == Ending::reset ? 1 : 0);
  }

  std::string part(const StreamPlan& s, size_t k, std::string& log) {
    if (k < s.data.size()) {
      const StreamPlan::Data& d = s.data[k];
      log += " D" + std::to_string(s.id) + ":" + std::to_string(d.bytes.size());
      if (d.pad) log += "+pad" + std::to_string(*d.pad);
      if (d.end_stream) log += "!";
      flow_.emplace_back(s.id, d.bytes.size() + (d.pad ? 1 + *d.pad : 0));
      if (!d.pad) return h2::data(s.id, d.bytes, d.end_stream);
      std::string payload(1, static_cast<char>(*d.pad));
      payload += d.bytes;
      payload.append(*d.pad, '\0');
      return h2::frame(h2::kData, (d.end_stream ? h2::kEndStream : 0) | h2::kPadded, s.id, payload);
    }
    if (s.ending == Ending::reset) {
      log += " R" + std::to_string(s.id);
      return h2::rst_stream(s.id, h2::kCancel);
    }
    std::string trailers = block(s.id, s.trailer_fields, true, log);
    if (s.reset_after_trailers) {
      log += " R" + std::to_string(s.id);
      trailers += h2::rst_stream(s.id, h2::kCancel);
    }
    return trailers;
  }

  // A header block in a HEADERS frame (padded, with priority at times) and CONTINUATION frames.
  std::string block(uint32_t id, const std::vector<h2::Field>& fields, bool end_stream, std::string& log) {
    const std::string b = encoder_.block(fields, r_);
    std::optional<uint8_t> pad;
    if (r_.chance(20)) pad = static_cast<uint8_t>(r_.below(256));
    const bool priority = r_.chance(15);
    const size_t room = 16384 - (pad ? 1 + *pad : 0) - (priority ? 5 : 0);
    size_t first = std::min(b.size(), room);
    if (r_.chance(30) && first > 1) first = r_.between(1, first - 1);
    std::string payload;
    if (pad) payload += static_cast<char>(*pad);
    if (priority) {
      const uint32_t dependency = r_.chance(50) ? 0 : id > 2 ? id - 2 : 0;
      payload += static_cast<char>(dependency >> 24);
      payload += static_cast<char>(dependency >> 16);
      payload += static_cast<char>(dependency >> 8);
      payload += static_cast<char>(dependency);
      payload += static_cast<char>(r_.below(256));
    }
    payload += b.substr(0, first);
    if (pad) payload.append(*pad, '\0');
    uint8_t flags = (end_stream ? h2::kEndStream : 0) | (pad ? h2::kPadded : 0) | (priority ? h2::kPriority : 0);
    if (first == b.size()) flags |= h2::kEndHeaders;
    std::string out = h2::frame(h2::kHeaders, flags, id, payload);
    log += " H" + std::to_string(id) + ":" + std::to_string(b.size()) + (end_stream ? "!" : "");
    for (size_t at = first; at < b.size();) {
      size_t n = std::min<size_t>(b.size() - at, 16384);
      if (r_.chance(40) && n > 1) n = r_.between(1, n - 1);
      at += n;
      out += h2::frame(h2::kContinuation, at == b.size() ? h2::kEndHeaders : 0, id, b.substr(at - n, n));
      log += " C" + std::to_string(id) + ":" + std::to_string(n);
    }
    return out;
  }

  Sequence& q_;
  Random r_;
  Encoder encoder_;
  std::vector<std::pair<uint32_t, size_t>> flow_;  // of the piece being written
};

}  // namespace qel::dashboard_server::front_model
