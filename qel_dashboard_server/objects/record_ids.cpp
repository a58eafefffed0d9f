#include "qel_dashboard_server/objects/record_ids.h"

namespace qel::dashboard_server::records {

std::string record_key_text(const docdb::RecordId& id) { return id.key; }

std::string record_key_notation(std::string_view key) {
  bool plain = !key.empty();
  bool letter = false;
  for (char c : key) {
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    letter = letter || is_letter;
    if (!is_letter && !(c >= '0' && c <= '9') && c != '_') plain = false;
  }
  if (plain && letter) return std::string(key);
  std::string out = "`";
  for (char c : key) {
    switch (c) {
      case '`': out += "\\`"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out + "`";
}

std::string user_key_of(std::string_view id) {
  constexpr std::string_view kUserTable = "user:";
  if (!id.starts_with(kUserTable)) return std::string(id);
  std::string_view key = id.substr(kUserTable.size());
  if (key.size() < 2 || key.front() != '`' || key.back() != '`') return std::string(key);
  key = key.substr(1, key.size() - 2);
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\' || i + 1 == key.size()) {
      out += key[i];
      continue;
    }
    switch (key[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      default: out += key[i];
    }
  }
  return out;
}

std::vector<std::string> record_id_keys(const std::vector<docdb::RecordId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(record_key_text(id));
  return out;
}

std::vector<docdb::RecordId> record_ids_of(std::string_view table, const std::vector<std::string>& keys) {
  std::vector<docdb::RecordId> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(docdb::RecordId{std::string(table), key});
  return out;
}

}  // namespace qel::dashboard_server::records
