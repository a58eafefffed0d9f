/*
 * Builds the server's configuration, publishes it once for the whole process and composes the
 * e-mails that depend on it. At start, default_server_config supplies values,
 * register_email_templates parses the template texts, and set_server_config hands the result over;
 * from then on server_config gives readers shared access to an immutable object. The compose
 * functions build a link where one is needed, escape the values and pass them to render, which
 * looks the template up in the configuration. Their HTML can then go through send_email to
 * dispatch_email, which writes a debug line.
 */
#include "qel_dashboard_server/objects/server_config.h"

#include <openssl/rand.h>

#include <atomic>

#include <fmt/format.h>

#include "common/log.h"

namespace qel::dashboard_server::objects::server_config {
namespace {

constexpr const char* kLogTarget = "qel_dashboard_server_lib::objects::server_config";

// Written once, never freed: readers keep their shared_ptr copies.
std::atomic<const std::shared_ptr<const ServerConfig>*> g_config{nullptr};

std::vector<uint8_t> random_key() {
  std::vector<uint8_t> key(32);
  // Without the system's random source no key can be made safely. An empty key signs nothing and
  // verifies nothing (it is shorter than the 12 bytes the tokens need), so no guessable key is used.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) key.clear();
  return key;
}

// Looks up a parsed template and fills it from context. name is the lookup key, while what appears
// just in error texts, such as "password reset" for forgot_password.
Result<std::string> render(const ServerConfig& config, std::string_view name, std::string_view what,
                           const nlohmann::json& context) {
  auto it = config.template_environment.find(name);
  if (it == config.template_environment.end()) {
    return Err("Failed to get " + std::string(what) + " email template: template " + std::string(name) +
               " not found");
  }
  auto html = it->second.render(context);
  if (!html.ok()) return Err("Failed to render " + std::string(what) + " email template: " + html.error().message);
  return std::move(html).value();
}

}  // namespace

// The template texts are set but not parsed, so register_email_templates must run before the
// configuration is published, or composing an e-mail fails with "not found".
ServerConfig default_server_config() {
  ServerConfig c;
  c.signing_key = random_key();
  c.dashboard_name = "Private dashboard";
  c.invite_email_template = default_invite_template();
  c.forgot_password_template = default_forgot_password_template();
  c.activation_email_template = default_activation_template();
  c.mail_settings.server_host = "mail.example.invalid";
  c.mail_settings.sender_address = "dashboard@example.invalid";
  // The parse result is dereferenced unchecked, so the constant has to remain a parsable URL.
  c.website_url = *url::Url::parse(kWebsiteUrl);
  c.download_url = std::string(kWebsiteUrl) + "download/";
  c.token_validity_seconds = 604800;
  c.public_model_base_url = *url::Url::parse(kDefaultPublicModelBaseUrl);
  return c;
}

Status register_email_templates(ServerConfig& config) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {kInviteEmail, &config.invite_email_template},
      {kForgotPassword, &config.forgot_password_template},
      {kActivationEmail, &config.activation_email_template},
  };
  for (const auto& [name, text] : texts) {
    QEL_TRY(templates::Template parsed, templates::Template::parse(*text));
    // A repeated call replaces templates of the same name. If a later text fails to parse, those
    // already stored in this loop stay in the environment.
    config.template_environment.insert_or_assign(std::string(name), std::move(parsed));
  }
  return Ok();
}

Status set_server_config(ServerConfig config) {
  auto* fresh = new std::shared_ptr<const ServerConfig>(std::make_shared<const ServerConfig>(std::move(config)));
  const std::shared_ptr<const ServerConfig>* expected = nullptr;
  // The exchange succeeds only while the pointer is still null, so of two racing callers one wins
  // and the other frees its own copy. Its release half makes the finished configuration visible to
  // the acquire load in server_config.
  if (!g_config.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return Err("set global error");
  }
  return Ok();
}

Result<std::shared_ptr<const ServerConfig>, RpcStatus> server_config() {
  const auto* config = g_config.load(std::memory_order_acquire);
  if (!config) return Err(internal_error("server config not initialized"));
  // Returns a copy of the shared_ptr, so the caller shares ownership of the configuration.
  return *config;
}

void dispatch_email(const OutgoingEmail& email, const ServerConfig&) {
  // Leaves early so that the message is not formatted when debug logging is off.
  if (!log::enabled(log::Level::Debug, kLogTarget)) return;
  log::debug(kLogTarget,
             fmt::format("Would send email to {}, cc [{}], reply_to {}, subject {}", email.to, fmt::join(email.cc, ", "),
                         email.reply_to ? *email.reply_to : std::string("(not set)"), email.subject));
}

void send_email(const ServerConfig& config, std::string_view to, std::string_view subject, std::string html) {
  OutgoingEmail email;
  email.to = std::string(to);
  email.subject = std::string(subject);
  email.html = std::move(html);
  dispatch_email(email, config);
}

std::string invite_subject(std::string_view workspace_name, bool reminder) {
  return std::string(reminder ? "Reminder: " : "") + "Invited to " + std::string(workspace_name) + " Qel Tarvel";
}

Result<url::Url> activation_link(const ServerConfig& config, std::string_view token) {
  QEL_TRY(url::Url page, config.website_url.join("activate"));
  // A reference that starts with "?" keeps the page's path and sets its query: token "abc" gives
  // "/activate?token=abc".
  return page.join("?token=" + std::string(token));
}

Result<url::Url> reset_link(const ServerConfig& config, std::string_view code) {
  QEL_TRY(url::Url page, config.website_url.join("reset_password"));
  // The code travels in the fragment, which browsers do not send to the web server when they
  // request the page.
  return page.join("#reset_code=" + std::string(code));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again. Bytes of
  // multi-byte UTF-8 characters match no case and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> compose_activation_email(const ServerConfig& config, std::string_view token) {
  // Checked before the link is built, so a missing template is reported ahead of any URL error;
  // render would find it missing only afterwards.
  if (!config.template_environment.contains(kActivationEmail)) {
    return Err("Failed to get activation email template: template activation_email not found");
  }
  QEL_TRY(url::Url link, activation_link(config, token));
  return render(config, kActivationEmail, "activation", {{"activation_link", html_escape(link.as_str())}});
}

Result<std::string> compose_password_reset_email(const ServerConfig& config, std::string_view code) {
  if (!config.template_environment.contains(kForgotPassword)) {
    return Err("Failed to get password reset email template: template forgot_password not found");
  }
  QEL_TRY(url::Url link, reset_link(config, code));
  return render(config, kForgotPassword, "password reset", {{"reset_link", html_escape(link.as_str())}});
}

Result<std::string> compose_invite_email(const ServerConfig& config, std::string_view workspace_name,
                                         std::string_view email) {
  // No link has to be built here, so render's own lookup is the first step that can fail and no
  // separate check is needed.
  return render(config, kInviteEmail, "invite",
                {{"workspace_name", html_escape(workspace_name)},
                 {"download_link", html_escape(config.download_url)},
                 {"expiry_days", 7},
                 {"email", html_escape(email)}});
}

}  // namespace qel::dashboard_server::objects::server_config
