/*
 * Checks the opener plugin's URL scope and its commands without starting any system handler. SetUp
 * registers an OpenedUrls object as the QDesktopServices handler for each scheme in kSchemes, so
 * every open is recorded instead of performed, and TearDown removes those handlers. call() sends
 * one command through OpenerPlugin::handle and returns its single answer. One kScopeCases table
 * drives both the plain opener_url_allowed check and the full open_url command. Link interception
 * through open_url_in_system and the folder reveal command are checked against the same recorded
 * list.
 */
#include "shell/plugins/opener_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Stands in for the system's handlers: records what would have been opened.
class OpenedUrls final : public QObject {
  Q_OBJECT

 public:
  // Every URL the handler received, in call order; tests clear it between cases.
  std::vector<QUrl> urls;

 public Q_SLOTS:
  // QDesktopServices calls this slot by the name "open" given in SetUp. That is why the class
  // needs Q_OBJECT and the moc include at the end of the file.
  void open(const QUrl& url) { urls.push_back(url); }
};

// Refused schemes get a handler too, so opening one by mistake would be seen.
const char* const kSchemes[] = {"http", "https", "mailto", "tel",     "javascript",
                                "file", "ftp",   "data",   "vbscript"};

class OpenerPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &opened_, "open");
  }
  void TearDown() override {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  }

  CommandOutcome call(std::string_view command, const Json& args) {
    std::vector<CommandOutcome> answers;
    // handle returns whether it knows the command. The callback must run exactly once before
    // handle returns, because answers is read right after.
    EXPECT_TRUE(plugin_.handle(command, args, Caller{"main", true}, [&](CommandOutcome outcome) {
      answers.push_back(std::move(outcome));
    }));
    EXPECT_EQ(answers.size(), 1u);
    // Returns a failed outcome so the test can go on without reading an empty vector.
    if (answers.empty()) return Error{"no answer"};
    return answers.front();
  }

  OpenedUrls opened_;
  OpenerPlugin plugin_;
};

struct ScopeCase {
  std::string url;
  bool allowed;
};

const std::vector<ScopeCase> kScopeCases = {
    {"https://quorvane.example/terms", true},
    {"http://127.0.0.1:5173/", true},
    {"https://pay.example/checkout?token=abc#x", true},
    {"mailto:support@quorvane.example", true},
    {"tel:+15551234567", true},
    {"javascript:alert(1)", false},
    {"file:///etc/passwd", false},
    {"ftp://files.example/x", false},
    {"http:/x", false},
    {"https:x", false},
    {"data:text/html,<script>alert(1)</script>", false},
    {"HTTP://example.com", false},
    {"Https://example.com", false},
    {"MAILTO:a@b.c", false},
    {" https://example.com", false},
    {"vbscript:msgbox", false},
    {"", false},
};

TEST(OpenerScope, PatternsAreLiteralPrefixes) {
  for (const auto& [url, allowed] : kScopeCases) {
    EXPECT_EQ(opener_url_allowed(url), allowed) << url;
  }
}

TEST_F(OpenerPluginTest, OpensExactlyTheUrlsInScope) {
  for (const auto& [url, allowed] : kScopeCases) {
    opened_.urls.clear();
    // "with" is null here, meaning no particular program is named.
    auto outcome = call("open_url", {{"url", url}, {"with", nullptr}});
    if (allowed) {
      EXPECT_TRUE(outcome.ok()) << url << ": " << outcome.error();
      ASSERT_EQ(opened_.urls.size(), 1u) << url;
      // The opened URL equals the input parsed by QUrl, so nothing is rewritten on the way.
      EXPECT_EQ(opened_.urls.front(), QUrl(QString::fromStdString(url)));
    } else {
      ASSERT_FALSE(outcome.ok()) << url;
      // The refusal text quotes the URL exactly as it was given.
      EXPECT_EQ(outcome.error(), "Not allowed to open url " + url);
      EXPECT_THAT(opened_.urls, IsEmpty()) << url;
    }
  }
}

TEST_F(OpenerPluginTest, BadArgumentsOpenNothing) {
  auto no_url = call("open_url", Json::object());
  ASSERT_FALSE(no_url.ok());
  EXPECT_THAT(no_url.error(), HasSubstr("invalid args `url` for command `open_url`"));

  // Naming a program is refused even for an allowed URL.
  auto with_program = call("open_url", {{"url", "https://example.com"}, {"with", "Safari"}});
  EXPECT_FALSE(with_program.ok());
  EXPECT_THAT(opened_.urls, IsEmpty());
  // An unknown command returns false, and a default Caller is enough for that.
  EXPECT_FALSE(plugin_.handle("open_path", Json::object(), Caller{}, [](CommandOutcome) {}));
}

TEST_F(OpenerPluginTest, LinkInterceptionUsesTheSameScope) {
  EXPECT_TRUE(open_url_in_system(QUrl("https://example.com/a?b=c")));
  EXPECT_TRUE(open_url_in_system(QUrl("mailto:a@example.com")));
  EXPECT_FALSE(open_url_in_system(QUrl("javascript:alert(1)")));
  EXPECT_FALSE(open_url_in_system(QUrl("file:///etc/passwd")));
  EXPECT_FALSE(open_url_in_system(QUrl()));
  // Only the two allowed links reached a handler, in call order; the empty QUrl was refused too.
  EXPECT_THAT(opened_.urls,
              ElementsAre(QUrl("https://example.com/a?b=c"), QUrl("mailto:a@example.com")));
}

TEST_F(OpenerPluginTest, RevealOpensTheContainingFolder) {
  // QTemporaryDir removes its folder when it goes out of scope.
  QTemporaryDir tmp;
  const fs::path dir = fs::path(tmp.path().toStdString()) / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "tervanox.log") << "x";
  std::ofstream(dir / "old.log") << "x";
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.string()));

  ASSERT_TRUE(call("reveal_item_in_dir", {{"path", (dir / "tervanox.log").string()}}).ok());
  // The folder holding the file is opened, not the file itself.
  EXPECT_THAT(opened_.urls, ElementsAre(folder));

  opened_.urls.clear();
  auto both = Json{{"paths", {(dir / "tervanox.log").string(), (dir / "old.log").string()}}};
  ASSERT_TRUE(call("reveal_item_in_dir", both).ok());
  // Two files in one folder still open that folder once.
  EXPECT_THAT(opened_.urls, ElementsAre(folder));

  opened_.urls.clear();
  // A missing file, a relative path or no path at all fails and opens nothing.
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", (dir / "missing.log").string()}}).ok());
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", "relative.log"}}).ok());
  EXPECT_FALSE(call("reveal_item_in_dir", Json::object()).ok());
  EXPECT_THAT(opened_.urls, IsEmpty());
}

}  // namespace
}  // namespace quorvane::shell

#include "opener_plugin_test.moc"
