#include "shell/asset_server.h"

#include <brotli/decode.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "support/log.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kEntryPage = "/index.html";
constexpr qsizetype kMinDecodeBuffer = 64 * 1024;
// Qt ships the bridge script as a resource; served under our scheme it is same-origin.
constexpr char kBridgeScriptPath[] = "/qwebchannel.js";
constexpr char kBridgeScriptResource[] = ":/qtwebchannel/qwebchannel.js";

const auto& logger() {
  static auto l = log::module("asset_server");
  return l;
}

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<MediaType, 14> kMediaTypes = {{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"json", "application/json"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
}};
constexpr std::string_view kDefaultMediaType = "application/octet-stream";

using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// Decodes one complete brotli stream straight into the body that is served. Truncated input, bad
// data and bytes after the end of the stream are all errors: a table entry is either exactly one
// stream or corrupt.
Result<QByteArray> decode(std::string_view compressed) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
                  &BrotliDecoderDestroyInstance);
  if (!decoder) return Error{"cannot create a brotli decoder"};
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  QByteArray out;
  qsizetype used = 0;
  for (;;) {
    // Text compresses well: start at four times the input and double when that is too small.
    out.resize(std::max<qsizetype>(
        used == 0 ? static_cast<qsizetype>(compressed.size()) * 4 : out.size() * 2,
        kMinDecodeBuffer));
    std::size_t available_out = static_cast<std::size_t>(out.size() - used);
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    used = out.size() - static_cast<qsizetype>(available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return Error{"data after the end of the brotli stream"};
        out.truncate(used);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Error{"the brotli stream is truncated"};
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Error{BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))};
    }
  }
}

void reply(QWebEngineUrlRequestJob* job, const QByteArray& body, const QByteArray& mime) {
  // The job owns the buffer: it is released with the request. The buffer shares the body.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

// Qt's bridge script, read from its resources once and shared by every reply.
const QByteArray* bridge_script() {
  static const QByteArray script = [] {
    QFile file(QString::fromLatin1(kBridgeScriptResource));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }();
  return script.isEmpty() ? nullptr : &script;
}

}  // namespace

std::string_view media_type(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return kDefaultMediaType;
  }
  std::string extension(path.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  auto it = std::ranges::find(kMediaTypes, extension, &MediaType::extension);
  return it == kMediaTypes.end() ? kDefaultMediaType : it->mime;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty()) path = "/";
  if (table.lookup == nullptr) return Error{"no asset table"};

  const EmbeddedAsset* asset = table.lookup(path);
  if (asset == nullptr) {
    asset = table.lookup(path + (path.ends_with('/') ? "index.html" : "/index.html"));
  }
  if (asset == nullptr) {
    asset = table.lookup(kEntryPage);
    if (asset != nullptr) logger()->debug("{} is a route; serving {}", path, kEntryPage);
  }
  if (asset == nullptr) return Error{"no embedded asset answers " + path};

  ServedAsset served{std::string(asset->path), {}, std::string(media_type(asset->path))};
  if (asset->encoding == AssetEncoding::kIdentity) {
    // The program's own read-only data: the body refers to it, nothing is copied.
    served.body =
        QByteArray::fromRawData(asset->stored.data(), static_cast<qsizetype>(asset->stored.size()));
    return served;
  }
  auto body = decode(asset->stored);
  if (!body) {
    return Error{"embedded asset " + std::string(asset->path) + " is corrupt: " + body.error()};
  }
  served.body = std::move(body).value();
  return served;
}

void register_app_scheme() {
  if (!QWebEngineUrlScheme::schemeByName(kAppScheme).name().isEmpty()) return;
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // No ContentSecurityPolicyIgnored: the page's own policy (the meta element) must hold.
  QWebEngineUrlScheme::Flags flags =
      QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
      QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled;
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  // Qt 6.4 has no such flag: there fetch() cannot reach the app scheme (script and style
  // elements, import() and XMLHttpRequest can).
  flags |= QWebEngineUrlScheme::FetchApiAllowed;
#endif
  scheme.setFlags(flags);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(QStringView path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kAppScheme));
  url.setHost(QString::fromLatin1(kAppHost));
  url.setPath(path.toString());
  return url;
}

AssetSchemeHandler::AssetSchemeHandler(const AssetTable& table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET") {
    logger()->warn("refused {} {}", job->requestMethod().toStdString(),
                   url.toString().toStdString());
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != QLatin1String(kAppHost)) {
    logger()->warn("no assets on host {}", url.host().toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString path = url.path();
  if (path == QLatin1String(kBridgeScriptPath)) {
    const QByteArray* script = bridge_script();
    if (script == nullptr) {
      logger()->error("Qt's {} resource is missing", kBridgeScriptResource);
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    reply(job, *script, QByteArrayLiteral("text/javascript"));
    return;
  }
  auto served = serve_asset(table_, path.toStdString());
  if (!served) {
    logger()->error("{}: {}", path.toStdString(), served.error());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  reply(job, served->body, QByteArray::fromStdString(served->mime));
}

}  // namespace quorvane::shell
