#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringView>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string>
#include <string_view>

#include "shell/asset_table.h"
#include "support/result.h"

class QWebEngineUrlRequestJob;

namespace quorvane::shell {

// The embedded front end is served from "quorvane://localhost/...". A secure, host-based scheme
// gives the page a stable origin, so the policy's 'self' covers every embedded asset.
inline constexpr char kAppScheme[] = "quorvane";
inline constexpr char kAppHost[] = "localhost";

// One answered request: the table entry that answered it, its bytes and media type.
struct ServedAsset {
  std::string path;  // e.g. "/index.html" for a route such as "/settings"
  QByteArray body;   // decoded, or a view of the embedded bytes for files stored as they are
  std::string mime;
};

// Resolves a request path against the table: the path itself, then the path + "/index.html",
// then "/index.html" (a reload on a route of the single-page app loads the app again). A query
// or fragment is ignored. Fails only when nothing answers or the stored bytes do not decode.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Media type by file extension (case-insensitive); "application/octet-stream" when unknown.
std::string_view media_type(std::string_view path);

// Registers the app scheme with the web engine. Must run before the QApplication is created;
// later calls do nothing.
void register_app_scheme();

// "quorvane://localhost" + path.
QUrl app_url(QStringView path = u"/index.html");

// Answers the web view's requests on the app scheme from an asset table. GET only. Also serves
// "/qwebchannel.js" from Qt's own resources, so the bridge script is same-origin for the policy.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  // `table` must outlive the handler (the embedded table lives for the whole process).
  explicit AssetSchemeHandler(const AssetTable& table, QObject* parent = nullptr);
  Q_DISABLE_COPY_MOVE(AssetSchemeHandler)

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& table_;
};

}  // namespace quorvane::shell
