// Configuration defaults, e-mail composition (links, escaping, the template errors) and the log
// line of the dispatch; and that the process-wide slots, read before the start fills them, answer
// Internal statuses instead of stopping the program.
#include <gtest/gtest.h>

#include "common/log.h"
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"

namespace qel::dashboard_server::objects::server_config {
namespace {

// Works on a copy and returns it by value, so each test can change its configuration freely. The
// check is an EXPECT because ASSERT macros return without a value and so cannot be used in a
// function that returns one.
ServerConfig registered() {
  ServerConfig c = default_server_config();
  EXPECT_TRUE(register_email_templates(c).ok());
  return c;
}

TEST(ServerConfigDefaults, FreshRandomKeysAndTheDefaultSettings) {
  ServerConfig a = default_server_config(), b = default_server_config();
  EXPECT_EQ(a.signing_key.size(), 32u);
  EXPECT_EQ(b.signing_key.size(), 32u);
  EXPECT_NE(a.signing_key, b.signing_key);
  EXPECT_EQ(a.dashboard_name, "Private dashboard");
  // Seven days: 7 * 86400 seconds.
  EXPECT_EQ(a.token_validity_seconds, 604800u);
  EXPECT_EQ(a.website_url.path(), "/");
  // The root path makes the site's text end in a slash, so the download address is plain
  // concatenation with no separator added.
  EXPECT_EQ(a.download_url, a.website_url.as_str() + "download/");
  EXPECT_EQ(a.mail_settings.server_port, 587);
  // The defaults carry template text only; composing a mail needs the separate registration step
  // that parses it.
  EXPECT_TRUE(a.template_environment.empty());
  ServerConfig r = registered();
  EXPECT_EQ(r.template_environment.size(), 3u);
}

TEST(ServerConfigDefaults, ATemplateThatDoesNotParseStopsRegistration) {
  ServerConfig c = default_server_config();
  c.forgot_password_template = "{% if %}";
  auto r = register_email_templates(c);
  ASSERT_FALSE(r.ok());
  // Registration stops at the first template that fails and does not undo earlier ones, so a
  // failed call leaves the environment partly filled.
  EXPECT_TRUE(c.template_environment.contains(kInviteEmail));
  EXPECT_FALSE(c.template_environment.contains(kActivationEmail));  // after the failing one
}

TEST(EmailComposition, LinksResolveAgainstTheWebSite) {
  ServerConfig c = registered();
  c.website_url = *url::Url::parse("https://dash.example.test/");
  EXPECT_EQ(activation_link(c, "T0k")->as_str(), "https://dash.example.test/activate?token=T0k");
  // The reset code sits in the fragment, which browsers do not send with the page request, while
  // the activation token is in the query and is sent.
  EXPECT_EQ(reset_link(c, "C0de")->as_str(), "https://dash.example.test/reset_password#reset_code=C0de");
  // With no trailing slash, "app" counts as the last path segment and is replaced on resolving.
  // Joining the strings would give "/appactivate" instead.
  c.website_url = *url::Url::parse("https://dash.example.test/app");
  EXPECT_EQ(activation_link(c, "T")->as_str(), "https://dash.example.test/activate?token=T");

  auto html = compose_activation_email(c, "T0k");
  ASSERT_TRUE(html.ok()) << html.error().message;
  // Matching the quotes as well shows that the link fills the whole attribute and that escaping
  // leaves its slashes and equals sign intact.
  EXPECT_NE(html->find("href=\"https://dash.example.test/activate?token=T0k\""), std::string::npos);
  EXPECT_NE(html->find("This link will expire in 24 hours."), std::string::npos);
  auto reset = compose_password_reset_email(c, "C0de");
  ASSERT_TRUE(reset.ok());
  EXPECT_NE(reset->find("reset_password#reset_code=C0de"), std::string::npos);
  EXPECT_NE(reset->find("This link will expire in 1 hour."), std::string::npos);
}

TEST(EmailComposition, InviteValuesAreFilledInAndHtmlEscaped) {
  ServerConfig c = registered();
  auto html = compose_invite_email(c, "R&D <script>alert(1)</script>", "eve\"@example.com");
  ASSERT_TRUE(html.ok()) << html.error().message;
  EXPECT_NE(html->find("Invites are valid for 7 days after receiving this email."), std::string::npos);
  // Only the supplied value is escaped: the apostrophe in "You're" belongs to the template and
  // stays as written.
  EXPECT_NE(html->find("<title>You're invited to R&amp;D &lt;script&gt;alert(1)&lt;/script&gt;</title>"),
            std::string::npos);
  EXPECT_EQ(html->find("<script>"), std::string::npos);
  EXPECT_NE(html->find("<strong>eve&quot;@example.com</strong>"), std::string::npos);
  EXPECT_NE(html->find(c.download_url), std::string::npos);
  EXPECT_EQ(invite_subject("Lab", false), "Invited to Lab Qel Tarvel");
  EXPECT_EQ(invite_subject("Lab", true), "Reminder: Invited to Lab Qel Tarvel");
}

TEST(EmailComposition, MissingTemplatesAndUnsuppliedVariables) {
  ServerConfig c = default_server_config();  // nothing registered
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // detail after the colon is left open.
  EXPECT_EQ(compose_activation_email(c, "t").error().message.rfind("Failed to get activation email template: ", 0), 0u);
  EXPECT_EQ(compose_password_reset_email(c, "t").error().message.rfind("Failed to get password reset email template: ", 0),
            0u);
  c.activation_email_template = "[{{ activation_link }}|{{ not_given }}]";
  ASSERT_TRUE(register_email_templates(c).ok());
  // A variable nobody supplied renders as empty text, hence nothing between the bar and the
  // closing bracket.
  EXPECT_EQ(*compose_activation_email(c, "t"), "[https://qeltarvel.com/activate?token=t|]");
  // This parses, so registration succeeds. The failure comes at rendering: a missing attribute
  // alone is tolerated, but looking up a further one on it is an error.
  c.activation_email_template = "{{ activation_link.missing.deeper }}";
  // Emptied so that the second registration starts without the templates parsed from the earlier
  // text.
  c.template_environment.clear();
  ASSERT_TRUE(register_email_templates(c).ok());
  EXPECT_EQ(compose_activation_email(c, "t").error().message.rfind("Failed to render activation email template: ", 0),
            0u);
}

TEST(EmailDispatch, LogsRecipientsAndSubjectNeverTheBody) {
  // Without ANSI codes the searched phrases cannot be broken up by colour sequences.
  ASSERT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("qel_dashboard_server_lib=debug")}).ok());
  ServerConfig c = registered();
  ::testing::internal::CaptureStdout();
  send_email(c, "ann@example.com", "Activate Your Qel Tarvel Account", "<p>secret-link-T0k</p>");
  dispatch_email({.to = "bob@example.com", .cc = {"c1@example.com", "c2@example.com"}, .reply_to = "r@example.com",
                  .subject = "Hello", .html = "<p>private body</p>"},
                 c);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Would send email to ann@example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("subject Activate Your Qel Tarvel Account"), std::string::npos) << out;
  EXPECT_NE(out.find("c1@example.com, c2@example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("r@example.com"), std::string::npos) << out;
  // Searching for just the start of the marker also catches a body that was logged cut short.
  EXPECT_EQ(out.find("secret-link"), std::string::npos) << out;
  EXPECT_EQ(out.find("private body"), std::string::npos) << out;
}

// Nothing in this test program publishes the configuration or the database.
TEST(UnsetSlots, AreInternalStatusesNotAnAbort) {
  // These slots are shared by the whole process, so a test added here that fills one would make
  // this test depend on running order.
  auto config = server_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().code, StatusCode::kInternal);
  EXPECT_EQ(config.error().message, "server config not initialized");
  auto db = database::get_database();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "database is not initialized");
  // A header is present but holds no usable token, and the answer is still Internal: the unset
  // state decides the result, not the caller's credentials.
  auto caller = check_auth::authenticate_request({{"authorization", "x"}});
  EXPECT_EQ(caller.error().code, StatusCode::kInternal);
}

}  // namespace
}  // namespace qel::dashboard_server::objects::server_config
