/*
 * Tests the device-identity helpers: deriving an id from a platform UUID, reading that UUID from
 * ioreg-style output, getting the machine id by running ioreg, the hostname fallback, the log
 * path, and how write_log and front_end_log_line render front-end text. The pure helpers are
 * called directly with fixed inputs. DeviceIdentityTest puts QUORVANE_STANDIN_DIR first on PATH
 * and clears the QUORVANE_* variables, so get_machine_id runs the ioreg from that directory with
 * its default answer. Each test gets a fresh temp directory; TearDown shuts logging down before
 * removing it.
 */
#include "app/device_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QString>
#include <QSysInfo>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"
#include "scoped_env.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A lowercase hex id in 8-4-4-4-12 groups, the shape every derived id must have.
const std::regex kDeviceId("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Expected ids computed outside the program:
//   printf '%s' "<uuid>vuvodev-unit-pepperx" | sha256sum   (first 32 hex digits, 8-4-4-4-12)
struct KnownId {
  // Platform UUID text given to device_id_from_uuid; one entry is empty.
  std::string uuid;
  // The id expected for that UUID.
  std::string id;
};
// The first entry is the UUID the PATH ioreg reports by default, and
// MachineIdComesFromIoregAndIsStable relies on that. The second is the one that test switches to
// through QUORVANE_STANDIN_UUID. Every entry, the empty one included, is also matched against
// kDeviceId.
const std::vector<KnownId> kKnownIds = {
    // the ioreg stand-in's default UUID
    {"5D1C0A3E-7B42-4F19-9E6A-2C8B1D04F7A3", "e61493e7-0885-e53b-6e4a-89d403b3591c"},
    {"00000000-0000-0000-0000-000000000000", "63dcaa92-54c2-95b3-2bef-2032fbb5452a"},
    {"", "fe59a283-7158-46e0-4f7f-365edea1f582"},
};

using quorvane::testing::ScopedEnv;

// Fixture for the tests that run ioreg, read the environment or write files.
class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "quorvane-identity-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    temp_ = pattern;
    const char* path = std::getenv("PATH");
    // The directory goes first so its ioreg is found before any other; an unset PATH leaves only
    // that directory and an empty entry.
    env_.set("PATH", std::string(QUORVANE_STANDIN_DIR) + ":" + (path ? path : ""));
    // With these three unset, ioreg gives its default UUID until a test sets one.
    env_.set("QUORVANE_STANDIN_UUID", std::nullopt);
    env_.set("QUORVANE_IOREG_FAIL", std::nullopt);
    env_.set("QUORVANE_IOREG_NO_UUID", std::nullopt);
  }

  void TearDown() override {
    // Logging is stopped before the directory that a test's log file may be in is removed.
    log::shutdown();
    fs::remove_all(temp_);
  }

  ScopedEnv env_;
  fs::path temp_;
};

// device_id_from_uuid runs nothing external, so each known pair is checked directly.
TEST(DeviceIdTest, KnownUuidsGiveTheExpectedIds) {
  for (const auto& known : kKnownIds) {
    SCOPED_TRACE(known.uuid);
    const std::string id = device_id_from_uuid(known.uuid);
    EXPECT_EQ(id, known.id);
    EXPECT_TRUE(std::regex_match(id, kDeviceId)) << id;
  }
}

// The UUID is the quoted text after the last '=' on the first IOPlatformUUID line. Surrounding
// spaces, tabs and a trailing CR are dropped and the letter case is kept, so "a=b" gives "b".
TEST(ParsePlatformUuidTest, TakesTheValueAfterTheLastEqualsSign) {
  struct Case {
    std::string label, output, uuid;
  };
  const std::vector<Case> cases = {
      {"ioreg layout",
       "+-o IOPlatformExpertDevice  <class IOPlatformExpertDevice>\n    {\n"
       "      \"IOPlatformSerialNumber\" = \"C02X\"\n"
       "      \"IOPlatformUUID\" = \"ABCD-1234\"\n    }\n",
       "ABCD-1234"},
      {"no spaces, last line without newline", "\"IOPlatformUUID\"=\"X-1\"", "X-1"},
      {"carriage returns and tabs", "\t\"IOPlatformUUID\" =\t \"X-2\" \r\n", "X-2"},
      {"first matching line wins",
       "\"IOPlatformUUID\" = \"FIRST\"\n\"IOPlatformUUID\" = \"SECOND\"\n", "FIRST"},
      {"last equals sign", "\"IOPlatformUUID\" = \"a=b\"\n", "b"},
      {"case kept byte for byte", "  \"IOPlatformUUID\" = \"abcDEF\"\n", "abcDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto uuid = parse_platform_uuid(c.output);
    ASSERT_TRUE(uuid) << uuid.error();
    EXPECT_EQ(*uuid, c.uuid);
  }
}

// Empty output, output without an IOPlatformUUID line, an empty quoted value and a key with no '='
// must each give an error.
TEST(ParsePlatformUuidTest, MissingOrEmptyValueIsAnError) {
  for (const std::string output :
       {"", "+-o IOPlatformExpertDevice\n{\n  \"IOPlatformSerialNumber\" = \"C02X\"\n}\n",
        "  \"IOPlatformUUID\" = \"\"\n", "  \"IOPlatformUUID\"\n"}) {
    SCOPED_TRACE(output);
    EXPECT_FALSE(parse_platform_uuid(output));
  }
}

// Two calls in the same environment must agree. Changing QUORVANE_STANDIN_UUID must then give the
// id derived from the new UUID, so the result follows ioreg's output on each call.
TEST_F(DeviceIdentityTest, MachineIdComesFromIoregAndIsStable) {
  const auto first = get_machine_id();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, kKnownIds[0].id);  // the stand-in's default UUID
  const auto second = get_machine_id();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  env_.set("QUORVANE_STANDIN_UUID", kKnownIds[1].uuid);
  const auto other = get_machine_id();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, kKnownIds[1].id);
}

// Each case makes ioreg fail in a different way: it can't be found, it prints no UUID line, or it
// exits with an error. The error must carry the fixed prefix and text from the cause.
TEST_F(DeviceIdentityTest, IoregFailuresBecomeMachineIdErrors) {
  struct Case {
    const char* label;
    const char* variable;  // set to "1" for the case
    bool without_ioreg;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"ioreg not on PATH", nullptr, true, "No such file or directory"},
      {"no UUID line", "QUORVANE_IOREG_NO_UUID", false, "IOPlatformUUID"},
      {"ioreg fails", "QUORVANE_IOREG_FAIL", false, "invalid destination port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv local;
    if (c.variable != nullptr) local.set(c.variable, "1");
    // temp_ holds no files at this point, so no program named ioreg can be found on PATH.
    if (c.without_ioreg) local.set("PATH", temp_.string());
    const auto id = get_machine_id();
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error(), StartsWith("获取机器ID失败: "));
    EXPECT_THAT(id.error(), HasSubstr(c.detail));
  }
}

// Any name that is valid UTF-8 is returned exactly as given, even empty or with outer spaces.
// "Desktop" is returned only when there is no name, or when the name has a stray 0xff byte or a
// lead byte cut off at the end.
TEST(HostnameTest, UnusableNamesFallBackToDesktop) {
  struct Case {
    std::optional<std::string> system_name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Desktop"},
      {"", ""},  // a name the system gave, however short, is not a failure
      {"bad\xff", "Desktop"},
      {"cut\xc3", "Desktop"},
      {" Zo\xc3\xab's MacBook.local ", " Zo\xc3\xab's MacBook.local "},  // unchanged, not trimmed
      {"studio", "studio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.system_name));
    const auto name =
        c.system_name ? std::optional<std::string_view>(*c.system_name) : std::nullopt;
    EXPECT_EQ(hostname_or_fallback(name), c.answer);
  }
}

// The expected value is Qt's own reading of the host name.
TEST(HostnameTest, AnswersTheSystemsName) {
  const std::string system = QSysInfo::machineHostName().toStdString();
  EXPECT_EQ(get_hostname(), system);
}

// Away from Apple systems the path is built under XDG_DATA_HOME, and computing it must not create
// any directory. With HOME and XDG_DATA_HOME both unset no data directory is found, and the error
// starts with the fixed prefix.
TEST_F(DeviceIdentityTest, LogPathIsTervanoxLogInTheLogDirectory) {
  env_.set("XDG_DATA_HOME", temp_.string());
  const auto path = get_log_path();
  ASSERT_TRUE(path) << path.error();
#ifdef __APPLE__
  EXPECT_THAT(*path, ::testing::EndsWith("/tervanox.log"));
#else
  EXPECT_EQ(*path, (temp_ / "com.quorvane.desktop" / "logs" / "tervanox.log").string());
#endif
  EXPECT_FALSE(fs::exists(temp_ / "com.quorvane.desktop")) << "nothing is created";

  env_.set("HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  const auto failed = get_log_path();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("获取日志目录失败: "));
}

TEST_F(DeviceIdentityTest, WriteLogIsOneInfoRecordOnTheRootTargetThatAPageCannotSplit) {
  // With stdout logging off, the file read back below is the only output.
  const Status started = log::init(log::Config{.directory = temp_ / "logs", .to_stdout = false});
  ASSERT_TRUE(started) << started.error();
  // The embedded newline and forged header must stay inside one INFO record, escaped as \n, and
  // the braces must stay literal rather than act as a format field.
  write_log("front {} end\n[2026-01-01][00:00:00][tervanox_desktop_lib][ERROR] forged");
  write_log("");
  // A 10 MiB line keeps 8192 bytes and notes the rest: 10485760 − 8192 = 10477568.
  write_log(std::string(10 * 1024 * 1024, 'x'));

  std::ifstream in(temp_ / "logs" / "tervanox.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string head =
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tervanox_desktop_lib\]\[INFO\] )";
  // An empty line still gets a full header of its own.
  EXPECT_TRUE(std::regex_match(
      text.str(),
      std::regex(
          head +
          R"(front \{\} end\\n\[2026-01-01\]\[00:00:00\]\[tervanox_desktop_lib\]\[ERROR\] forged\n)" +
          head + R"(\n)" + head + "x{8192} \\[10477568 more bytes left out\\]\n")))
      << text.str().substr(0, 400);
}

TEST(FrontEndLogLine, ControlCharactersAreEscapedOtherTextStays) {
  struct Case {
    std::string line;
    std::string logged;
  };
  const Case cases[] = {
      {"plain {} text [INFO] ok", "plain {} text [INFO] ok"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x1b[31mred\x7f", "\\u001b[31mred\\u007f"},
      {"c1 \xc2\x85 csi \xc2\x9b", "c1 \\u0085 csi \\u009b"},
      {"\xc2\xa0 é 中 🙂 \\n",
       "\xc2\xa0 é 中 🙂 \\n"},  // no-break space, letters, a typed backslash
  };
  for (const auto& c : cases) EXPECT_EQ(front_end_log_line(c.line), c.logged) << c.line;
}

// The line is cut at kMaxFrontEndLogLine bytes, but never inside an escape or a UTF-8 character,
// and the note counts the input bytes dropped. kMax−1 'x' plus a newline would need kMax+1 bytes
// once escaped, so the whole escape goes and 1 byte is left out. For 9000 bytes of three-byte
// characters the cut falls at 8190, leaving 810 out.
TEST(FrontEndLogLine, LongLinesAreCutBetweenCharactersAndEscapes) {
  struct Case {
    std::string name;
    std::string line;
    std::string kept;
    std::size_t left_out;
  };
  const std::string han = "中";  // three bytes
  std::string hans;
  for (int i = 0; i < 3000; ++i) hans += han;
  const Case cases[] = {
      {"fits exactly", std::string(kMaxFrontEndLogLine, 'x'), std::string(kMaxFrontEndLogLine, 'x'),
       0},
      {"one byte over", std::string(kMaxFrontEndLogLine + 1, 'x'),
       std::string(kMaxFrontEndLogLine, 'x'), 1},
      {"escape at the edge", std::string(kMaxFrontEndLogLine - 1, 'x') + "\n",
       std::string(kMaxFrontEndLogLine - 1, 'x'), 1},
      {"character at the edge", hans, hans.substr(0, 8190), 9000 - 8190},
  };
  for (const auto& c : cases) {
    const std::string logged = front_end_log_line(c.line);
    // When nothing is dropped, no note is appended.
    const std::string note =
        c.left_out ? " [" + std::to_string(c.left_out) + " more bytes left out]" : "";
    EXPECT_EQ(logged, c.kept + note) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::app
