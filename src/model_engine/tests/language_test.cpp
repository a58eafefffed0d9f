#include "src/model_engine/language.h"

#include <gtest/gtest.h>

namespace qel::commands {
namespace {

TEST(DetectTextLanguage, Table) {
  const std::vector<std::pair<std::string, Language>> cases = {
      {"", Language::English},
      {"12345", Language::English},
      {"!!! ??? ...", Language::English},
      {"\xff\xfe invalid bytes", Language::English},
      {"Buongiorno, vorrei sapere come posso cambiare la password del mio account, grazie mille.",
       Language::Italian},
      {"Goedemorgen, ik wil graag weten hoe ik het wachtwoord van mijn account kan wijzigen, alvast bedankt.",
       Language::Dutch},
      {"Good morning, I would like to know how I can change the password of my account, thanks a lot.",
       Language::English},
      // German is not one of the three: none of them leads, or whichever the detector ranks first.
      {"Guten Morgen, ich möchte gerne wissen, wie ich das Passwort meines Kontos ändern kann.",
       Language::English},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detect_text_language(text), want) << text;
}

TEST(DetectTextLanguage, TheLeaderMustLeadByTwelveHundredths) {
  // Half Italian, half Dutch (shares about 0.52 and 0.48): undetermined, so English. Two thirds
  // Italian (about 0.7 against 0.3): Italian.
  const std::string it = "Buongiorno, vorrei sapere come posso cambiare la password del mio account. ";
  const std::string nl = "Goedemorgen, ik wil graag weten hoe ik het wachtwoord van mijn account wijzig. ";
  EXPECT_EQ(detect_text_language(it + nl), Language::English);
  EXPECT_EQ(detect_text_language(it + it + nl), Language::Italian);
}

TEST(LanguageName, EnglishNames) {
  EXPECT_EQ(language_name(Language::Dutch), "Dutch");
  EXPECT_EQ(language_name(Language::English), "English");
  EXPECT_EQ(language_name(Language::Italian), "Italian");
}

}  // namespace
}  // namespace qel::commands
