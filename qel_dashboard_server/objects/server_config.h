// The dashboard server's configuration: signing key of the login tokens, the dashboard's name, the
// e-mail templates and the addresses they point to, mail delivery settings and token validity. It
// is built and published once at start and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "platform/templates/template.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::objects::server_config {

// Settings a delivering dispatch would use; the present dispatch only logs.
struct MailSettings {
  std::string account_name = "user";
  std::string account_password;  // supplied by configuration, nothing built in
  std::string server_host;
  std::string sender_address;
  uint16_t server_port = 587;
};

// The default upload limit: 64 GiB, room for the largest model files people run locally.
inline constexpr uint64_t kDefaultMaxUploadBytes = uint64_t{64} << 30;

struct ServerConfig {
  std::vector<uint8_t> signing_key;  // HS256 key: raw bytes, no key id
  std::string dashboard_name;
  std::string invite_email_template;
  std::string forgot_password_template;
  std::string activation_email_template;
  MailSettings mail_settings;
  url::Url website_url;  // absolute, path "/"
  std::string download_url;
  std::map<std::string, templates::Template, std::less<>> template_environment;
  uint64_t token_validity_seconds = 604800;
  // Where the built-in public models are downloaded from: an absolute address whose path is
  // "/models/" (each model id is resolved against it).
  url::Url public_model_base_url;
  // Activated accounts whose address ends in "@" and this domain also get the "Public" workspace;
  // empty: no account does.
  std::string public_workspace_email_domain;
  // The account whose password the installation derives (the local dashboard's built-in account):
  // its password cannot be changed. Empty: no such account.
  std::string fixed_password_username;
  // The largest file one upload may declare, in bytes: a larger one is refused when the upload
  // starts, before anything is stored.
  uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
};

// The organisation's addresses the defaults and templates point to.
inline constexpr std::string_view kWebsiteUrl = "https://qeltarvel.com/";
inline constexpr std::string_view kFaqUrl = "https://qeltarvel.com/faq";
inline constexpr std::string_view kSupportAddress = "support@qeltarvel.com";
inline constexpr std::string_view kLogoUrl = "https://qeltarvel.com/logo.png";
// Until a release host serves the public models, their base address lies under a domain reserved
// never to resolve.
inline constexpr std::string_view kDefaultPublicModelBaseUrl = "https://models.qeltarvel.invalid/models/";

// Template names.
inline constexpr std::string_view kInviteEmail = "invite_email";
inline constexpr std::string_view kForgotPassword = "forgot_password";
inline constexpr std::string_view kActivationEmail = "activation_email";

// Defaults: 32 fresh random bytes as signing key, "Private dashboard", the three default
// templates, an empty template environment, kDefaultPublicModelBaseUrl and no public e-mail domain.
ServerConfig default_server_config();

// Parses the three template texts into the environment ("invite_email", "forgot_password",
// "activation_email", in this order); the engine's error for the first that does not parse.
Status register_email_templates(ServerConfig& config);

// Publishes the configuration; only the first call in a process succeeds ("set global error").
Status set_server_config(ServerConfig config);
// The published configuration, or Internal "server config not initialized".
Result<std::shared_ptr<const ServerConfig>, RpcStatus> server_config();

// One outgoing e-mail.
struct OutgoingEmail {
  std::string to;
  std::vector<std::string> cc;
  std::optional<std::string> sender{};
  std::optional<std::string> reply_to;
  std::string subject;
  std::string html;
};

// Delivers one e-mail. The present dispatch writes one debug line naming the recipients and the
// subject (never the body, which carries links and codes) and succeeds.
void dispatch_email(const OutgoingEmail& email, const ServerConfig& config);
// An e-mail to one recipient with no cc, sender or reply-to of its own.
void send_email(const ServerConfig& config, std::string_view to, std::string_view subject, std::string html);

// The three kinds of e-mail the server composes. Values placed into a template are HTML-escaped:
// they come from requests.
inline constexpr std::string_view kActivationSubject = "Activate Your Qel Tarvel Account";
inline constexpr std::string_view kPasswordResetSubject = "Password Reset Request";
// "Invited to <workspace> Qel Tarvel", with "Reminder: " in front for a repeated invitation.
std::string invite_subject(std::string_view workspace_name, bool reminder);

// website_url + "activate" + "?token=<token>".
Result<url::Url> activation_link(const ServerConfig& config, std::string_view token);
// website_url + "reset_password" + "#reset_code=<code>".
Result<url::Url> reset_link(const ServerConfig& config, std::string_view code);

// Errors: "Failed to get activation email template: ...", the URL parser's error,
// "Failed to render activation email template: ..." (and the same with "password reset").
Result<std::string> compose_activation_email(const ServerConfig& config, std::string_view token);
Result<std::string> compose_password_reset_email(const ServerConfig& config, std::string_view code);
Result<std::string> compose_invite_email(const ServerConfig& config, std::string_view workspace_name,
                                         std::string_view email);

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

// The default template texts.
std::string default_activation_template();
std::string default_forgot_password_template();
std::string default_invite_template();

}  // namespace qel::dashboard_server::objects::server_config
