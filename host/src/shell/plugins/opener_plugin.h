#pragma once

#include <QUrl>
#include <string_view>

#include "shell/plugin.h"

namespace quorvane::shell {

// The opener's scope: the URL text starts with "mailto:", "tel:", "http://" or "https://", compared
// as given (no case folding, no parsing), so "HTTP://x", "http:/x" and "javascript:..." are
// refused.
bool opener_url_allowed(std::string_view url);
// The same check on the URL's encoded form (QUrl keeps the scheme in lower case).
bool opener_url_allowed(const QUrl& url);

// Hands an allowed URL to the system's handler; false when refused or nothing could open it.
// Used by the link interception of the web view.
bool open_url_in_system(const QUrl& url);

// Opens URLs in the system's handlers and reveals files in the file manager.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;
};

}  // namespace quorvane::shell
