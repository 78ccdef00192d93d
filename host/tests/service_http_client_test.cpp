// The HTTP client of the host's own service requests, against the stand-in service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/service/service_test_util.h"

namespace quorvane::support {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::PlainRoute;
using quorvane::testing::ServiceStandin;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }
  void TearDown() override { standin_.stop(); }

  HttpClientOptions trusting() {
    HttpClientOptions o;
    o.total_timeout = 5s;
    o.extra_ca_file = ServiceStandin::ca_file();
    return o;
  }

  ServiceStandin standin_;
};

TEST_F(HttpClientTest, TrustsTheServiceOnlyThroughTheExtraCa) {
  HttpClient trusted(trusting());
  // Request fields: method, URL, optional per-request timeout, and whether to read the body.
  auto ok = trusted.send({"GET", standin_.api_base() + "/health", std::nullopt, true});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"status":"ok"})");

  HttpClientOptions plain = trusting();
  plain.extra_ca_file.clear();
  auto refused =
      HttpClient(plain).send({"GET", standin_.api_base() + "/health", std::nullopt, true});
  // Without the extra CA the same request fails.
  EXPECT_FALSE(refused.ok()) << "the test CA is not in the system store";
}

TEST_F(HttpClientTest, HeadAndHeadOnlyRequests) {
  HttpClient client(trusting());
  // The HEAD request goes to the host root, not the API base, and /generate_204 answers 204.
  auto head =
      client.send({"HEAD", "https://" + standin_.host() + "/generate_204", std::nullopt, true});
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 204);
  // With the body flag false, the status arrives but the body is left empty.
  auto head_only = client.send({"GET", standin_.api_base() + "/health", std::nullopt, false});
  ASSERT_TRUE(head_only.ok()) << head_only.error();
  EXPECT_EQ(head_only->status, 200);
  EXPECT_EQ(head_only->body, "");
}

TEST_F(HttpClientTest, AHeadOnlyRequestDoesNotWaitForAStalledBody) {
  // The third field delays the body by 3 s after the 200 status.
  standin_.set_health("/stall", PlainRoute{200, {}, 3s});
  HttpClient client(trusting());
  const std::string url = standin_.api_base("/stall") + "/health";
  // With a 1 s timeout and the body not read, the request still succeeds, since only the status is
  // awaited.
  auto head_only = client.send({"GET", url, 1s, false});
  ASSERT_TRUE(head_only.ok()) << head_only.error();
  EXPECT_EQ(head_only->status, 200);
  EXPECT_FALSE(client.send({"GET", url, 1s, true}).ok())
      << "a caller that reads the body waits for it";
}

TEST_F(HttpClientTest, TheTighterTimeOutEndsARequest) {
  // The route answers after 1500 ms. A 300 ms request timeout fails, a 300 ms total timeout fails
  // even with a 5 s request timeout, and only 5 s on both succeeds, so the smaller of the two
  // applies.
  standin_.set_health("/slow", PlainRoute{200, 1500ms});
  HttpClient client(trusting());
  EXPECT_FALSE(client.send({"GET", standin_.api_base("/slow") + "/health", 300ms, true}).ok());
  HttpClientOptions short_total = trusting();
  short_total.total_timeout = 300ms;
  EXPECT_FALSE(
      HttpClient(short_total).send({"GET", standin_.api_base("/slow") + "/health", 5s, true}).ok());
  EXPECT_TRUE(client.send({"GET", standin_.api_base("/slow") + "/health", 5s, true}).ok());
}

TEST_F(HttpClientTest, NoProxyIgnoresTheEnvironmentsProxy) {
  // A proxy that does not exist: following it fails, ignoring it reaches the service.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  HttpClientOptions direct = trusting();
  direct.proxy = ProxyMode::kNone;
  HttpClientOptions env = trusting();
  env.proxy = ProxyMode::kEnvironment;
  // kNone connects directly, while kEnvironment follows the proxy variables set above.
  auto via_none =
      HttpClient(direct).send({"GET", standin_.api_base() + "/health", std::nullopt, true});
  auto via_env = HttpClient(env).send({"GET", standin_.api_base() + "/health", std::nullopt, true});
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(via_none.ok()) << via_none.error();
  EXPECT_FALSE(via_env.ok());
}

TEST_F(HttpClientTest, SendAllAnswersInRequestOrder) {
  // /a answers 503 after 200 ms, and /b answers 200 at once.
  standin_.set_health("/a", PlainRoute{503, 200ms});
  standin_.set_health("/b", PlainRoute{200, {}});
  auto answers = HttpClient(trusting())
                     .send_all({{"GET", standin_.api_base("/a") + "/health", std::nullopt, true},
                                {"GET", "not a url", std::nullopt, true},
                                {"GET", standin_.api_base("/b") + "/health", std::nullopt, true}});
  // Answers are placed by request position even though /b finishes before /a.
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok());
  EXPECT_EQ(answers[0]->status, 503);
  // The invalid URL gives a failed entry without failing the other two.
  EXPECT_FALSE(answers[1].ok());
  ASSERT_TRUE(answers[2].ok());
  EXPECT_EQ(answers[2]->status, 200);
}

// Each request opens a connection of its own; a client that keeps TLS sessions resumes one there
// (its copies too), so the service is spared the full handshake. One that keeps none never does.
TEST_F(HttpClientTest, ResumesTlsSessionsOnlyWhenAskedTo) {
  const std::string url = standin_.api_base() + "/health";
  for (const bool resume : {true, false}) {
    HttpClientOptions options = trusting();
    options.resume_tls_sessions = resume;
    const HttpClient client(options);
    // The copy is checked separately, since its connections must also resume sessions.
    const HttpClient copy = client;
    standin_.clear_requests();
    ASSERT_TRUE(client.send({"GET", url, std::nullopt, true}).ok());
    ASSERT_TRUE(client.send({"GET", url, std::nullopt, true}).ok());
    ASSERT_TRUE(copy.send({"GET", url, std::nullopt, true}).ok());
    std::vector<bool> resumed;
    for (const auto& r : standin_.requests()) resumed.push_back(r.tls_resumed);
    // The first connection makes a full handshake; the next two resume only when resumption is on.
    EXPECT_EQ(resumed, (std::vector<bool>{false, resume, resume})) << "resume " << resume;
  }
}

TEST(UrlTest, ParsesAbsoluteUrlsOnly) {
  // The scheme comes back lowercased. has_password is true when a password is given.
  auto u = parse_url("HTTPS://user:pw@Example.com:8443/a/b?x=1");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_TRUE(u->has_password);
  // Without credentials, user is empty and has_password is false.
  EXPECT_FALSE(parse_url("https://example.com/").value().has_password);
  EXPECT_EQ(parse_url("https://example.com/").value().user, "");
  for (const char* bad : {"/relative", "example.com/x", "not a url", "https://", ""}) {
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  }
}

// Each row as a browser's `new URL(input)` answers it: throws, or protocol, username, password.
TEST(UrlTest, ReadsSchemeAndCredentialsAsBrowsersDo) {
  // Rows that must fail set only input and parses, so the defaults fill the rest.
  struct Case {
    std::string input;
    bool parses;
    const char* scheme = "";
    const char* user = "";
    bool has_password = false;
  };
  // Rows: surrounding spaces and controls are trimmed, and tabs and newlines inside are dropped.
  // For special schemes, missing or extra slashes and backslashes are accepted, and a backslash
  // ends the authority, so "\\@" gives no user. A second '@' is percent-encoded into the user, and
  // an empty password counts as none. A port of 99999 or a space in the host fails, while a space
  // in the path parses. For foo: backslashes are not separators, so no user is found.
  const Case cases[] = {
      {"https://dl.example/q.dmg", true, "https"},
      {"  https://dl.example/q.dmg  ", true, "https"},
      {std::string("\x01\x1f https://dl.example/q.dmg ") + '\0', true, "https"},
      {"ht\ttps://dl.exa\nmple/q\r.dmg", true, "https"},
      {"https:dl.example/q.dmg", true, "https"},
      {"https:/dl.example/q.dmg", true, "https"},
      {"https:///dl.example/q.dmg", true, "https"},
      {"HTTPS://DL.example/q.dmg", true, "https"},
      {"https:\\\\dl.example\\q.dmg", true, "https"},
      {"https://dl.example\\@evil.example/", true, "https"},
      {"https://me@dl.example/q.dmg", true, "https", "me"},
      {"https://me:pw@dl.example/", true, "https", "me", true},
      {"https://:pw@dl.example/", true, "https", "", true},
      {"https://:@dl.example/", true, "https"},
      {"https://@dl.example/", true, "https"},
      {"https://a@b@dl.example/", true, "https", "a%40b"},
      {"https://me:@dl.example/", true, "https", "me"},
      {"//dl.example/q.dmg", false},
      {"/q.dmg", false},
      {"dl.example/q.dmg", false},
      {"1https://dl.example/", false},
      {"mailto:me@dl.example", true, "mailto"},
      {"foo://me:pw@host/x", true, "foo", "me", true},
      {"foo:\\\\me@host", true, "foo"},
      {"https:", false},
      {"https://", false},
      {"https://me@", false},
      {"https://dl.example:99999/", false},
      {"https://dl.exa mple/", false},
      {"https://dl.example/a b", true, "https"},
      {"https://dl.example:443/", true, "https"},
      {"http://dl.example/q.dmg", true, "http"},
      {"file:///tmp/q.dmg", true, "file"},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto parsed = parse_url(c.input);
    // On a mismatch, prints the normalized text or the parse error.
    ASSERT_EQ(parsed.ok(), c.parses) << (parsed ? parsed->text : parsed.error());
    if (!c.parses) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->has_password, c.has_password);
  }
}

TEST(UrlTest, SendsTheFormABrowserWould) {
  for (const char* input :
       {"https:dl.example/q.dmg", " https:\\\\dl.example\\q.dmg\n", "ht\ttps://dl.example/q.dmg"}) {
    // text is the normalized form, with the missing slashes restored, backslashes turned into
    // slashes and whitespace removed.
    EXPECT_EQ(parse_url(input).value().text, "https://dl.example/q.dmg") << input;
  }
  // A space in the path is sent as %20.
  EXPECT_EQ(parse_url("https://dl.example/a b").value().text, "https://dl.example/a%20b");
}

// Values are form-encoded, so a space becomes '+' and '&' becomes %26. Pairs keep their order and
// join an existing query with '&'.
TEST(UrlTest, AppendsAFormEncodedQueryInOrder) {
  EXPECT_EQ(
      append_query("https://h/api/v1/client/app-release", {{"platform", "macos"}, {"v", "1 &2"}})
          .value(),
      "https://h/api/v1/client/app-release?platform=macos&v=1+%262");
  EXPECT_EQ(append_query("https://h/p?a=1", {{"b", "2"}}).value(), "https://h/p?a=1&b=2");
}

}  // namespace
}  // namespace quorvane::support
