#include "qel_dashboard_server/routes/resource_routes.h"

#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/routes/account_routes.h"

namespace qel::dashboard_server::routes {

qel_dashboard::StandardReply ok_success() { return standard_reply("ok", "success"); }

qel_dashboard::ObjectAddedReply object_added(std::string created_id) {
  qel_dashboard::ObjectAddedReply out;
  out.set_result("ok");
  out.set_status("success");
  out.set_created_id(std::move(created_id));
  return out;
}

Result<docdb::RecordId, RpcStatus> insert_record(docdb::Database& db, const std::string& table,
                                                 const docdb::Value& content, std::string_view what) {
  const std::string name(what);
  auto created = db.create(table, content);
  if (!created.ok()) return Err(internal_error("Insert " + name + " error: " + created.error().message));
  auto record = written_record(std::move(created).value());
  if (!record) return Err(internal_error("Insert " + name + " returned no record"));
  const docdb::Value& id = record->get("id");
  if (!id.is_record_id()) return Err(internal_error("Inserted " + name + " is missing id"));
  return id.as_record_id();
}

Result<void, RpcStatus> run_statement(docdb::Database& db, std::string_view text, const docdb::Params& params,
                                      std::string_view failed) {
  auto s = statements_ok(db.query(text, params));
  if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  return {};
}

}  // namespace qel::dashboard_server::routes
