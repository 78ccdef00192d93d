/*
 * Builds the updater's network fetch on the shared HTTP client, routing each request through the
 * proxy the system reports for its URL.
 */
#include "shell/updater/updater_plugin.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>
#include <fmt/format.h>

#include "support/http_client.h"

namespace quorvane::shell {

// Takes the first answer libcurl can use; an explicit no-proxy answer or no usable answer gives an
// empty string, and socks5h makes the proxy resolve host names.
std::string system_proxy_for(const std::string& url) {
  const auto proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QString::fromStdString(url))));
  for (const QNetworkProxy& proxy : proxies) {
    const std::string host = proxy.hostName().toStdString();
    switch (proxy.type()) {
      case QNetworkProxy::HttpProxy:
        return fmt::format("http://{}:{}", host, proxy.port());
      case QNetworkProxy::Socks5Proxy:
        return fmt::format("socks5h://{}:{}", host, proxy.port());
      case QNetworkProxy::NoProxy:
        return {};
      default:
        continue;  // kinds libcurl cannot use; try the next answer
    }
  }
  return {};
}

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config, std::string current_version, std::string extra_ca_file)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      extra_ca_file_(std::move(extra_ca_file)) {}

bool UpdaterPlugin::handle(std::string_view, const Json&, const Caller&, Responder) { return false; }

UpdaterBuilder UpdaterPlugin::builder() const {
  // The proxy is looked up again and a new client made for each request; the CA file path is
  // copied into the lambda so the fetch does not refer back to the plugin.
  auto fetch = [extra_ca = extra_ca_file_](const std::string& url, const ChunkCallback& on_chunk)
      -> Result<UpdaterResponse> {
    support::HttpClientOptions options;
    options.proxy = support::ProxyMode::kExplicit;
    options.proxy_url = system_proxy_for(url);
    options.extra_ca_file = extra_ca;
    support::HttpRequest request;
    request.url = url;
    request.on_chunk = on_chunk;
    auto response = support::HttpClient(options).send(request);
    if (!response) return Error{response.error()};
    return UpdaterResponse{response->status, std::move(response->body)};
  };
  return UpdaterBuilder(config_, current_version_, std::move(fetch));
}

}  // namespace quorvane::shell
