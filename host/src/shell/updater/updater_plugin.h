#pragma once

#include <string>
#include <vector>

#include "shell/plugin.h"
#include "shell/updater/updater.h"

namespace quorvane::shell {

// The self-update plug-in: holds the compiled-in updater configuration and builds updaters whose
// requests follow the system's proxy settings (so they pass through the tunnel while connected).
class UpdaterPlugin final : public Plugin {
 public:
  // `extra_ca_file`: certificates trusted besides the system's (test and demo builds only).
  UpdaterPlugin(UpdaterConfig config, std::string current_version, std::string extra_ca_file = {});

  std::string_view name() const override { return "updater"; }
  // The front end updates through the host's own commands; the plug-in's commands answer "not found".
  bool handle(std::string_view command, const Json& args, const Caller& caller, Responder respond) override;

  // A builder over the compiled-in configuration whose requests follow the system proxy.
  UpdaterBuilder builder() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  std::string current_version_;
  std::string extra_ca_file_;
};

// The proxy the system's settings name for `url`, in the form libcurl takes; empty for direct.
std::string system_proxy_for(const std::string& url);

}  // namespace quorvane::shell
