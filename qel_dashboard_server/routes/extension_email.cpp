// E-mail an extension sends on behalf of the signed-in member.
#include "common/unicode.h"
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {
namespace sc = objects::server_config;

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::send_extension_email(
    Request<qel_dashboard::SendExtensionEmailObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(auto config, sc::server_config());
  const auto& m = r.message;
  sc::OutgoingEmail email;
  email.to = std::string(unicode::trim(m.to()));
  email.cc = trimmed_cc_list({m.cc().begin(), m.cc().end()});
  email.subject = std::string(unicode::trim(m.subject()));
  email.html = std::string(unicode::trim(m.html()));
  if (email.to.empty()) return Err(invalid_argument("recipient_required"));
  if (email.subject.empty()) return Err(invalid_argument("subject_required"));
  if (email.html.empty()) return Err(invalid_argument("html_required"));
  if (breaks_line(email.to)) return Err(invalid_argument("recipient_line_break"));
  for (const auto& cc : email.cc) {
    if (breaks_line(cc)) return Err(invalid_argument("cc_line_break"));
  }
  if (breaks_line(email.subject)) return Err(invalid_argument("subject_line_break"));

  if (m.cc_authenticated_user() || m.reply_to_authenticated_user() || m.from_authenticated_user()) {
    QEL_TRY(docdb::Database db, database::get_database());
    QEL_TRY(auto users, select_list<records::User>(db, "SELECT * FROM user WHERE id = $user_id",
                                                   {{"user_id", docdb::Value(*caller.id)}},
                                                   "authenticated_user_lookup_failed: ",
                                                   "authenticated_user_decode_failed: "));
    if (users.empty()) return Err(not_found("authenticated_user_not_found"));
    if (!users.front().is_activated) return Err(permission_denied("authenticated_user_not_activated"));
    const std::string own(unicode::trim(users.front().email));
    if (own.empty()) return Err(rpc_status(StatusCode::kFailedPrecondition, "authenticated_user_email_required"));
    if (m.cc_authenticated_user()) email.cc = add_unique_email(std::move(email.cc), own);
    if (m.reply_to_authenticated_user()) email.reply_to = own;
    if (m.from_authenticated_user()) email.sender = own;
  }
  sc::dispatch_email(email, *config);
  return reply(standard_reply("extension_email_sent", "ok"));
}

}  // namespace qel::dashboard_server::routes
