/*
 * Checks for and installs application updates over the endpoint list. check_app_update turns each
 * known API base into an updater URL and runs the updater's check. When something newer exists, it
 * stores the record in PendingUpdate. install_app_update takes that record out, downloads it, runs
 * the exit cleanup and installs into the bundle path. The two calls share only PendingUpdate,
 * under its mutex, so a check must come before an install.
 */
#include "service/app_update.h"

#include <fmt/format.h>

#include <mutex>

#include "service/endpoint_manager.h"
#include "support/url.h"

namespace quorvane::service {
namespace {

constexpr char kPackagePlatform[] = "darwin";
constexpr char kPackageArch[] = "aarch64";

}  // namespace

std::optional<std::string> updater_endpoint_url(const EndpointInfo& endpoint,
                                                std::string_view current_version) {
  std::string_view base = endpoint.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text =
      fmt::format("{}/updater/{}/{}/{}", base, kPackagePlatform, kPackageArch, current_version);
  if (!support::parse_url(text)) return std::nullopt;
  return text;
}

shell::CommandOutcome check_app_update(EndpointManagerState& endpoints, PendingUpdate& pending,
                                       const UpdaterFactory& make_updater,
                                       std::string_view current_version) {
  std::vector<EndpointInfo> bases;
  {
    auto manager = endpoints.lock();  // only for the snapshot: the check runs without it
    bases = manager->list_endpoints();
  }
  std::vector<std::string> urls;
  for (const auto& base : bases) {
    // Bases whose URL does not parse are skipped; the check fails only when none is left.
    if (auto url = updater_endpoint_url(base, current_version)) urls.push_back(std::move(*url));
  }
  if (urls.empty()) return Error{kNoUpdateEndpoint};

  auto builder = make_updater();
  if (!builder) return Error{fmt::format("构建 updater 失败: {}", builder.error())};
  if (auto accepted = builder.value().endpoints(std::move(urls)); !accepted) {
    return Error{fmt::format("更新端点无效: {}", accepted.error())};
  }
  auto updater = builder->build();
  if (!updater) return Error{fmt::format("构建 updater 失败: {}", updater.error())};
  auto found = updater->check();
  if (!found) return Error{fmt::format("检查更新失败: {}", found.error())};
  // When nothing is newer the result is null, and any record stored earlier stays pending.
  if (!found->has_value()) return shell::Json(nullptr);

  shell::UpdateRecord update = std::move(**found);
  shell::Json info = {{"version", update.version}, {"notes", update.notes.value_or("")}};
  {
    std::lock_guard lock(pending.mutex);
    // A later check replaces the earlier record.
    pending.update = std::move(update);
  }
  return info;
}

shell::CommandOutcome install_app_update(PendingUpdate& pending, const UpdaterFactory& make_updater,
                                         const InstallHooks& hooks) {
  std::optional<shell::UpdateRecord> update;
  {
    std::lock_guard lock(pending.mutex);
    // The record is taken out, not copied: after a failed download or install, a new check is
    // needed before another install.
    update.swap(pending.update);
  }
  if (!update) return Error{kNoPendingUpdate};

  // The download only needs the record; the endpoint list plays no part any more.
  auto builder = make_updater();
  auto updater = builder ? builder->build() : Result<shell::Updater>(Error{builder.error()});
  if (!updater) return Error{fmt::format("下载更新失败: {}", updater.error())};
  std::uint64_t downloaded = 0;
  auto package =
      updater->download(*update, [&](std::size_t length, std::optional<std::uint64_t> total) {
        // Progress is cumulative: chunks of 4096 and 1000 bytes report 4096, then 5096; total is
        // null when the size is unknown.
        downloaded += length;
        if (hooks.emit_progress) {
          hooks.emit_progress({{"downloaded", downloaded},
                               {"total", total ? shell::Json(*total) : shell::Json(nullptr)}});
        }
      });
  if (!package) return Error{fmt::format("下载更新失败: {}", package.error())};

  // The tunnel goes down before the bundle is replaced, whatever the install's outcome.
  if (hooks.cleanup_before_exit) hooks.cleanup_before_exit();

  auto bundle =
      hooks.bundle_path ? hooks.bundle_path() : Result<std::filesystem::path>(Error{"no bundle"});
  if (!bundle) return Error{fmt::format("安装更新失败: {}", bundle.error())};
  auto installed = shell::Updater::install(*package, *bundle);
  if (!installed) return Error{fmt::format("安装更新失败: {}", installed.error())};
  return shell::Json(nullptr);
}

}  // namespace quorvane::service
