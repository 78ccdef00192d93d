#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <memory>

#include "support/result.h"

struct x509_st;

namespace quorvane::shell {

// A root certificate the web view trusts besides the system's: test and demo builds talk to a
// service stand-in whose certificate comes from a CA of their own. Release builds have none.
class ExtraRoot {
 public:
  // The first certificate of a PEM file. Read with OpenSSL: Qt's certificate class would load its
  // TLS plug-in at start-up, before the window is up, for a root most runs never consult.
  static Result<ExtraRoot> from_pem_file(const QString& file);

  // Whether `chain` (the server's certificate first, as the web engine reports it) is valid for
  // `host` with this root as its only trust anchor: every signature up to exactly this
  // certificate, the validity dates, server use and the host name or address. Names alone
  // (a look-alike CA with the same subject) never suffice.
  bool verifies(const QList<QSslCertificate>& chain, const QString& host) const;

 private:
  explicit ExtraRoot(std::shared_ptr<x509_st> root) : root_(std::move(root)) {}

  std::shared_ptr<x509_st> root_;
};

}  // namespace quorvane::shell
