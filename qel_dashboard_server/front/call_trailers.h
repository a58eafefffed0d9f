// The trailer blocks of Dashboard requests, from the front (front/frames.h) to the router
// (routes/router.h). gRPC's core hands a service only the request's first header block, so the
// front names each Dashboard call in a header of its own ("qel-front-call", dropped when the
// client sends it) as it passes the request's headers on, and keeps the fields of the request's
// trailers here under that name once they have passed its checks, before the end of the body
// reaches the core. The router takes the entry of its call when it builds the call metadata. An
// entry the router never takes (the stream was answered without the service, or its connection
// closed) is forgotten by the front when the stream or its connection goes; a stream reset once
// its trailers came may be a call the core runs all the same, so the front keeps the entries of
// the last 8 such streams of a connection too. What is kept is bounded by the open streams'
// trailers and those 8.
//
// The front also marks, under the same name and in the same way, a request whose body ended
// whole holding exactly one message: once the router has read that message it knows there is
// nothing more to read, and runs the call without waiting for the core to say the body ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::dashboard_server::front {

using TrailerFields = std::vector<std::pair<std::string, std::string>>;

class CallTrailers {
 public:
  // The header that names a Dashboard call towards the core.
  static constexpr std::string_view kCallHeader = "qel-front-call";
  // What that header takes of a header list at most (its name, the longest name of a call and 32,
  // as SETTINGS_MAX_HEADER_LIST_SIZE counts a field): part of what the core is given above the
  // bound the front announces to clients (front/frames.h, added_to_requests).
  static constexpr uint32_t kCallNameRoom = kCallHeader.size() + 20 + 1 + 10 + 32;

  // A serial for a new connection, no two alike.
  uint64_t new_connection() { return serial_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The name of the call on `stream` of connection `connection`.
  static std::string call_name(uint64_t connection, uint32_t stream);

  void keep(std::string name, TrailerFields fields);
  void forget(const std::string& name);
  // The trailers of `name`, removed with its entry; none when the call's request had no trailers.
  std::optional<TrailerFields> take(std::string_view name);
  // The request named `name` ended whole with exactly one message.
  void mark_one_message(std::string name);
  // Whether the request named `name` was so marked; the mark is removed (its trailers stay).
  bool take_one_message(std::string_view name);
  // The names with trailers or a mark kept.
  size_t size() const;

 private:
  std::atomic<uint64_t> serial_{0};
  struct Entry {
    std::optional<TrailerFields> fields;
    bool one_message = false;
  };
  // Entries holding trailers; read without the lock: most calls have no trailers.
  std::atomic<size_t> with_fields_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// `trailers` into `metadata`: a name the trailers carry loses every earlier value to all of the
// trailers' values of it, in their order; other names stay as they were.
void apply_trailers(std::vector<std::pair<std::string, std::string>>& metadata, TrailerFields trailers);

}  // namespace qel::dashboard_server::front
