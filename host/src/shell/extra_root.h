#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "support/result.h"

namespace quorvane::shell {

// A root certificate the web view trusts besides the system's: test and demo builds talk to a
// service stand-in whose certificate comes from a CA of their own. Release builds have none.
class ExtraRoot {
 public:
  // The first certificate of a PEM file.
  static Result<ExtraRoot> from_pem_file(const QString& file);
  explicit ExtraRoot(QSslCertificate root) : root_(std::move(root)) {}

  // Whether `chain` (the server's certificate first, as the web engine reports it) is valid for
  // `host` with this root as its only trust anchor: every signature up to exactly this
  // certificate, the validity dates, server use and the host name or address. Names alone
  // (a look-alike CA with the same subject) never suffice.
  bool verifies(const QList<QSslCertificate>& chain, const QString& host) const;

 private:
  QSslCertificate root_;
};

}  // namespace quorvane::shell
