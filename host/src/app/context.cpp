/*
 * Builds the compiled-in AppContext. build_context first validates the version text, the
 * development URL and the asset table's /index.html. It then fills in names, window sizes, the
 * security policy and the plug-in settings. build_context_on_large_stack runs that build on a
 * pthread with an 8 MiB stack and joins it. It ends the process with status 101 on any failure, so
 * its callers only ever receive a finished context.
 */
#include "app/context.h"

#include "shell/updater/updater_settings.h"

#include <pthread.h>

#include <QUrl>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace quorvane::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartupFailureStatus = 101;

std::optional<unsigned> parse_part(std::string_view text) {
  // Rejects an empty part and a leading zero, so "0" passes but "01" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars fails on overflow and on a text that starts with a sign or non-digit; the end check
  // rejects trailing text such as "3a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct BuildJob {
  const shell::AssetTable* assets = nullptr;
  std::optional<Result<AppContext>> result;
};

void* build_thread_main(void* arg) {
  // The job lives on the creating thread's stack; that holds because that thread joins before
  // reading it.
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result = build_context(*job->assets);
  } catch (const std::exception& e) {
    job->result = Result<AppContext>(Error{e.what()});
  } catch (...) {
    job->result = Result<AppContext>(Error{"unknown failure"});
  }
  return nullptr;
}

}  // namespace

Result<SemVer> parse_context_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return Error{"version needs three parts"};
    auto n = parse_part(piece);
    if (!n) return Error{"invalid version part \"" + std::string(piece) + "\""};
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

Result<AppContext> build_context(const shell::AssetTable& assets) {
  auto version = parse_context_version(kVersion);
  if (!version) return Error{version.error()};
  QUrl dev(QString::fromLatin1(kDevUrl), QUrl::StrictMode);
  if (!dev.isValid()) return Error{"invalid development URL"};
  // lookup is checked for being set before it is called.
  if (!assets.lookup || !assets.lookup("/index.html")) return Error{"the front end has no /index.html"};

  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.identifier = kIdentifier;
  ctx.description = kDescription;
  ctx.version = *version;
  ctx.version_text = kVersion;
  ctx.dev_url = kDevUrl;
  ctx.frontend_dist = kFrontendDist;
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.main_window = shell::WindowConfig{
      .label = "main",
      .title = QString::fromLatin1(kProductName),
      .inner_size = QSize(900, 700),
      .min_inner_size = QSize(800, 600),
      .entry_path = QStringLiteral("/index.html"),
  };
  ctx.content_security_policy = std::string(assets.content_security_policy);
  ctx.plugins = {
      {"shell", {{"open", true}}},
      {"updater",
       {{"endpoints", {shell::updater_build::kEndpoint}},
        {"pubkey", shell::updater_build::kPublicKey},
        {"windows", {{"installMode", "passive"}}}}},
  };
  // Stored as a pointer, so the asset table must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

AppContext build_context_on_large_stack(const shell::AssetTable& assets) {
  BuildJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(kStartupFailureStatus);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(stderr);
    // _Exit skips exit handlers and does not flush streams, hence the explicit fflush of stderr
    // just before.
    std::_Exit(kStartupFailureStatus);
  }
  return std::move(*job.result).value();
}

}  // namespace quorvane::app
