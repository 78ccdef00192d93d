// The stand-in service's avatar upload: what it takes, what it refuses, and the image it serves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// The upload limit; one case goes one byte over it and the last check uses exactly this size.
constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

// Each constant begins with its format's signature bytes and then filler, so the service's type
// check sees a real header without a whole image.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of a jpeg";
const std::string kWebp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "rest";
const std::string kGif = "GIF89a rest of a gif";

// `bytes` of a PNG padded to `size`.
std::string png_of_size(std::size_t size) {
  // Keeps the PNG header and pads with 'x'; a size smaller than the header would cut the header
  // off.
  std::string bytes = kPng;
  bytes.resize(size, 'x');
  return bytes;
}

// SetUp signs in once and keeps the access token for every upload and profile read in the test.
class AvatarTest : public StandinApiTest {
 protected:
  void SetUp() override {
    start(Json::parse(R"({"accounts": [
      {"email": "ada@example.com", "password": "correct-horse"}]})"));
    ApiAnswer login = api_->post("/auth/login",
                                 Json{{"email", "ada@example.com"}, {"password", "correct-horse"}});
    ASSERT_EQ(login.status, 200) << login.text;
    token_ = login.data()["tokens"]["access_token"];
  }

  // Sends a single multipart part with the file name "me.img"; the served extension must follow
  // the declared type, not this name.
  ApiAnswer upload(const std::string& bytes, const std::string& type,
                   const std::string& field = "avatar") {
    return api_->multipart("/user/avatar", {{field, bytes, "me.img", type}}, token_);
  }
  Json profile() { return api_->get("/user/profile", token_).data(); }

  std::string token_;
};

// Each upload must replace the profile's avatar_url and be served back with its own bytes and
// type, and the previous address must then answer 404.
TEST_F(AvatarTest, AnUploadedImageIsServedAtItsAddress) {
  struct Case {
    const char* name;
    // A reference to the constants at namespace scope, which outlive the vector.
    const std::string& bytes;
    const char* type;
    const char* extension;
  };
  const std::vector<Case> cases = {{"png", kPng, "image/png", ".png"},
                                   {"jpeg", kJpeg, "image/jpeg", ".jpg"},
                                   {"webp", kWebp, "image/webp", ".webp"}};
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = upload(c.bytes, c.type);
    ASSERT_EQ(a.status, 200) << a.text;
    const std::string url = a.data()["avatar_url"];
    const std::string origin = "https://127.0.0.1:" + std::to_string(standin_.port());
    ASSERT_EQ(url.rfind(origin + "/avatars/", 0), 0U) << url;
    // The extension follows the declared type, for example .jpg for image/jpeg.
    EXPECT_EQ(url.substr(url.size() - std::string(c.extension).size()), c.extension);
    EXPECT_EQ(profile()["avatar_url"], url);

    // The image is fetched by path from the same server through a client that trusts the test CA.
    httplib::SSLClient client("127.0.0.1", standin_.port());
    client.set_ca_cert_path(ServiceStandin::ca_file().c_str());
    auto served = client.Get(url.substr(origin.size()).c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, c.bytes);
    EXPECT_EQ(served->get_header_value("Content-Type"), c.type);
    if (!previous.empty()) {
      EXPECT_EQ(client.Get(previous.c_str())->status, 404) << "a new upload replaces the old";
    }
    previous = url.substr(origin.size());
  }
}

TEST_F(AvatarTest, RefusedUploadsLeaveTheProfileAsItWas) {
  ASSERT_EQ(upload(kPng, "image/png").status, 200);
  const Json before = profile();
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    std::string field;
    int status;
    const char* code;
  };
  // The declared type must match the bytes: a GIF declared as png is refused, and so are PNG bytes
  // declared as jpeg. An empty file and a part with another field name are validation errors.
  const std::vector<Case> cases = {
      {"a gif", kGif, "image/gif", "avatar", 415, "INVALID_FILE_TYPE"},
      {"a gif claimed as png", kGif, "image/png", "avatar", 415, "INVALID_FILE_TYPE"},
      {"png bytes claimed as jpeg", kPng, "image/jpeg", "avatar", 415, "INVALID_FILE_TYPE"},
      {"text claimed as webp", "RIFF but not really", "image/webp", "avatar", 415,
       "INVALID_FILE_TYPE"},
      {"one byte over 2 MiB", png_of_size(kTwoMiB + 1), "image/png", "avatar", 413,
       "FILE_TOO_LARGE"},
      {"empty", "", "image/png", "avatar", 400, "VALIDATION_ERROR"},
      {"another field", kPng, "image/png", "picture", 400, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = upload(c.bytes, c.type, c.field);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
    EXPECT_FALSE(a.body["error"]["message"].get<std::string>().empty());
  }
  // A JSON body instead of a multipart form is also refused.
  EXPECT_EQ(api_->post("/user/avatar", Json{{"avatar", "x"}}, token_).code(), "VALIDATION_ERROR")
      << "not a multipart form";
  EXPECT_EQ(api_->multipart("/user/avatar", {{"avatar", kPng, "me.png", "image/png"}}).status, 401);
  // After all the refusals, the profile, avatar_url included, must still be the one left by the
  // first upload.
  EXPECT_EQ(profile(), before);
  // Exactly 2 MiB is accepted, so the limit includes its own size.
  EXPECT_EQ(upload(png_of_size(kTwoMiB), "image/png").status, 200) << "exactly 2 MiB is taken";
}

}  // namespace
}  // namespace quorvane::testing
