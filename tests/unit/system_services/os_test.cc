// The OS-facts service's two commands, the commands it leaves to the bridge's
// "not found", and the locale names it turns into language tags.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "services/os/os_service.h"
#include "test_app.h"

namespace folian {
namespace {

TEST(OsLocale, LanguageTagFromLocaleName) {
  struct Case {
    const char* locale;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"},         {"sr_RS.UTF-8@latin", "sr-RS"},
      {"fr", "fr"},             {"pt_BR", "pt-BR"},              {"C", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},        {"", std::nullopt},
      {".UTF-8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_tag_from_locale(c.locale), c.tag) << c.locale;
}

class OsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder b;
    auto service = make_os_service();
    os_ = service.get();
    b.add_service(std::move(service));
    auto built = b.build(testing::test_context(), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  PageService* os_ = nullptr;
};

TEST_F(OsServiceTest, AnswersHostnameAndLocaleAtOnce) {
  auto host = testing::start_call(*app_, *os_, "hostname", Json::object());
  ASSERT_TRUE(host.handled);
  // answered before handle returned: no task, no main-thread hop
  ASSERT_EQ(host.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto name = Json::parse(host.future.get().json_text);
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(name, Json(std::string(expected)));

  // The locale follows the environment's locale settings as they are now.
  struct Case {
    const char* lc_all;
    Json answer;
  };
  const Case cases[] = {{"pt_BR.UTF-8", "pt-BR"}, {"de_CH@euro", "de-CH"}, {"C", nullptr}, {"POSIX", nullptr}};
  std::optional<std::string> saved_language, saved_lc_all;
  if (const char* v = ::getenv("LANGUAGE")) saved_language = v;
  if (const char* v = ::getenv("LC_ALL")) saved_lc_all = v;
  ::unsetenv("LANGUAGE");
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lc_all, 1);
    auto locale = testing::start_call(*app_, *os_, "locale", Json::object());
    ASSERT_TRUE(locale.handled);
    ASSERT_EQ(locale.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(Json::parse(locale.future.get().json_text), c.answer) << c.lc_all;
  }
  if (saved_language) ::setenv("LANGUAGE", saved_language->c_str(), 1);
  if (saved_lc_all) ::setenv("LC_ALL", saved_lc_all->c_str(), 1);
  else ::unsetenv("LC_ALL");
}

// The page reads these from the injected global; the bridge answers "Command
// <name> not found" for them.
TEST_F(OsServiceTest, LeavesTheFactsCommandsUnanswered) {
  for (const char* command : {"arch", "os_type", "platform", "version", "family", "exe_extension"}) {
    auto call = testing::start_call(*app_, *os_, command, Json::object());
    EXPECT_FALSE(call.handled) << command;
  }
}

}  // namespace
}  // namespace folian
