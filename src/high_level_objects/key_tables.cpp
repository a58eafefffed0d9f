#include "src/high_level_objects/key_tables.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common/blake3_hash.h"
#include "common/encoding.h"
#include "common/log.h"

namespace qel::high_level_objects {

json::Value standard_reply_to_value(const qel_dashboard::StandardReply& reply) {
  json::Value v = json::Value::object();
  v["result"] = reply.result();
  v["status"] = reply.status();
  return v;
}

namespace {

LabelKey make_label_key() {
  LabelKey key{};
  size_t filled = 0;
  while (filled < key.size()) {
    ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source a label could be reversed by anyone; stop here.
      QEL_ERROR("high_level_objects::key_tables", "the system random source failed (errno {})", errno);
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace

const LabelKey& document_label_key() {
  static const LabelKey key = make_label_key();
  return key;
}

std::string document_name_hash(const LabelKey& key, std::string_view name) {
  blake3::Hasher h;
  h.update(key.data(), key.size());
  h.update(name);
  blake3::Digest d = h.finalize();
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 4));
}

std::vector<std::string> hashed_document_names(const LabelKey& key, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names)
    out.push_back(document_name_hash(key, name) + "." + name.substr(0, name.find('.')));
  return out;
}

}  // namespace qel::high_level_objects
