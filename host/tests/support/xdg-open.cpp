// Stand-in for the desktop's browser launcher (`xdg-open <url>`), which Qt runs to open a web
// address. Like a browser it loads the page, following redirects, so pages that act when they
// are visited (the service's provider sign-in page) do so. It trusts the system's CAs and the
// service stand-in's test CA. Every visit is appended as one JSON line to
// <state>/browser.jsonl: {"url":..,"status":<HTTP status or 0>,"error":<text, empty on success>}.
// Knob file: browser.offline (nothing is loaded; the visit is still recorded, with an error).
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "standin.h"

namespace {

constexpr long kTimeoutSeconds = 15;

size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

struct Visit {
  long status = 0;
  std::string error;
};

Visit load(const std::string& url) {
  Visit visit;
  if (quorvane::standin::knob("browser.offline")) {
    visit.error = "offline";
    return visit;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    visit.error = "curl_easy_init failed";
    return visit;
  }
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 (browser stand-in)");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
#ifdef QUORVANE_STANDIN_BROWSER_CA
  // Both the system's store and the stand-in's CA, as on a machine where that CA is installed.
  curl_easy_setopt(curl, CURLOPT_CAINFO, QUORVANE_STANDIN_BROWSER_CA);
  curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
#endif
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
  if (code != CURLE_OK) visit.error = message[0] != '\0' ? message : curl_easy_strerror(code);
  curl_easy_cleanup(curl);
  return visit;
}

void record(const std::string& url, const Visit& visit) {
  const quorvane::standin::Json line{
      {"url", url}, {"status", visit.status}, {"error", visit.error}};
  std::ofstream out(quorvane::standin::state_dir() / "browser.jsonl", std::ios::app);
  out << line.dump() << "\n";
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "xdg-open stand-in: expected one URL\n");
    return 1;
  }
  const std::string url = argv[1];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Visit visit = load(url);
  curl_global_cleanup();
  record(url, visit);
  // xdg-open's status for "the action failed".
  return visit.error.empty() ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::standin::Trace trace(argc, argv);
  quorvane::standin::finish(trace, run(argc, argv));
}
