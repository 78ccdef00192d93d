/*
 * Loads one PEM root certificate with OpenSSL and checks a server's certificate chain against it
 * as the only trust anchor. from_pem_file reads the whole file into a memory BIO and keeps the
 * first parsed X509 in a shared pointer. verifies turns each Qt certificate into an OpenSSL object
 * through its DER bytes and builds a fresh store that holds only that root. It passes the rest of
 * the chain as untrusted intermediates, then has OpenSSL verify it for server use and the given
 * host name or IP address. The unique_ptr aliases tie each OpenSSL object to its free function, so
 * every early return releases what was already built.
 */
#include "shell/extra_root.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QHostAddress>
#include <memory>

namespace quorvane::shell {
namespace {

// Lets a plain OpenSSL free function serve as a unique_ptr deleter without storing a function
// pointer in each object.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void free_certificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_certificates>>;

// Null when the DER bytes do not parse; d2i_X509 advances the pointer it is given, which is why a
// local copy of the data pointer is passed.
X509Ptr to_x509(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  return X509Ptr(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

Result<ExtraRoot> ExtraRoot::from_pem_file(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    return Error{"cannot read " + file.toStdString() + ": " + in.errorString().toStdString()};
  }
  const QByteArray pem = in.readAll();
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
  X509* root = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (root == nullptr) {
    ERR_clear_error();  // the failed read's entries must not surface in a later TLS call's error
    return Error{file.toStdString() + " holds no PEM certificate"};
  }
  return ExtraRoot(std::shared_ptr<X509>(root, X509_free));
}

bool ExtraRoot::verifies(const QList<QSslCertificate>& chain, const QString& host) const {
  if (chain.isEmpty() || !root_) return false;
  StorePtr store(X509_STORE_new());
  X509Ptr leaf = to_x509(chain.first());
  StackPtr intermediates(sk_X509_new_null());
  // The first certificate is the leaf being checked, so intermediates are taken from index 1 on; a
  // single-certificate chain leaves the stack empty.
  if (!store || !leaf || !intermediates || X509_STORE_add_cert(store.get(), root_.get()) != 1) {
    return false;
  }
  for (qsizetype i = 1; i < chain.size(); ++i) {
    X509Ptr next = to_x509(chain[i]);
    if (!next || sk_X509_push(intermediates.get(), next.get()) == 0) return false;
    next.release();  // owned by the stack now
  }

  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name = host.toStdString();
  const bool named = QHostAddress(host).isNull()
                         ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  return named && X509_verify_cert(context.get()) == 1;
}

}  // namespace quorvane::shell
