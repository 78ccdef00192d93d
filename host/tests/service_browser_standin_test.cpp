// The browser stand-in (`xdg-open` on the PATH of tests and the demo): it loads the page it is
// given from the service stand-in over HTTPS, trusting the test CA, and records each visit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <sstream>
#include <string>
#include <vector>

#include "support/service/service_standin.h"
#include "test_files.h"

namespace quorvane::testing {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

// visits holds one parsed object for each line of browser.jsonl.
struct Outcome {
  int exit_code = -1;
  std::vector<Json> visits;
};

class BrowserStandinTest : public ::testing::Test {
 protected:
  // Each test gets its own service; if it fails to start, the test stops here.
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  // Runs the xdg-open script from QUORVANE_STANDIN_DIR with the URL as its only argument, waits up
  // to 30 seconds, then parses every visit recorded so far. QUORVANE_STANDIN_STATE points the
  // script at this test's directory, where it writes browser.jsonl.
  Outcome open(const std::string& url) {
    QProcess browser;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVANE_STANDIN_STATE", QString::fromStdString(state_.path().string()));
    browser.setProcessEnvironment(env);
    browser.start(QString(QUORVANE_STANDIN_DIR) + "/xdg-open",
                  QStringList{QString::fromStdString(url)});
    EXPECT_TRUE(browser.waitForFinished(30'000));
    Outcome run{browser.exitCode(), {}};
    std::istringstream lines(read_file(state_.path() / "browser.jsonl"));
    for (std::string line; std::getline(lines, line);) run.visits.push_back(Json::parse(line));
    return run;
  }

  std::string page(const std::string& path) const { return "https://" + service_.host() + path; }

  ServiceStandin service_;
  TempDir state_{"quorvane-browser"};
};

TEST_F(BrowserStandinTest, LoadsThePageOverHttpsAndRecordsTheVisit) {
  service_.set_file("/welcome", FileRoute{200, "<html>signed in</html>", "text/html"});
  // The query must reach the service unchanged, which the recorded request target confirms.
  const std::string url = page("/welcome?desktop_session_id=4f1c");

  const Outcome run = open(url);

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.visits.size(), 1u);
  EXPECT_EQ(run.visits[0], (Json{{"url", url}, {"status", 200}, {"error", ""}}));
  EXPECT_THAT(service_.requests(),
              Contains(Field(&RecordedRequest::target, "/welcome?desktop_session_id=4f1c")));
}

// A 404 still counts as a loaded page: exit code 0 and an empty error.
TEST_F(BrowserStandinTest, AnErrorPageIsStillAVisit) {
  service_.set_file("/missing", FileRoute{404, "not here", "text/plain"});
  const Outcome run = open(page("/missing"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.visits.size(), 1u);
  EXPECT_EQ(run.visits[0]["status"], 404);
  EXPECT_EQ(run.visits[0]["error"], "");
}

TEST_F(BrowserStandinTest, ReportsPagesItCannotLoad) {
  struct Case {
    std::string label, url;
    bool offline;
  };
  // The port is read before stopping, so the first case connects where nothing listens any more.
  const int closed_port = service_.port();
  service_.stop();
  const std::vector<Case> cases = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed_port) + "/x", false},
      {"not a web address", "ftp://127.0.0.1/x", false},
      {"offline knob", "https://127.0.0.1:1/x", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Writing browser.offline makes this case a failure even though it is never fetched; the file
    // stays for any cases that follow.
    if (cases[i].offline) write_file(state_.path() / "browser.offline", "");
    const Outcome run = open(cases[i].url);
    // Every page that cannot be loaded must give exit code 4, status 0 and a non-empty error.
    EXPECT_EQ(run.exit_code, 4);
    // browser.jsonl keeps growing across runs within the test, so after case i it holds i + 1
    // visits.
    ASSERT_EQ(run.visits.size(), i + 1);
    EXPECT_EQ(run.visits[i]["url"], cases[i].url);
    EXPECT_EQ(run.visits[i]["status"], 0);
    EXPECT_THAT(run.visits[i]["error"].get<std::string>(), Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace quorvane::testing
