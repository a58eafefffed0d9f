#include "src/utils/log_buffer.h"

#include <sodium.h>

#include <array>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/blake3_hash.h"
#include "common/footprint.h"
#include "common/json.h"
#include "common/utc_time.h"
#include "platform/runtime/turns.h"

namespace qel::app::log_buffer {

namespace {

struct Entry {
  std::string message;
  nlohmann::json metadata;
  utc::Timestamp time;
};

struct Buffer {
  std::shared_mutex mu;
  std::vector<Entry> entries;
  std::array<uint8_t, 32> salt{};

  Buffer() {
    if (sodium_init() < 0) std::abort();  // no secure random source: the digests could be reversed
    randombytes_buf(salt.data(), salt.size());
  }
};

Buffer& buffer() {
  static Buffer b;
  return b;
}

std::string bracket_time(const utc::Timestamp& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

void push_entry(std::string message, nlohmann::json metadata) {
  // Appends share one turn on the log (a read of it as a whole): they stand beside each other.
  footprint::touch(kLogThing, {}, footprint::Access::Read);
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  utc::Timestamp now = utc::now();
  metadata["timestamp"] = utc::format_rfc3339(now);
  Buffer& b = buffer();
  {
    std::unique_lock lock(b.mu);
    b.entries.push_back({std::move(message), std::move(metadata), now});
  }
  // The entry is in place: the calls on the log behind this one need not wait for the rest of it.
  rt::in_line(kLogThing);
}

std::string render_text() {
  footprint::touch(kLogThing, {}, footprint::Access::Read);
  Buffer& b = buffer();
  std::shared_lock lock(b.mu);
  std::string out;
  for (const Entry& e : b.entries) {
    out += "[" + bracket_time(e.time) + "] " + e.message + "\n";
    if (!e.metadata.empty()) out += "  Metadata: " + json::dump(e.metadata) + "\n";
  }
  return out;
}

void clear_entries() {
  footprint::touch(kLogThing, {}, footprint::Access::Write);
  Buffer& b = buffer();
  std::unique_lock lock(b.mu);
  b.entries.clear();
}

std::string short_digest(std::string_view text) {
  const Buffer& b = buffer();
  blake3::Hasher h;
  h.update(b.salt.data(), b.salt.size());
  h.update(text);
  blake3::Digest d = h.finalize();
  return blake3::to_hex(d).substr(0, 8);
}

}  // namespace qel::app::log_buffer
