#pragma once

// A small HTTPS client for the suites of the stand-in's front-end routes: real requests over TLS
// to the in-process stand-in, trusting only the test CA.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "support/service/service_standin.h"
#include "support/service/service_state.h"

namespace quorvane::testing {

struct ApiAnswer {
  int status = 0;  // 0: no answer
  Json body;       // null when the body is not JSON
  std::string text;

  // The error code of a refusal, or "".
  std::string code() const {
    return body.is_object() && body.contains("error") && body["error"].is_object()
               ? body["error"].value("code", "")
               : "";
  }
  const Json& data() const { return body.at("data"); }
};

class ApiClient {
 public:
  explicit ApiClient(const ServiceStandin& standin, std::string prefix = "")
      : client_("127.0.0.1", standin.port()), prefix_(std::move(prefix)) {
    client_.set_ca_cert_path(ServiceStandin::ca_file().c_str());
    client_.enable_server_certificate_verification(true);
  }

  // `path` after "/api/v1"; a token adds "Authorization: Bearer <token>".
  ApiAnswer get(const std::string& path, const std::string& token = "") {
    return answer(client_.Get(api(path).c_str(), headers(token)));
  }
  ApiAnswer post(const std::string& path, const Json& body, const std::string& token = "") {
    return send("POST", path, body.dump(), token);
  }
  ApiAnswer put(const std::string& path, const Json& body, const std::string& token = "") {
    return send("PUT", path, body.dump(), token);
  }
  ApiAnswer del(const std::string& path, const std::string& token = "") {
    return answer(client_.Delete(api(path).c_str(), headers(token)));
  }
  // A body sent as it is, with the JSON content type.
  ApiAnswer send(const std::string& method, const std::string& path, const std::string& text,
                 const std::string& token = "") {
    const std::string target = api(path);
    if (method == "PUT") {
      return answer(client_.Put(target.c_str(), headers(token), text, "application/json"));
    }
    return answer(client_.Post(target.c_str(), headers(token), text, "application/json"));
  }
  ApiAnswer multipart(const std::string& path, const httplib::MultipartFormDataItems& items,
                      const std::string& token = "") {
    return answer(client_.Post(api(path).c_str(), headers(token), items));
  }
  // Any path of the server (pages, control routes, served files).
  ApiAnswer raw(const std::string& method, const std::string& target,
                const std::string& text = "") {
    if (method == "GET") return answer(client_.Get(target.c_str()));
    if (method == "DELETE") return answer(client_.Delete(target.c_str()));
    if (method == "PUT") return answer(client_.Put(target.c_str(), text, "application/json"));
    return answer(client_.Post(target.c_str(), text, "application/json"));
  }

 private:
  std::string api(const std::string& path) const { return prefix_ + "/api/v1" + path; }
  static httplib::Headers headers(const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  static ApiAnswer answer(const httplib::Result& result) {
    if (!result) return {};
    ApiAnswer a{result->status, Json::parse(result->body, nullptr, false), result->body};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }

  httplib::SSLClient client_;
  std::string prefix_;
};

// A suite's fixture: the stand-in started on a state document, a client for it, and sign-in.
class StandinApiTest : public ::testing::Test {
 protected:
  // Starts on `document`; a null document keeps the default state.
  void start(const Json& document = nullptr) {
    if (!document.is_null()) standin_.state().load(document);
    ASSERT_TRUE(standin_.start());
    api_ = std::make_unique<ApiClient>(standin_);
  }
  void TearDown() override { standin_.stop(); }

  // A sign-in with the device fields the desktop client sends.
  ApiAnswer login(const std::string& email, const std::string& device = "mac-1",
                  const std::string& type = "macos",
                  const std::string& password = "correct-horse") {
    return api_->post("/auth/login", Json{{"email", email},
                                          {"password", password},
                                          {"device_id", device},
                                          {"device_type", type},
                                          {"device_name", "Mac"}});
  }
  // The access token of a sign-in that must succeed.
  std::string token_for(const std::string& email, const std::string& device = "mac-1",
                        const std::string& type = "macos") {
    ApiAnswer a = login(email, device, type);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.data()["tokens"]["access_token"].get<std::string>() : "";
  }
  // The account's record in the state, or null.
  Json account(const std::string& email) {
    const Json state = standin_.state().snapshot();
    for (const auto& a : state["accounts"]) {
      if (a["email"] == email) return a;
    }
    return nullptr;
  }

  ServiceStandin standin_;
  std::unique_ptr<ApiClient> api_;
};

// The payload of a JWT, or null when it does not decode.
inline Json jwt_payload(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  const std::string part = token.substr(first + 1, second - first - 1);
  std::string out(part.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), part.data(),
                        part.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return nullptr;
  }
  out.resize(len);
  return Json::parse(out, nullptr, false);
}

}  // namespace quorvane::testing
