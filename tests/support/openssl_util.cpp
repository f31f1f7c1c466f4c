/*
 * Wraps libcrypto calls so that what they allocate is held by an Owned pointer and freed on every
 * return path. A failed helper gives null or false and leaves the cause in the thread's error
 * queue; only the PEM writers turn it into a base::Error, through OpensslReason. A caller of the
 * others that wants the cause must fetch it before further libcrypto calls add to the queue.
 */
#include "support/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace tovu::testsupport {

void OpensslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpensslFree::operator()(X509* p) const { X509_free(p); }
void OpensslFree::operator()(X509_REQ* p) const { X509_REQ_free(p); }
void OpensslFree::operator()(X509_NAME* p) const { X509_NAME_free(p); }
void OpensslFree::operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
void OpensslFree::operator()(BIO* p) const { BIO_free(p); }
void OpensslFree::operator()(BIGNUM* p) const { BN_free(p); }

std::string OpensslReason(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Drops the errors queued after the one just taken, so that a later failure does not report them
  // as its own.
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

Owned<BIO> MemBio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Owned<X509_NAME> CommonName(const std::string& cn) {
  Owned<X509_NAME> name(X509_NAME_new());
  if (!name || !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(cn.data()),
                                           static_cast<int>(cn.size()), -1, 0)) {
    return nullptr;
  }
  return name;
}

bool AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  // X509_add_ext appends (-1) a copy, so `ext` is still owned here and freed on return.
  return ext && X509_add_ext(cert, ext.get(), -1);
}

namespace {

base::Result<std::string> ToPEM(int (*write)(BIO*, void*), void* what) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get(), what)) return base::Fail(base::Error::New(OpensslReason("writing PEM")));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

base::Result<std::string> CertPEM(X509* cert) {
  return ToPEM([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
}

base::Result<std::string> KeyPEM(EVP_PKEY* key) {
  return ToPEM(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
}

}  // namespace tovu::testsupport
