/*
 * Makes X.509 certificates and keys for tests with OpenSSL. The public makers differ only in the
 * options and the issuer they hand to build, which creates the key, fills in the certificate,
 * signs it and returns it both as PEM text and as an object. A CA is passed on as a TestCert:
 * makeLeaf reads its key back from the PEM text and takes the issuer name from its certificate.
 * OpenSSL failures that are checked are thrown as std::runtime_error.
 */
#include "testutil/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kiv::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return KeyPtr(key, EVP_PKEY_free);
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so a server can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

void addName(X509_NAME* name, const char* field, const std::string& value) {
  // An empty option leaves the attribute out of the subject instead of adding it with no value.
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

// The context supplies the certificates that values such as "hash" are computed from, so the
// public key must be set before this is called. X509_add_ext stores a copy, which is why the
// extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The BIO reads the caller's string in place. Text that holds no readable key gives a null
// pointer, not an exception.
KeyPtr keyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return KeyPtr(key, EVP_PKEY_free);
}

// Without an issuer the certificate names itself as issuer and is signed with its own key. Signing
// comes last because the signature covers all the fields set before it.
TestCert build(const CertOptions& options, bool isCa, X509* issuerCert, EVP_PKEY* issuerKey) {
  // Counts on across calls, so certificates of one CA made in this process have different serials;
  // the first gets 1001.
  static long serial = 1000;
  KeyPtr key = options.keyPem.empty() ? newKey() : keyFromPem(options.keyPem);
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.validFromSeconds + options.validForSeconds);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  addName(name, "C", options.country);
  addName(name, "ST", options.province);
  addName(name, "L", options.locality);
  addName(name, "O", options.org);
  addName(name, "OU", options.orgUnit);
  addName(name, "CN", options.commonName);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // has to be complete by now.
  X509* issuer = issuerCert != nullptr ? issuerCert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  if (isCa) {
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& dns : options.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) addExtension(cert, issuer, NID_subject_alt_name, san);
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, and 0 on failure. `cert` is still a plain pointer
  // here, so it is freed by hand before the throw.
  if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) == 0) {
    X509_free(cert);
    throw std::runtime_error("X509_sign failed");
  }
  TestCert result;
  result.certPem = pemOf(cert);
  result.keyPem = pemOf(key.get());
  result.cert = adoptX509(cert);
  return result;
}

}  // namespace

// The stem "server" gives server.pem and server-key.pem in `dir`.
std::pair<std::filesystem::path, std::filesystem::path> TestCert::writeTo(const std::filesystem::path& dir,
                                                                          const std::string& stem) const {
  auto certPath = dir / (stem + ".pem");
  auto keyPath = dir / (stem + "-key.pem");
  std::ofstream(certPath) << certPem;
  std::ofstream(keyPath) << keyPem;
  return {certPath, keyPath};
}

CertOptions forHostOnly(const std::string& host) {
  CertOptions options;
  options.commonName = host;
  options.dnsNames = {host};
  // Emptied so that no default address stays on the certificate; it then matches by name alone.
  options.ipAddresses = {};
  return options;
}

CertOptions expired() {
  CertOptions options;
  // Valid from 30 days ago for one day, so it ran out 29 days ago.
  options.validFromSeconds = -86400L * 30;
  options.validForSeconds = 86400L;
  return options;
}

// Not marked as a CA: it gets the names and the server usage of a leaf.
TestCert makeSelfSigned(const CertOptions& options) { return build(options, false, nullptr, nullptr); }

TestCert makeCa(const std::string& commonName) {
  CertOptions options;
  options.commonName = commonName;
  options.dnsNames.clear();
  options.ipAddresses.clear();
  return build(options, true, nullptr, nullptr);
}

TestCert makeLeaf(const TestCert& ca, const CertOptions& options) {
  KeyPtr caKey = keyFromPem(ca.keyPem);
  return build(options, false, ca.cert.get(), caKey.get());
}

}  // namespace kiv::testing
