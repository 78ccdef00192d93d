/*
 * Serves the service's JSON API on an httplib server. Router::add registers each handler under
 * "(.*)/api/v1" + path, so any base prefix reaches the same handler and state. The wrapper then
 * records the request, builds a Call from the captured prefix and the rest of the path, and
 * applies any queued fault from the state. It next reads and bounds the JSON body, and sends the
 * handler's Reply as JSON. page registers full-path HTML routes that are recorded but skip faults
 * and body reading; send_page, html_escape and with_port serve those pages and JSON texts.
 */
#include "service_routes.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace quorvane::testing::standin {
namespace {

// A JSON body larger than this, or nested deeper, is refused before it is parsed.
constexpr std::size_t kMaxJsonBody = 64 * 1024;
constexpr int kMaxJsonDepth = 32;

// Counts bracket depth outside strings, skipping escaped characters. It does not validate the
// JSON, it only bounds nesting: the 33rd nested '[' returns true. It runs before parsing so a deep
// body never reaches the recursive parser.
bool too_deep(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool is_multipart(const httplib::Request& req) {
  // rfind at position 0 is a prefix test. Multipart bodies are not parsed, so call.body stays
  // null.
  return req.get_header_value("Content-Type").rfind("multipart/", 0) == 0;
}

// The JSON body of a request, or the refusal of one that does not read.
std::optional<Reply> read_body(const httplib::Request& req, Json& out) {
  // An empty body leaves `out` as it was, the null set when the Call is built.
  if (req.body.empty() || is_multipart(req)) return std::nullopt;
  // Size is checked before depth and parsing, so an oversized body always gets 413.
  if (req.body.size() > kMaxJsonBody) {
    return refusal(413, "VALIDATION_ERROR", "Request body too large");
  }
  if (too_deep(req.body)) return refusal(400, "VALIDATION_ERROR", "Request body nested too deeply");
  out = Json::parse(req.body, nullptr, false);
  if (out.is_discarded()) {
    // The discarded value is reset to null so it is never taken for a parsed body.
    out = nullptr;
    return refusal(400, "VALIDATION_ERROR", "Request body is not valid JSON");
  }
  return std::nullopt;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json");
}

}  // namespace

std::string Call::origin() const {
  std::string host = request.get_header_value("Host");
  if (host.empty()) host = "127.0.0.1";
  return "https://" + host + prefix;
}

std::string Call::header(const char* name) const { return request.get_header_value(name); }

std::string Call::query(const char* key) const { return request.get_param_value(key); }

bool Call::has_query(const char* key) const { return request.has_param(key); }

std::string Call::ip() const { return request.remote_addr; }

std::string Call::arg(int index) const {
  // matches[0] is the whole path and matches[1] the prefix, so arg(1) reads matches[2]. An index
  // past the groups gives an empty string.
  return index + 1 < static_cast<int>(request.matches.size()) ? request.matches[index + 1].str()
                                                              : std::string();
}

std::optional<Reply> need_object(const Call& call) {
  if (call.body.is_object()) return std::nullopt;
  return refusal(400, "VALIDATION_ERROR", "Request body must be a JSON object");
}

Router::Router(httplib::Server& server, ServiceState& state, RouterHooks hooks)
    : server_(server), state_(state), hooks_(std::move(hooks)) {}

void Router::get(const std::string& path, Handler handler) { add("GET", path, std::move(handler)); }
void Router::post(const std::string& path, Handler handler) {
  add("POST", path, std::move(handler));
}
void Router::put(const std::string& path, Handler handler) { add("PUT", path, std::move(handler)); }
void Router::del(const std::string& path, Handler handler) {
  add("DELETE", path, std::move(handler));
}

void Router::add(const char* method, const std::string& path, Handler handler) {
  auto wrapped = [this, method = std::string(method), handler = std::move(handler)](
                     const httplib::Request& req, httplib::Response& res) {
    if (hooks_.record) hooks_.record(req);
    // Group 1 is the "(.*)" before "/api/v1". The handler's path is what follows both, and httplib
    // keeps the query out of req.path.
    const std::string prefix = req.matches[1];
    Call call{req, prefix, req.path.substr(prefix.size() + std::string("/api/v1").size()), nullptr};
    // A fault taken for this method and path is delayed first. Unless it passes through, its reply
    // is sent and neither the body nor the handler is touched.
    if (auto fault = state_.take_fault(method, call.path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      if (!fault->pass_through) return send(res, fault->reply);
    }
    if (auto refused = read_body(req, call.body)) return send(res, *refused);
    send(res, handler(call));
  };
  // httplib matches the whole path against the pattern, so `path` must cover everything after
  // "/api/v1".
  const std::string pattern = "(.*)/api/v1" + path;
  if (std::string(method) == "GET") {
    server_.Get(pattern, wrapped);
  } else if (std::string(method) == "POST") {
    server_.Post(pattern, wrapped);
  } else if (std::string(method) == "PUT") {
    server_.Put(pattern, wrapped);
  } else {
    server_.Delete(pattern, wrapped);
  }
}

void Router::page(const std::string& pattern, PageHandler handler) {
  server_.Get(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                            httplib::Response& res) {
    if (hooks_.record) hooks_.record(req);
    handler(req, res);
  });
}

// Escapes the five characters that are special in HTML text and attributes; all other bytes are
// copied unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void send_page(httplib::Response& res, int status, const std::string& title,
               const std::string& text) {
  res.status = status;
  // The title is escaped in both the head and the heading, and the text is escaped as well.
  res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                      html_escape(title) + " · Quorvane</title></head><body><h1>" +
                      html_escape(title) + "</h1><p>" + html_escape(text) + "</p></body></html>",
                  "text/html; charset=utf-8");
}

std::string with_port(std::string text, int port) {
  // The placeholder includes its quotes, so {"p":"{{port}}"} becomes {"p":8080}, a number. The
  // search resumes at the replacement, whose digits cannot match again.
  static const std::string kPlaceholder = "\"{{port}}\"";
  for (auto at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at)) {
    text.replace(at, kPlaceholder.size(), std::to_string(port));
  }
  return text;
}

}  // namespace quorvane::testing::standin
