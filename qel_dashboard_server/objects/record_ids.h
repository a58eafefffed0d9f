// Record ids in the protocol: a reply carries the key of a record id alone, never its table; a
// request's id text becomes the key of a record id of the table its field names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/docdb/value.h"

namespace qel::dashboard_server::records {

// The key as replies carry it: the text itself, unchanged.
std::string record_key_text(const docdb::RecordId& id);
// The key as the query language writes it: a text of ASCII letters, digits and "_" holding at least
// one letter stays as it is; any other text goes between backticks, with "`", "\" and control
// characters escaped.
std::string record_key_notation(std::string_view key);
// The key of a user's id as a request may write it: the key itself, or the form GetUserInfo answers,
// "user:" and the key in the query notation (record_key_notation), which is read back. The keys the
// database makes never start with "user:".
std::string user_key_of(std::string_view id);
// record_key_text of each id, in order.
std::vector<std::string> record_id_keys(const std::vector<docdb::RecordId>& ids);

// Each text, unparsed, as the key of a record id of the table.
std::vector<docdb::RecordId> record_ids_of(std::string_view table, const std::vector<std::string>& keys);
inline std::vector<docdb::RecordId> user_record_ids(const std::vector<std::string>& k) { return record_ids_of("user", k); }
inline std::vector<docdb::RecordId> model_record_ids(const std::vector<std::string>& k) { return record_ids_of("model", k); }
inline std::vector<docdb::RecordId> agent_record_ids(const std::vector<std::string>& k) { return record_ids_of("agent", k); }
inline std::vector<docdb::RecordId> tool_record_ids(const std::vector<std::string>& k) { return record_ids_of("tool", k); }
inline std::vector<docdb::RecordId> extension_record_ids(const std::vector<std::string>& k) { return record_ids_of("extension", k); }
inline std::vector<docdb::RecordId> server_record_ids(const std::vector<std::string>& k) { return record_ids_of("server", k); }

}  // namespace qel::dashboard_server::records
