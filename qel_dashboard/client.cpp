#include "qel_dashboard/client.h"

#include "common/loopback.h"
#include "common/url.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>

#include <atomic>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/version_info.h>

#include "qel_dashboard/codec.h"
#include "common/json.h"
#include "qel_dashboard/json_forms.h"

// gRPC's core keeps the flag byte of a reply's message frame to itself and reads a frame marked
// compressed as plain when the reply names no encoding. This accessor of its call, exported by the
// library though declared in none of its installed headers, gives the flags of the message read
// last; a frame marked compressed sets the bit kCompressedFrame below.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

// gRPC's core hands a reply message over only once it is whole, so whether a large reply is still
// arriving can be seen only on the connection's socket. A socket mutator, which the core calls
// with every socket it opens for the channel, is the one way to learn those sockets. The library
// exports the mutator's functions and declares its type in its public headers, but lays out the
// type only in an internal header; this is that layout (reference count after the table).
enum grpc_fd_usage { GRPC_FD_CLIENT_CONNECTION_USAGE, GRPC_FD_SERVER_LISTENER_USAGE, GRPC_FD_SERVER_CONNECTION_USAGE };
struct grpc_mutate_socket_info;
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "the socket mutator's layout above is grpc 1.51's: check it against this version's core");

namespace qel_dashboard {
namespace {

const char* const kCodeDescriptions[] = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// Entries that the transport sets itself and a caller may not send.
bool reserved_header(std::string_view name) {
  return name == "te" || name == "content-type" || name == "grpc-message" || name == "grpc-message-type" ||
         name == "grpc-status";
}

// gRPC's core sends only printable ASCII in a header value that is not binary ("-bin"): it
// refuses a tab or a byte from 0x80 up as well as the control bytes, so such a token could never
// reach the dashboard.
bool allowed_token_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// What the transport accepts as a header: lower-case names of [0-9a-z_.-] and, for names not
// ending in "-bin", printable ASCII values.
bool sendable_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, "-bin") == 0) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

CallStatus make_status(int code, std::string message, Metadata metadata = {}) {
  return CallStatus{code, std::move(message), {}, std::move(metadata), std::nullopt};
}

// The failure below the protocol that ended a call, or none when the status came from the
// dashboard. gRPC's core marks a status it received as "Error received from peer"; any other
// failed call broke down on the way (no connection, a reset stream, our deadline). The cause is
// the core's own diagnostic text without the parts that differ from run to run (time stamp,
// source file and line).
std::optional<std::string> transport_cause(const grpc::ClientContext& context) {
  std::string text = context.debug_error_string();
  if (text.empty() || text.find("Error received from peer") != std::string::npos) return std::nullopt;
  static const std::regex volatile_parts(R"((created_time:"[^"]*"|file:"[^"]*"|file_line:[0-9]+)(, )?)");
  text = std::regex_replace(text, volatile_parts, "");
  static const std::regex loose_ends(R"(, ([}\]]))");
  text = std::regex_replace(text, loose_ends, "$1");
  static const std::regex empty_braces(R"( \{\})");
  return std::regex_replace(text, empty_braces, "");
}


// The largest reply a client accepts: its receive limit (4 MiB when unset), at most the
// protocol's message limit, beyond which the channel refuses a reply frame.
size_t effective_receive_limit(std::optional<size_t> receive_limit) {
  return std::min(receive_limit.value_or(kDefaultReceiveLimit), kCommandsMessageLimit);
}

// How long a reply message was that the client's own channel refused for its size: the length from
// the framework's "Received message larger than max (<length> vs. <limit>)" when the limit is the
// channel's own and the length is not that of the request just sent. gRPC's core reports its own
// refusals in the form of a status received from the dashboard, so the text is all there is to go
// by, and a dashboard refusing a request over its receive limit uses the same words, naming its
// limit and the request's length: that status reaches the caller unchanged. So does "Buffers full":
// the channel's memory quota cuts off a far larger reply with it, but a dashboard may send it too,
// and nothing tells the two apart.
std::optional<std::string> refused_reply_size(const grpc::Status& status, size_t request_size) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  static const std::regex text(R"(Received message larger than max \(([0-9]+) vs\. ([0-9]+)\))");
  const std::string message = status.error_message();
  std::smatch m;
  if (!std::regex_match(message, m, text) || m[2].str() != std::to_string(kCommandsMessageLimit) ||
      m[1].str() == std::to_string(request_size)) {
    return std::nullopt;
  }
  return m[1].str();
}

void append_metadata(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  for (const auto& [k, v] : in) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

}  // namespace

#ifdef __linux__
namespace {

// What arrived on one socket of a dashboard channel, read as HTTP/2 frames: the payload bytes of
// the frames that carry replies (DATA, HEADERS and CONTINUATION on a stream the client opened:
// messages, header blocks and trailers) are counted; frame heads, PING, SETTINGS, WINDOW_UPDATE,
// PRIORITY, GOAWAY, frames of unknown types and frames on streams the client never opened are
// not, so that a peer cannot keep a stalled reply going with them (an empty DATA frame now and
// then among them). The streams the client opened are read from what it sent: the highest stream
// of its HEADERS frames (the client opens its streams in order). Bytes that do not begin with the
// server's SETTINGS frame (a TLS connection, whose frames are sealed) are counted whole.
// The 9-byte head of a frame, gathered from the pieces it comes in.
struct FrameHead {
  uint8_t bytes[9] = {};
  size_t have = 0;

  // Takes from `p` what the head still lacks; true once it is whole (the next call begins another).
  bool gather(const uint8_t*& p, size_t& n) {
    if (have == sizeof bytes) have = 0;
    const size_t k = std::min(sizeof bytes - have, n);
    std::memcpy(bytes + have, p, k);
    have += k;
    p += k;
    n -= k;
    return have == sizeof bytes;
  }
  uint32_t length() const { return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2]; }
  uint8_t type() const { return bytes[3]; }
  uint32_t stream() const {
    return (uint32_t{bytes[5] & 0x7fu} << 24) | (uint32_t{bytes[6]} << 16) | (uint32_t{bytes[7]} << 8) | bytes[8];
  }
};

struct FrameScan {
  ino_t inode = 0;       // of the socket scanned
  uint64_t seen = 0;     // every byte read
  uint64_t counted = 0;  // the payload bytes of reply frames
  bool opaque = false;
  bool started = false;
  FrameHead head;
  uint64_t left = 0;  // of the current frame's payload
  bool reply_frame = false;

  // What the client sent: its preface, then its frames.
  size_t sent_preface_left = 24;
  bool sent_opaque = false;
  FrameHead sent_head;
  uint64_t sent_left = 0;
  uint32_t highest_opened = 0;

  bool opened(uint32_t stream) const {
    return sent_opaque || (stream % 2 == 1 && stream <= highest_opened);
  }

  // The gRPC message frames inside the DATA of the client's streams, read for their flag byte,
  // which gRPC's core keeps to itself (it passes a flag other than 0 and 1 on as a plain or empty
  // message): each message's 5-byte prefix, then its bytes.
  struct Messages {
    uint8_t prefix[5] = {};
    size_t have = 0;     // of the prefix
    uint64_t left = 0;   // of the message after its prefix
  };
  std::unordered_map<uint32_t, Messages> messages;  // by stream, while its DATA comes
  uint32_t data_stream = 0;     // of the DATA frame being read (0: none)
  bool data_end = false;        // that frame ends its stream
  size_t pad_length_left = 0;   // the pad length byte still to come (a padded frame)
  uint64_t padding = 0;         // the frame's padding, at its end
  uint64_t bad_flags = 0;       // message frames seen with a flag other than 0 and 1
  uint8_t last_bad_flag = 0;

  // `k` bytes of a DATA frame's content (padding not included) on `stream`.
  void read_messages(const uint8_t* p, size_t k) {
    Messages& m = messages[data_stream];
    while (k > 0) {
      if (m.left > 0) {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(m.left, k));
        m.left -= skip;
        p += skip;
        k -= skip;
        continue;
      }
      const size_t take = std::min(sizeof m.prefix - m.have, k);
      std::memcpy(m.prefix + m.have, p, take);
      m.have += take;
      p += take;
      k -= take;
      if (m.have < sizeof m.prefix) return;
      m.have = 0;
      if (m.prefix[0] > 1) {
        ++bad_flags;
        last_bad_flag = m.prefix[0];
      }
      m.left = (uint64_t{m.prefix[1]} << 24) | (uint64_t{m.prefix[2]} << 16) | (uint64_t{m.prefix[3]} << 8) | m.prefix[4];
    }
  }

  void feed(const uint8_t* p, size_t n) {
    seen += n;
    while (n > 0) {
      if (opaque) {
        counted += n;
        return;
      }
      if (left > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, n));
        if (reply_frame) counted += k;
        if (data_stream != 0) {
          size_t at = 0;
          if (pad_length_left > 0 && k > 0) {
            padding = p[0];
            pad_length_left = 0;
            at = 1;
          }
          // The content ends where the padding begins: `left` counts both.
          const uint64_t content_left = left - at > padding ? left - at - padding : 0;
          const size_t content = static_cast<size_t>(std::min<uint64_t>(content_left, k - at));
          if (content > 0) read_messages(p + at, content);
        }
        left -= k;
        p += k;
        n -= k;
        if (left == 0 && data_stream != 0) {
          if (data_end) messages.erase(data_stream);
          data_stream = 0;
        }
        continue;
      }
      if (!head.gather(p, n)) return;
      const uint8_t type = head.type();
      const uint32_t stream = head.stream();
      data_stream = 0;
      if (started && type == 0 && stream != 0 && opened(stream)) {
        const uint8_t frame_flags = head.bytes[4];
        data_end = (frame_flags & 0x1) != 0;
        pad_length_left = (frame_flags & 0x8) ? 1 : 0;
        padding = 0;
        if (head.length() > 0) {
          data_stream = stream;
        } else if (data_end) {
          messages.erase(stream);
        }
      } else if (started && (type == 1 || type == 3) && stream != 0) {
        // The stream's trailers (HEADERS with END_STREAM) or a reset end its messages.
        if (type == 3 || (head.bytes[4] & 0x1)) messages.erase(stream);
      }
      if (!started) {
        started = true;
        if (type != 4 || stream != 0) {
          opaque = true;
          counted += sizeof head.bytes;
          continue;
        }
      }
      reply_frame = (type == 0 || type == 1 || type == 9) && stream != 0 && opened(stream);
      left = head.length();
    }
  }

  void feed_sent(const uint8_t* p, size_t n) {
    while (n > 0 && !sent_opaque) {
      if (sent_preface_left > 0) {
        static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        const size_t k = std::min(sent_preface_left, n);
        if (std::memcmp(p, kPreface.data() + kPreface.size() - sent_preface_left, k) != 0) sent_opaque = true;
        sent_preface_left -= k;
        p += k;
        n -= k;
        continue;
      }
      if (sent_left > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(sent_left, n));
        sent_left -= k;
        p += k;
        n -= k;
        continue;
      }
      if (!sent_head.gather(p, n)) return;
      sent_left = sent_head.length();
      if (sent_head.type() == 1) highest_opened = std::max(highest_opened, sent_head.stream());
    }
  }
};

// The scans of every socket of every dashboard channel, by descriptor. Guarded by a mutex that a
// read takes only while some socket is scanned.
struct FrameScans {
  std::mutex mu;
  std::unordered_map<int, FrameScan> by_fd;
  std::atomic<size_t> size{0};
};
FrameScans& frame_scans() {
  static FrameScans* scans = new FrameScans();  // never destroyed: reads may run until the process ends
  return *scans;
}

}  // namespace

namespace {
template <class Feed>
void scan(int fd, const msghdr* message, ssize_t done, Feed feed) {
  FrameScans& scans = frame_scans();
  if (done <= 0 || scans.size.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(scans.mu);
  auto it = scans.by_fd.find(fd);
  if (it == scans.by_fd.end()) return;
  size_t left = static_cast<size_t>(done);
  for (size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
    const size_t k = std::min(left, message->msg_iov[i].iov_len);
    feed(it->second, static_cast<const uint8_t*>(message->msg_iov[i].iov_base), k);
    left -= k;
  }
}
}  // namespace

// What the core read from and wrote to a socket (socket_hooks.cpp passes every read and write on):
// a dashboard channel's socket's bytes go to its scan.
void scan_received(int fd, const msghdr* message, int flags, ssize_t got) {
  if (flags & MSG_PEEK) return;
  scan(fd, message, got, [](FrameScan& s, const uint8_t* p, size_t n) { s.feed(p, n); });
}

void scan_sent(int fd, const msghdr* message, ssize_t sent) {
  scan(fd, message, sent, [](FrameScan& s, const uint8_t* p, size_t n) { s.feed_sent(p, n); });
}

// The sockets that gRPC's core opened for one channel, and the reply frames received on them.
struct DashboardClient::Sockets {
  // Bytes of reply frames received so far on the channel's sockets that are still open, or none
  // when no socket is known (the core opened none yet, or the system tells no counts). Where the
  // reads were not seen (a program whose link did not let the core's reads reach the scan), the
  // socket's own count of received bytes stands in.
  std::optional<uint64_t> received() {
    std::lock_guard lock(mu);
    std::optional<uint64_t> total;
    FrameScans& scans = frame_scans();
    std::erase_if(open, [&](const Open& o) {
      struct stat st {};
      if (::fstat(o.fd, &st) != 0 || st.st_ino != o.inode) {
        forget(o);
        return true;  // closed, or the number reused
      }
      std::optional<FrameScan> scan;
      {
        std::lock_guard scans_lock(scans.mu);
        if (auto it = scans.by_fd.find(o.fd); it != scans.by_fd.end() && it->second.inode == o.inode) scan = it->second;
      }
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(o.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return false;
      }
      const bool scanned = scan && (scan->seen > 0 || info.tcpi_bytes_received == 0);
      total = total.value_or(0) + (scanned ? scan->counted : info.tcpi_bytes_received);
      return false;
    });
    return total;
  }
  // Message frames received so far on the channel's sockets with a flag other than 0 and 1, and
  // the last such flag.
  std::pair<uint64_t, uint8_t> bad_flags() {
    std::lock_guard lock(mu);
    std::pair<uint64_t, uint8_t> total{0, 0};
    FrameScans& scans = frame_scans();
    std::lock_guard scans_lock(scans.mu);
    for (const Open& o : open) {
      auto it = scans.by_fd.find(o.fd);
      if (it == scans.by_fd.end() || it->second.inode != o.inode) continue;
      total.first += it->second.bad_flags;
      if (it->second.bad_flags > 0) total.second = it->second.last_bad_flag;
    }
    return total;
  }
  void add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mu);
    std::erase_if(open, [&](const Open& o) { return o.fd == fd; });
    open.push_back({fd, st.st_ino});
    FrameScans& scans = frame_scans();
    std::lock_guard scans_lock(scans.mu);
    FrameScan scan;
    scan.inode = st.st_ino;
    scans.by_fd[fd] = scan;
    scans.size.store(scans.by_fd.size(), std::memory_order_relaxed);
  }
  ~Sockets() {
    std::lock_guard lock(mu);
    for (const auto& o : open) forget(o);
  }

  struct Open {
    int fd;
    ino_t inode;
  };
  std::mutex mu;
  std::vector<Open> open;

 private:
  // Its scan, unless the number now belongs to another socket.
  static void forget(const Open& o) {
    FrameScans& scans = frame_scans();
    std::lock_guard scans_lock(scans.mu);
    if (auto it = scans.by_fd.find(o.fd); it != scans.by_fd.end() && it->second.inode == o.inode) scans.by_fd.erase(it);
    scans.size.store(scans.by_fd.size(), std::memory_order_relaxed);
  }
};
#else
// Elsewhere the system tells no byte counts of a socket: only whole messages count as progress.
struct DashboardClient::Sockets {
  std::optional<uint64_t> received() { return std::nullopt; }
  std::pair<uint64_t, uint8_t> bad_flags() { return {0, 0}; }
  void add(int) {}
};
#endif

// The memory a channel may hold, as its quota: room for a reply of the protocol's largest size for
// each call under way, and for what the connection reads ahead, not for a reply of any size. The
// core charges to the quota the reply frames it holds until the message is whole, and also the
// read buffers it allocates ahead of the data, sized by its estimate of the next read: up to two
// and a half times the most bytes one read burst brought (a burst of several replies at once when
// several calls were under way), an estimate that stays high long after. A quota below what is
// held makes the core cancel a call with "Buffers full", whichever call is under way when its
// reclamation runs, so the room for the read-ahead follows the most calls ever under way at once
// and does not shrink.
class DashboardClient::ChannelMemory {
 public:
  ChannelMemory() : quota_("qel_dashboard_client") { quota_.Resize(size_for(0, 1)); }
  ChannelMemory(const ChannelMemory&) = delete;
  ChannelMemory& operator=(const ChannelMemory&) = delete;

  grpc::ResourceQuota& quota() { return quota_; }

  // A call's share of the quota for as long as it runs.
  class Share {
   public:
    explicit Share(ChannelMemory& memory) : memory_(memory) { memory_.change(+1); }
    ~Share() { memory_.change(-1); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    ChannelMemory& memory_;
  };

 private:
  // One reply at the limit with its frame headers and the call's own state.
  static constexpr size_t kPerReply = kCommandsMessageLimit + (1u << 20);
  // With no call under way the room of one stays: the last call's frames may still be let go.
  static size_t size_for(size_t under_way, size_t most) {
    return std::max<size_t>(under_way, 1) * kPerReply + most * kPerReply * 5 / 2;
  }
  void change(int by) {
    std::lock_guard lock(mu_);
    under_way_ = static_cast<size_t>(static_cast<long>(under_way_) + by);
    most_ = std::max(most_, under_way_);
    quota_.Resize(size_for(under_way_, most_));
  }

  std::mutex mu_;
  size_t under_way_ = 0;
  size_t most_ = 1;
  grpc::ResourceQuota quota_;
};

namespace {

// The mutator that tells the channel's Sockets of every socket the core opens; it changes nothing.
struct SocketRecorder {
  grpc_socket_mutator base;  // first, so the core's pointer is this object's
  std::shared_ptr<DashboardClient::Sockets> sockets;

  static const grpc_socket_mutator_vtable kTable;
  static grpc_socket_mutator* make(std::shared_ptr<DashboardClient::Sockets> sockets) {
    auto* recorder = new SocketRecorder{{}, std::move(sockets)};
    grpc_socket_mutator_init(&recorder->base, &kTable);
    return &recorder->base;
  }
};
const grpc_socket_mutator_vtable SocketRecorder::kTable = {
    [](int fd, grpc_socket_mutator* m) {
      reinterpret_cast<SocketRecorder*>(m)->sockets->add(fd);
      return true;
    },
    [](grpc_socket_mutator* a, grpc_socket_mutator* b) { return a < b ? -1 : (a > b ? 1 : 0); },
    [](grpc_socket_mutator* m) { delete reinterpret_cast<SocketRecorder*>(m); },
    nullptr,
};

grpc::ChannelArguments channel_arguments(const ChannelSettings& settings, bool loopback,
                                         const std::shared_ptr<DashboardClient::Sockets>& sockets,
                                         DashboardClient::ChannelMemory& memory) {
  grpc::ChannelArguments args;
  // Size limits are checked by the call itself, with the protocol's texts. A reply over the
  // protocol's message limit is refused by the channel as its frame arrives, so that it is never
  // held in memory whole.
  args.SetMaxReceiveMessageSize(static_cast<int>(kCommandsMessageLimit));
  args.SetMaxSendMessageSize(-1);
  // The framework checks that size only once the whole message is in; its memory quota cuts off
  // a far larger reply while it arrives ("Buffers full"), so a hostile dashboard cannot make the
  // client hold it. The quota is sized by the calls under way (ChannelMemory).
  args.SetResourceQuota(memory.quota());
  // A proxy from the environment (grpc_proxy, https_proxy, http_proxy) is for other hosts.
  if (loopback) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Neither side compresses: only identity is offered.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (settings.connect_timeout) {
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(settings.connect_timeout->count()));
  }
  args.SetSocketMutator(SocketRecorder::make(sockets));
  return args;
}

qel::Result<std::shared_ptr<grpc::Channel>> make_channel(std::string_view address, const ChannelSettings& settings,
                                                         const std::shared_ptr<DashboardClient::Sockets>& sockets,
                                                         DashboardClient::ChannelMemory& memory) {
  QEL_TRY(DashboardAddress parsed, parse_dashboard_address(address));
  auto credentials = parsed.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                : grpc::InsecureChannelCredentials();
  if (!credentials) return qel::Err("TLS set-up failed for " + std::string(address));
  return grpc::CreateCustomChannel(parsed.target(), credentials,
                                   channel_arguments(settings, qel::url::is_loopback_host(parsed.host), sockets, memory));
}

}  // namespace

std::string status_text(const CallStatus& status) {
  std::string out = "code: '";
  out += (status.code >= 0 && status.code <= 16) ? kCodeDescriptions[status.code] : "Unknown error";
  out += "'";
  if (!status.message.empty()) {
    out += ", message: " + qel::json::debug_quoted(status.message);
  }
  if (status.cause) out += ", source: " + *status.cause;
  return out;
}

qel::Status authorize_request(Metadata& metadata, std::string_view token) {
  for (unsigned char c : token) {
    if (!allowed_token_byte(c)) return qel::Err("token is not a valid header value");
  }
  std::erase_if(metadata, [](const auto& e) { return e.first == "authorization"; });
  metadata.emplace_back("authorization", std::string(token));
  return qel::Ok();
}

// Dashboard addresses are absolute http or https URLs; only scheme, host and port are used.
qel::Result<DashboardAddress> parse_dashboard_address(std::string_view text) {
  auto invalid = [&] { return qel::Err("invalid dashboard address: " + std::string(text)); };
  auto url = qel::url::Url::parse(text);
  if (!url.ok()) return invalid();
  DashboardAddress out;
  if (url->scheme() == "https") out.tls = true;
  else if (url->scheme() != "http") return invalid();
  if (!url->username().empty() || !url->password().empty()) return invalid();
  std::string host = url->host().value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return invalid();
  out.host = std::move(host);
  out.port = url->port_or_known_default().value_or(out.tls ? 443 : 80);
  return out;
}

std::string DashboardAddress::target() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

DashboardClient::DashboardClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<Sockets> sockets,
                                 std::shared_ptr<ChannelMemory> memory,
                                 std::optional<std::chrono::milliseconds> call_timeout,
                                 std::optional<std::chrono::milliseconds> stall_timeout)
    : channel_(std::move(channel)),
      sockets_(std::move(sockets)),
      memory_(std::move(memory)),
      call_timeout_(call_timeout),
      stall_timeout_(stall_timeout) {}

qel::Result<DashboardClient> DashboardClient::connect(std::string_view address) {
  auto sockets = std::make_shared<Sockets>();
  auto memory = std::make_shared<ChannelMemory>();
  QEL_TRY(auto channel, make_channel(address, {}, sockets, *memory));
  // Connect now; the first failed attempt ends the wait.
  for (;;) {
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return qel::Err("failed to connect to " + std::string(address));
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  return DashboardClient(std::move(channel), std::move(sockets), std::move(memory), std::nullopt, std::nullopt);
}

qel::Result<DashboardClient> DashboardClient::lazy(std::string_view address, const ChannelSettings& settings) {
  auto sockets = std::make_shared<Sockets>();
  auto memory = std::make_shared<ChannelMemory>();
  QEL_TRY(auto channel, make_channel(address, settings, sockets, *memory));
  return DashboardClient(std::move(channel), std::move(sockets), std::move(memory), settings.call_timeout,
                         settings.stall_timeout);
}

DashboardClient DashboardClient::with_receive_limit(size_t bytes) const {
  DashboardClient copy = *this;
  copy.receive_limit_ = bytes;
  return copy;
}

DashboardClient DashboardClient::with_call_timeout(std::chrono::milliseconds timeout) const {
  DashboardClient copy = *this;
  copy.call_timeout_ = timeout;
  copy.stall_timeout_ = std::nullopt;
  return copy;
}

DashboardClient DashboardClient::with_send_limit(size_t bytes) const {
  DashboardClient copy = *this;
  copy.send_limit_ = bytes;
  return copy;
}

namespace {

// The part of `text` after the first byte that UTF-8 does not allow, described as a decoder
// reports it: "invalid utf-8 sequence of 1 bytes from index 3", or "incomplete utf-8 byte
// sequence from index 3" when the text ends inside a character. None for well-formed text.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    size_t width = 0;
    unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (b < 0x80) width = 1;
    else if (b >= 0xc2 && b <= 0xdf) width = 2;
    else if (b >= 0xe0 && b <= 0xef) width = 3, low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    else if (b >= 0xf0 && b <= 0xf4) width = 4, low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    size_t good = width == 0 ? 0 : 1;
    while (good > 0 && good < width) {
      if (i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = p[i + good];
      if (good == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) break;
      ++good;
    }
    if (good == 0 || good < width) {
      return "invalid utf-8 sequence of " + std::to_string(std::max<size_t>(good, 1)) + " bytes from index " +
             std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

// gRPC's core refuses a reply in an encoding the channel does not enable before the call sees
// the reply's headers (it keeps "grpc-encoding" to itself): it ends the call with UNIMPLEMENTED
// "Compression algorithm '<name>' is disabled." The name, when the status is that one.
std::optional<std::string> refused_encoding(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) return std::nullopt;
  static const std::regex text(R"(Compression algorithm '([^']*)' is disabled\.)");
  const std::string message = status.error_message();
  std::smatch m;
  if (!std::regex_match(message, m, text)) return std::nullopt;
  return m[1].str();
}

// The gRPC standard's status code for an HTTP status of a reply that carries no "grpc-status".
int code_of_http_status(int http_status) {
  switch (http_status) {
    case 400: return kInternal;
    case 401: return kUnauthenticated;
    case 403: return kPermissionDenied;
    case 404: return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return kUnavailable;
    default: return kUnknown;
  }
}

// Ends of a reply that gRPC's core judges itself and reports as if the dashboard had sent the
// status: a reply whose body ends without trailers ("Stream removed"), trailers or a header block
// alone without "grpc-status" ("No status received"), and an HTTP status other than 200 without
// "grpc-status" ("Received http2 header with status: 404"). Each becomes the protocol's status
// for that reply. None for any other status.
std::optional<CallStatus> judged_end_of_reply(const grpc::Status& status) {
  const std::string message = status.error_message();
  if (status.error_code() == grpc::StatusCode::UNKNOWN && (message == "Stream removed" || message == "No status received")) {
    return make_status(kUnknown,
                       "protocol error: missing grpc-status trailer, stream was terminated without a final status "
                       "(possible truncation by a proxy or load balancer)");
  }
  static const std::regex http_status(R"(Received http2 header with status: ([0-9]{3}))");
  std::smatch m;
  if (std::regex_match(message, m, http_status)) {
    return make_status(code_of_http_status(std::stoi(m[1].str())),
                       "grpc-status header missing, mapped from HTTP status code " + m[1].str());
  }
  return std::nullopt;
}

constexpr uint32_t kCompressedFrame = 0x80000000u;

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One call on a completion queue of its own, one step at a time: each step starts one operation
// and waits for its completion, or until its limit says to give up: then the call is cancelled and
// the step's completion (which the cancel brings at once) is awaited.
class Steps {
 public:
  using Clock = std::chrono::steady_clock;
  // What a limit answers each time the wait wakes: give up now, or wait on until `wake` (none: for
  // as long as the step takes).
  struct Verdict {
    bool give_up = false;
    std::optional<Clock::time_point> wake{};
  };
  enum class Outcome { kDone, kFailed, kGaveUp };

  Steps(grpc::CompletionQueue& cq, grpc::ClientContext& context) : cq_(cq), context_(context) {}

  template <class Start, class Limit>
  Outcome run(Start&& start, Limit&& limit) {
    start(static_cast<void*>(this));
    void* tag = nullptr;
    bool ok = false;
    for (;;) {
      const Verdict verdict = limit();
      if (verdict.give_up) {
        context_.TryCancel();
        (void)cq_.Next(&tag, &ok);
        return Outcome::kGaveUp;
      }
      if (!verdict.wake) return cq_.Next(&tag, &ok) && ok ? Outcome::kDone : Outcome::kFailed;
      const auto at = std::chrono::system_clock::now() + (*verdict.wake - Clock::now());
      switch (cq_.AsyncNext(&tag, &ok, at)) {
        case grpc::CompletionQueue::GOT_EVENT: return ok ? Outcome::kDone : Outcome::kFailed;
        case grpc::CompletionQueue::SHUTDOWN: return Outcome::kFailed;
        case grpc::CompletionQueue::TIMEOUT: break;
      }
    }
  }
  template <class Start>
  Outcome run(Start&& start) {
    return run(std::forward<Start>(start), [] { return Verdict{}; });
  }

 private:
  grpc::CompletionQueue& cq_;
  grpc::ClientContext& context_;
};

// The bound of a reply after its header block: given up once no byte of it has arrived for
// `stall` (a completed message counts as arrived too). Bytes are counted on the channel's sockets
// when they are known, as often as an eighth of the bound.
class StallLimit {
 public:
  using Clock = Steps::Clock;
  StallLimit(std::optional<std::chrono::milliseconds> stall, DashboardClient::Sockets& sockets)
      : stall_(stall), sockets_(sockets), last_progress_(Clock::now()) {
    // Counted only under a bound: each count reads every socket of the channel.
    if (stall_) last_received_ = sockets.received();
  }

  void progressed() { last_progress_ = Clock::now(); }
  Steps::Verdict operator()() {
    if (!stall_) return {};
    const auto now = Clock::now();
    if (auto received = sockets_.received(); received && received != last_received_) {
      last_received_ = received;
      last_progress_ = now;
    }
    const auto end = last_progress_ + *stall_;
    if (end <= now) return {.give_up = true};
    const auto check = std::chrono::duration_cast<Clock::duration>(std::max(*stall_ / 8, std::chrono::milliseconds(1)));
    return {.wake = std::min(end, now + check)};
  }

 private:
  std::optional<std::chrono::milliseconds> stall_;
  DashboardClient::Sockets& sockets_;
  Clock::time_point last_progress_;
  std::optional<uint64_t> last_received_;
};

}  // namespace

namespace {

// The calls in flight on every client of the program, and whether they were all ended.
struct CallsInFlight {
  std::mutex mu;
  std::set<grpc::ClientContext*> contexts;
  std::optional<std::string> ended;  // the cause
};
CallsInFlight& calls_in_flight() {
  static CallsInFlight* calls = new CallsInFlight();  // never destroyed: calls may run until the process ends
  return *calls;
}

// One call's place among the calls in flight, for as long as it runs. Only the calls of a client
// with a call bound (one made by `lazy`, as the commands' shared client is) take a place: a client
// made by `connect` serves the program's own work, which the end of its input does not end.
class InFlight {
 public:
  InFlight(grpc::ClientContext& context, bool endable) : context_(context), endable_(endable) {
    if (!endable_) return;
    CallsInFlight& calls = calls_in_flight();
    std::lock_guard lock(calls.mu);
    calls.contexts.insert(&context_);
  }
  ~InFlight() {
    if (!endable_) return;
    CallsInFlight& calls = calls_in_flight();
    std::lock_guard lock(calls.mu);
    calls.contexts.erase(&context_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // The status of a call that was ended with the others, once they were.
  std::optional<CallStatus> ended() const {
    if (!endable_) return std::nullopt;
    CallsInFlight& calls = calls_in_flight();
    std::lock_guard lock(calls.mu);
    if (!calls.ended) return std::nullopt;
    CallStatus status = make_status(kCancelled, "Cancelled");
    status.cause = *calls.ended;
    return status;
  }

 private:
  grpc::ClientContext& context_;
  const bool endable_;
};

}  // namespace

void end_dashboard_calls(std::string cause) {
  CallsInFlight& calls = calls_in_flight();
  std::lock_guard lock(calls.mu);
  if (!calls.ended) calls.ended = std::move(cause);
  // A context whose call has not begun yet is cancelled as soon as it begins.
  for (grpc::ClientContext* context : calls.contexts) context->TryCancel();
}

qel::Result<Metadata, CallStatus> DashboardClient::call(const MethodInfo& method, const google::protobuf::Message& request,
                                                        const Metadata& metadata,
                                                        google::protobuf::Message* reply) const {
  // What the channel's sockets brought before this call (bad_flag below).
  const uint64_t bad_flags_before = sockets_->bad_flags().first;
  std::string bytes = encode(request);
  if (send_limit_ && bytes.size() > *send_limit_) {
    return qel::Err(make_status(kOutOfRange, message_too_large("encoded", bytes.size(), *send_limit_)));
  }

  // Taken before the call starts and let go once its stream and reply buffers are gone.
  ChannelMemory::Share memory_share(*memory_);
  grpc::ClientContext context;
  for (const auto& [name, value] : metadata) {
    if (reserved_header(name)) continue;
    if (!sendable_header(name, value)) {
      return qel::Err(make_status(kInternal, "metadata entry '" + name + "' cannot be sent as a header"));
    }
    context.AddMetadata(name, value);
  }
  InFlight in_flight(context, call_timeout_.has_value());
  if (auto ended = in_flight.ended()) return qel::Err(std::move(*ended));
  // The call's own bound runs until the reply's header block; no deadline is set on the context,
  // so none travels to the dashboard ("grpc-timeout").
  std::optional<Steps::Clock::time_point> header_deadline;
  if (call_timeout_) header_deadline = Steps::Clock::now() + *call_timeout_;
  auto until_headers = [&]() -> Steps::Verdict {
    if (!header_deadline) return {};
    return {.give_up = Steps::Clock::now() >= *header_deadline, .wake = header_deadline};
  };

  // The call runs as a stream rather than as the library's unary call: that one reads one message
  // and then waits for the status, which the transport holds back while a further message is
  // unread, so a reply of two messages would hang until the deadline. Here every message is read:
  // the first is the reply, the others are checked and dropped, then the status decides.
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::CompletionQueue cq;
  grpc::GenericStub stub(channel_);
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream = stub.PrepareCall(&context, method.path, &cq);
  Steps steps(cq, context);
  using Outcome = Steps::Outcome;
  bool headers_expired = false;  // the header block did not come in time
  // Whether the channel took the request: it could not when no connection can be made.
  Outcome started = steps.run([&](void* tag) { stream->StartCall(tag); }, until_headers);
  const bool taken = started == Outcome::kDone;
  headers_expired = started == Outcome::kGaveUp;
  bool headers_read = false;
  if (taken) {
    Outcome written = steps.run([&](void* tag) { stream->WriteLast(request_buffer, grpc::WriteOptions(), tag); },
                                until_headers);
    headers_expired = written == Outcome::kGaveUp;
    if (!headers_expired) {
      Outcome headers = steps.run([&](void* tag) { stream->ReadInitialMetadata(tag); }, until_headers);
      headers_read = headers == Outcome::kDone;
      headers_expired = headers == Outcome::kGaveUp;
    }
  }
  const size_t limit = effective_receive_limit(receive_limit_);
  bool have_reply = false;
  bool stalled = false;  // the reply stopped arriving after its header block
  std::optional<CallStatus> failed;  // a reply message that ended the call
  std::unique_ptr<google::protobuf::Message> dropped;
  StallLimit stall_limit(stall_timeout(), *sockets_);
  // A message frame with a flag other than 0 and 1 is seen on the socket only (gRPC's core passes it
  // on as a plain or an empty message): one seen while this call runs ends it.
  auto bad_flag = [&]() -> std::optional<CallStatus> {
    const auto [count, flag] = sockets_->bad_flags();
    if (count == bad_flags_before) return std::nullopt;
    return make_status(kInternal, "protocol error: received message with invalid compression flag: " +
                                      std::to_string(flag) +
                                      " (valid flags are 0 and 1) while receiving response with status: 200 OK");
  };
  auto while_arriving = [&] { return stall_limit(); };
  while (headers_read) {
    grpc::ByteBuffer buffer;
    const Outcome read = steps.run([&](void* tag) { stream->Read(&buffer, tag); }, while_arriving);
    stalled = read == Outcome::kGaveUp;
    if (read != Outcome::kDone) break;
    stall_limit.progressed();
    if (auto refused = bad_flag()) {
      failed = std::move(refused);
    } else if (buffer.Length() > limit) {
      failed = make_status(kOutOfRange, message_too_large("decoded", buffer.Length(), limit));
    } else if (grpc_call_test_only_get_message_flags(context.c_call()) & kCompressedFrame) {
      // No compression is accepted, so a frame marked compressed is refused whatever the reply's
      // "grpc-encoding" (an encoding other than identity the core refused before any frame).
      failed = make_status(kInternal, "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    } else {
      if (have_reply && !dropped) dropped.reset(reply->New());
      // The reply is counted with what converting its items builds; a further message is dropped.
      auto decoded = have_reply ? decode(bytes_of(buffer), dropped.get()) : decode_reply(bytes_of(buffer), reply);
      if (!decoded.ok()) {
        failed = make_status(kInternal, decoded.error().message);
      }
    }
    if (failed) {
      context.TryCancel();
      break;
    }
    have_reply = true;
  }
  grpc::Status status;
  if (steps.run([&](void* tag) { stream->Finish(&status, tag); },
                [&] { return headers_read ? while_arriving() : until_headers(); }) == Outcome::kGaveUp) {
    (headers_read ? stalled : headers_expired) = true;
  }
  stream.reset();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }

  Metadata headers;
  append_metadata(headers, context.GetServerInitialMetadata());
  if (!failed) failed = bad_flag();  // a frame the core dropped, or read with the trailers
  if (failed) {
    failed->metadata = std::move(headers);
    return qel::Err(std::move(*failed));
  }
  // A call that did not end whole after the calls were ended was ended with them.
  if (stalled || headers_expired || !status.ok()) {
    if (auto ended = in_flight.ended()) return qel::Err(std::move(*ended));
  }
  // Our own time-outs: the header block did not come in time, or the reply stopped arriving.
  if (headers_expired) {
    CallStatus expired = make_status(kCancelled, "Timeout expired");
    expired.cause = "the call's time-out of " + std::to_string(call_timeout_->count()) + " ms expired";
    return qel::Err(std::move(expired));
  }
  if (stalled) {
    CallStatus expired = make_status(kCancelled, "Timeout expired", std::move(headers));
    expired.cause = "the reply made no progress for " + std::to_string(stall_timeout()->count()) +
                    " ms after its header block";
    return qel::Err(std::move(expired));
  }
  if (!status.ok()) {
    // The channel could not take the request (no connection could be made): nothing was sent.
    if (!taken && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      return qel::Err(make_status(kUnknown, "Service was not ready: " + status.error_message()));
    }
    if (auto encoding = refused_encoding(status)) {
      return qel::Err(make_status(kUnimplemented, "Content is compressed with `" + *encoding + "` which isn't supported",
                                  {{"grpc-accept-encoding", "identity"}}));
    }
    // The channel refused a reply frame over the protocol's limit as it arrived.
    if (auto found = refused_reply_size(status, bytes.size())) {
      return qel::Err(make_status(kOutOfRange, message_too_large("decoded", *found, limit), headers));
    }
    if (auto judged = judged_end_of_reply(status)) {
      judged->metadata = std::move(headers);
      return qel::Err(std::move(*judged));
    }
    if (auto bad = utf8_error(status.error_message())) {
      return qel::Err(make_status(kUnknown, "Error deserializing status message header: " + *bad, headers));
    }
    Metadata md = headers;
    append_metadata(md, context.GetServerTrailingMetadata());
    // A "grpc-status" that is no code of the protocol (0 to 16) counts as Unknown.
    int code = static_cast<int>(status.error_code());
    if (code < 0 || code > 16) code = kUnknown;
    return qel::Err(CallStatus{code, status.error_message(), status.error_details(), std::move(md),
                               transport_cause(context)});
  }
  if (!have_reply) return qel::Err(make_status(kInternal, "Missing response message."));
  append_metadata(headers, context.GetServerTrailingMetadata());
  return headers;
}

}  // namespace qel_dashboard
