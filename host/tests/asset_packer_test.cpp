// Runs the built asset packer on small front ends in temporary directories.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/security_policy.h"
#include "csp_hash.h"
#include "test_files.h"

namespace {

using quorvane::testing::sha256_source;

namespace fs = std::filesystem;

using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Wraps the text in single quotes and turns each ' into '\'' (close, escaped quote, reopen), so
// /bin/sh sees one word: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct PackerRun {
  // Stays -1 when popen fails or the packer ends by a signal, which never equals the 0 or 1 the
  // tests expect.
  int exit_code = -1;
  std::string output;  // standard output and error
};

// "2>&1" sends the packer's error messages into the pipe, so tests can search them in `output`.
// The pipe is read to end of file before pclose, so the packer never blocks on a full pipe.
PackerRun run_packer(const fs::path& dist, const fs::path& out) {
  const std::string command = shell_quote(QUORVANE_ASSET_PACKER) + " " + shell_quote(dist) + " " +
                              shell_quote(out) + " 2>&1";
  PackerRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The root holds the test name and process id, so runs in parallel or repeated runs never share a
// directory. Leftovers from a crashed earlier run are removed before use.
class AssetPacker : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) /
            ("asset_packer_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dist() const { return root_ / "dist"; }
  fs::path out() const { return root_ / "out"; }

  fs::path root_;
};

// Each case starts from empty dist and out directories, so files from the previous case cannot
// leak in. An empty file map leaves no dist directory at all.
TEST_F(AssetPacker, RefusesAFrontEndWithoutOneInlineScriptInItsEntryPage) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> files;  // empty: no dist directory at all
    std::string_view error;
  };
  const std::string external = R"(<script type="module" src="/a.js"></script>)";
  const Case cases[] = {
      {"missing dist", {}, "does not exist"},
      {"no index.html", {{"a.js", "export {}"}}, "has no index.html"},
      {"only external scripts",
       {{"index.html", "<html><head>" + external + "</head></html>"}},
       "exactly one inline <script> (the theme script), found 0"},
      {"inline script only inside a comment",
       {{"index.html",
         "<html><head><!-- <script>old()</script> -->" + external + "</head></html>"}},
       "found 0"},
      {"two inline scripts",
       {{"index.html", "<html><head><script>a()</script><SCRIPT>b()</SCRIPT></head></html>"}},
       "found 2"},
      {"policy already present",
       {{"index.html",
         "<html><head><meta http-equiv=\"content-security-policy\" content=\"default-src 'self'\">"
         "<script>a()</script></head></html>"}},
       "already has a Content-Security-Policy"},
      {"no head", {{"index.html", "<html><body><script>a()</script></body></html>"}}, "no <head>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fs::remove_all(dist());
    fs::remove_all(out());
    for (const auto& [path, text] : c.files) write_file(dist() / path, text);

    const PackerRun run = run_packer(dist(), out());
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("error: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    // A refused front end must produce no generated source, not only a non-zero exit.
    EXPECT_FALSE(fs::exists(out() / "assets_data.cpp"));
  }
}

// The '@' is erased before the page is written, and the expected policy element is inserted at the
// same offset. The stored page must then equal the input byte for byte apart from that element.
TEST_F(AssetPacker, PlacesThePolicyAfterTheCharsetOrHeadAndHashesTheExactScriptText) {
  struct Case {
    std::string_view name;
    std::string page;  // '@' marks where the policy meta element belongs
    std::string inline_script;
  };
  const Case cases[] = {
      {"upper-case charset meta",
       "<!doctype html><html><HEAD><META CHARSET=utf-8>@<title>t</title>"
       "<script>A</script></HEAD></html>",
       "A"},
      {"no charset: right after head",
       "<html><head lang=\"en\">@<title>x</title><script type=\"module\">"
       "let a = \"</scr\" + \"ipt>\";</script></head><body><header></header></body></html>",
       "let a = \"</scr\" + \"ipt>\";"},
      {"charset after other metas, quoted '>' and a data-src script",
       "<head><meta name=\"viewport\" content=\"a>b\">  <meta charset=\"utf-8\"/>@"
       "<SCRIPT data-src=\"/x.js\">B</SCRIPT><script src=/b.js></script></head>",
       "B"},
      {"commented-out script and charset",
       "<head><!-- <script>old()</script> <meta charset=x> --><meta charset=\"utf-8\">@"
       "<script>\n  C();\n</script></head>",
       "\n  C();\n"},
  };
  // Written once and shared by every case. style.css is not a script, so its hash must not appear
  // in the policy.
  write_file(dist() / "b.js", "console.log('b');\n");
  write_file(dist() / "a" / "z.js", "console.log('z');\n");
  write_file(dist() / "style.css", "body{}");
  // Script assets in path order after the inline script: "/a/z.js" sorts before "/b.js".
  const std::string z_hash = sha256_source(read_file(dist() / "a" / "z.js"));
  const std::string b_hash = sha256_source(read_file(dist() / "b.js"));

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t marker = c.page.find('@');
    ASSERT_NE(marker, std::string::npos);
    std::string page = c.page;
    page.erase(marker, 1);
    write_file(dist() / "index.html", page);

    const PackerRun run = run_packer(dist(), out());
    ASSERT_EQ(run.exit_code, 0) << run.output;

    // Hash order is the inline script first, then the script assets in path order: z.js, then
    // b.js.
    const std::string policy = quorvane::app::content_security_policy(
        std::vector<std::string>{sha256_source(c.inline_script), z_hash, b_hash});
    std::string expected = page;
    expected.insert(marker,
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
    EXPECT_EQ(read_file(out() / "index.stored.html"), expected);
    // The packer writes its result only to the out directory.
    EXPECT_EQ(read_file(dist() / "index.html"), page) << "the dist file stays as built";
  }
}

// Two runs of the same fixture into separate directories must give identical, non-empty files. Any
// unordered iteration or embedded run-specific data would break this.
TEST_F(AssetPacker, SameFrontEndGivesTheSameGeneratedSources) {
  const fs::path fixture = fs::path(QUORVANE_FIXTURE_DIR) / "dist";
  const PackerRun first = run_packer(fixture, root_ / "first");
  const PackerRun second = run_packer(fixture, root_ / "second");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(second.exit_code, 0) << second.output;
  for (const char* name : {"assets.gperf", "assets_data.cpp", "index.stored.html"}) {
    const std::string text = read_file(root_ / "first" / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text, read_file(root_ / "second" / name)) << name;
  }
}

}  // namespace
