/*
 * Tests ExtraRoot, which trusts a server chain only when it leads to the one CA loaded from a PEM
 * file and names the host. Once per suite, the fixture runs the openssl command-line tool in a
 * temporary directory. It makes two CAs with identical subject names and a server certificate
 * signed by each, so any check that rests on names alone would fail. Every test reads these files
 * by name through file() and cert().
 */
#include "shell/extra_root.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace quorvane::shell {
namespace {

// Certificates made by the real openssl tool: the trusted test CA, a look-alike CA with the same
// name and key type, and server certificates from each.
class ExtraRootTest : public ::testing::Test {
 protected:
  // Order matters: each make_server reads the .pem and .key of the CA it names, so both CAs are
  // made first.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    make_ca("ca");
    make_ca("lookalike");
    make_server("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    make_server("forged", "lookalike", "subjectAltName=DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() { delete dir_; }

  static QString file(const QString& name) { return dir_->filePath(name); }

  // A failing ASSERT in this void helper returns only from the helper; gtest records the failure,
  // but the caller goes on. openssl's stderr is attached to the failure, and the wait is capped at
  // 60 seconds.
  static void openssl(const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir_->path());
    p.start(QStringLiteral("openssl"), args);
    ASSERT_TRUE(p.waitForFinished(60'000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }

  static void make_ca(const QString& name) {
    openssl({"req",      "-x509",
             "-newkey",  "ec",
             "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes",   "-sha256",
             "-days",    "30",
             "-subj",    "/CN=Quorvane Test CA",
             "-keyout",  name + ".key",
             "-out",     name + ".pem",
             "-addext",  "basicConstraints=critical,CA:TRUE",
             "-addext",  "keyUsage=critical,keyCertSign,cRLSign"});
  }

  static void make_server(const QString& name, const QString& ca, const QString& san) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-sha256", "-subj", "/CN=localhost", "-keyout", name + ".key", "-out", name + ".csr"});
    QFile ext(file(name + ".cnf"));
    ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
    ext.write((san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n").toUtf8());
    ext.close();
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-sha256", "-days", "30", "-extfile", name + ".cnf", "-out",
             name + ".pem"});
  }

  // Returns a null certificate when the file is missing or holds no certificate; the test asserts
  // against that before relying on any of them.
  static QSslCertificate cert(const QString& name) {
    auto list = QSslCertificate::fromPath(file(name + ".pem"));
    return list.isEmpty() ? QSslCertificate() : list.first();
  }

  // Static inline, so one directory is shared by every test of the suite; it is created in
  // SetUpTestSuite and deleted, with its files, in TearDownTestSuite.
  static inline QTemporaryDir* dir_ = nullptr;
};

TEST_F(ExtraRootTest, OnlyChainsSignedUpToThatExactRootForTheHostVerify) {
  auto root = ExtraRoot::from_pem_file(file("ca.pem"));
  ASSERT_TRUE(root) << root.error();
  ASSERT_FALSE(cert("server").isNull());
  ASSERT_FALSE(cert("forged").isNull());
  // The look-alike carries the very same subject and issuer names as the trusted CA.
  ASSERT_EQ(cert("lookalike").subjectInfo(QSslCertificate::CommonName),
            cert("ca").subjectInfo(QSslCertificate::CommonName));

  struct Case {
    const char* name;
    QList<QSslCertificate> chain;
    QString host;
    bool trusted;
  };
  // The forged chains fail even when the real CA is sent along, because only the signature ties a
  // certificate to the trusted root. A chain holding just the trusted CA is refused too.
  const Case cases[] = {
      {"server certificate, address", {cert("server")}, "127.0.0.1", true},
      {"server certificate, name", {cert("server")}, "localhost", true},
      {"with the root sent along", {cert("server"), cert("ca")}, "127.0.0.1", true},
      {"another host", {cert("server")}, "service.example", false},
      {"another address", {cert("server")}, "127.0.0.2", false},
      {"signed by the look-alike", {cert("forged")}, "127.0.0.1", false},
      {"look-alike sent along", {cert("forged"), cert("lookalike")}, "127.0.0.1", false},
      {"look-alike claiming the real root", {cert("forged"), cert("ca")}, "127.0.0.1", false},
      {"the root itself", {cert("ca")}, "127.0.0.1", false},
      {"no chain", {}, "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(root->verifies(c.chain, c.host), c.trusted) << c.name;
}

TEST_F(ExtraRootTest, FileWithoutACertificateIsAnError) {
  EXPECT_FALSE(ExtraRoot::from_pem_file(file("missing.pem")));
  // The key file exists but holds no certificate block, so the error must name that case rather
  // than a missing file.
  auto key_only = ExtraRoot::from_pem_file(file("ca.key"));
  ASSERT_FALSE(key_only);
  EXPECT_NE(key_only.error().find("holds no PEM certificate"), std::string::npos)
      << key_only.error();
}

}  // namespace
}  // namespace quorvane::shell
