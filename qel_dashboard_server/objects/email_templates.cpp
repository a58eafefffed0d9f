// The three default e-mail templates: one table-based layout with inline styles (logo card, title
// card, body card with a button, the same link as text, an expiry note and the help line).
#include <string>

#include "qel_dashboard_server/objects/server_config.h"

namespace qel::dashboard_server::objects::server_config {
namespace {

constexpr const char* kFont =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif";

struct Parts {
  std::string title;
  std::string heading;     // HTML inside the title card
  std::string paragraphs;  // HTML after "Hello,"
  std::string button_text;
  std::string button_target;
  std::string link_intro;
  std::string link_text;
  std::string expiry;   // HTML
  std::string closing;  // HTML, may be empty
  std::string footer;
};

std::string layout(const Parts& p) {
  const std::string font = std::string("font-family: ") + kFont + ";";
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  h += "  <meta charset=\"UTF-8\">\n";
  h += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  h += "  <title>" + p.title + "</title>\n</head>\n";
  h += "<body style=\"margin: 0; padding: 0; background-color: #f4f4f7; " + font + "\">\n";
  h += "  <table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
       "style=\"background-color: #f4f4f7; padding: 20px 0;\">\n    <tr>\n      <td align=\"center\">\n";
  // Logo card.
  h += "        <table role=\"presentation\" width=\"600\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
       "style=\"background-color: #ffffff; border-radius: 8px; margin-bottom: 12px;\">\n"
       "          <tr>\n            <td style=\"padding: 10px 20px;\" align=\"left\">\n"
       "              <img src=\"" +
       std::string(kLogoUrl) +
       "\" width=\"120\" alt=\"Qel Tarvel Logo\" style=\"display: block; width: 120px;\">\n"
       "            </td>\n          </tr>\n        </table>\n";
  // Title card.
  h += "        <table role=\"presentation\" width=\"600\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
       "style=\"background: linear-gradient(90deg, #00A99D, #10B981); border-radius: 8px; margin-bottom: 12px;\">\n"
       "          <tr>\n            <td style=\"padding: 20px;\" align=\"center\">\n"
       "              <h1 style=\"margin: 0; color: #ffffff; font-size: 26px; font-weight: 500; line-height: 1.3; " +
       font + "\">" + p.heading +
       "</h1>\n            </td>\n          </tr>\n        </table>\n";
  // Body card.
  const std::string text = "color: #374151; font-size: 16px; line-height: 1.5; " + font;
  h += "        <table role=\"presentation\" width=\"600\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
       "style=\"background-color: #ffffff; border-radius: 8px;\">\n"
       "          <tr>\n            <td style=\"padding: 40px 20px; " +
       text + "\">\n";
  h += "              <p style=\"margin: 0 0 16px;\">Hello,</p>\n";
  h += p.paragraphs;
  h += "              <p style=\"margin: 24px 0; text-align: center;\">\n"
       "                <a href=\"" +
       p.button_target +
       "\" style=\"background-color: #00A99D; color: #ffffff; font-weight: bold; font-size: 16px; "
       "padding: 12px 24px; border-radius: 6px; text-decoration: none; display: inline-block;\">" +
       p.button_text + "</a>\n              </p>\n";
  h += "              <p style=\"margin: 0 0 8px;\">" + p.link_intro + "</p>\n";
  h += "              <p style=\"margin: 0 0 16px; word-break: break-all;\"><a href=\"" + p.link_text +
       "\" style=\"color: #00A99D;\">" + p.link_text + "</a></p>\n";
  h += "              <p style=\"margin: 0 0 16px;\">" + p.expiry + "</p>\n";
  if (!p.closing.empty()) h += "              <p style=\"margin: 0 0 16px;\">" + p.closing + "</p>\n";
  h += "              <p style=\"margin: 24px 0 0; font-size: 14px;\">Need help or have questions? Check our "
       "<a href=\"" +
       std::string(kFaqUrl) + "\" style=\"color: #00A99D;\">FAQ</a> or email <a href=\"mailto:" +
       std::string(kSupportAddress) + "\" style=\"color: #00A99D;\">" + std::string(kSupportAddress) + "</a>.</p>\n";
  h += "              <p style=\"margin: 8px 0 0; color: #6b7280; font-size: 12px;\">Your data remains secure on "
       "your own hardware.</p>\n";
  h += "            </td>\n          </tr>\n"
       "          <tr>\n            <td align=\"center\" style=\"padding: 0 20px 20px; color: #6b7280; font-size: "
       "13px; " +
       font + "\">" + p.footer + "</td>\n          </tr>\n        </table>\n";
  h += "      </td>\n    </tr>\n  </table>\n</body>\n</html>\n";
  return h;
}

std::string paragraph(const std::string& html) { return "              <p style=\"margin: 0 0 16px;\">" + html + "</p>\n"; }

std::string step(const std::string& title, const std::string& line) {
  return "              <div style=\"background-color: #f9fafb; border-radius: 6px; padding: 16px; margin: 0 0 12px;\">"
         "<p style=\"margin: 0 0 4px; font-weight: bold;\">" +
         title + "</p><p style=\"margin: 0;\">" + line + "</p></div>\n";
}

}  // namespace

std::string default_activation_template() {
  return layout({
      .title = "Activate Your Qel Tarvel Account",
      .heading = "Activate Your Account",
      .paragraphs = paragraph("Thank you for registering with Qel Tarvel! To complete your registration and "
                              "activate your account, please click the button below:"),
      .button_text = "Activate Account",
      .button_target = "{{ activation_link }}",
      .link_intro = "If you're having trouble clicking the button, copy and paste the following link into your browser:",
      .link_text = "{{ activation_link }}",
      .expiry = "<strong>This link will expire in 24 hours.</strong>",
      .closing = "If you didn't create an account with Qel Tarvel, please ignore this email.",
      .footer = "Qel Tarvel \xE2\x80\x94 Secure AI, local execution",
  });
}

std::string default_forgot_password_template() {
  return layout({
      .title = "Password Reset Request",
      .heading = "Password Reset Request",
      .paragraphs = paragraph("We received a request to reset your password. If you made this request, please "
                              "click the button below to reset your password:"),
      .button_text = "Reset Password",
      .button_target = "{{ reset_link }}",
      .link_intro = "If you're having trouble clicking the button, copy and paste the following link into your browser:",
      .link_text = "{{ reset_link }}",
      .expiry = "<strong>This link will expire in 1 hour.</strong>",
      .closing = "If you didn't request a password reset, please ignore this email. Your account security hasn't "
                 "been compromised.",
      .footer = "Qel Tarvel \xE2\x80\x94 Secure AI, locally executed",
  });
}

std::string default_invite_template() {
  const std::string download = std::string(kWebsiteUrl) + "download/";
  return layout({
      .title = "You're invited to {{workspace_name}}",
      .heading = "You've been invited to join {{workspace_name}}<br><span style=\"display: block; margin-top: 8px; "
                 "font-size: 14px; opacity: 0.9;\">Secure AI, locally executed</span>",
      .paragraphs =
          paragraph("You've been invited to join the secured workspace {{workspace_name}} on Qel Tarvel, the private "
                    "AI environment for safe collaboration. To get started, please follow these steps:") +
          step("1. Visit download page", "Go to <a href=\"" + download + "\" style=\"color: #00A99D;\">" + download +
                                             "</a>") +
          step("2. Install the app", "Download and install the Qel Tarvel desktop application.") +
          step("3. Create your account", "Sign up using this email address: <strong>{{email}}</strong>") +
          step("4. Access your AI assistants",
               "Once signed in, you\xE2\x80\x99ll immediately see the ready-to-use assistants we\xE2\x80\x99ve "
               "prepared. Just pick one to get started, no extra setup required."),
      .button_text = "Go to Qel Tarvel",
      .button_target = download,
      .link_intro = "No button? Copy and paste this link into your browser:",
      .link_text = download,
      .expiry = "Invites are valid for {{expiry_days}} days after receiving this email.",
      .closing = "",
      .footer = "Qel Tarvel \xE2\x80\x94 Secure AI, locally executed",
  });
}

}  // namespace qel::dashboard_server::objects::server_config
