#include "net/curl/trust.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "util/base64.hpp"

namespace kiv::net::curl {
namespace {

// A new TLS connection is about to shake hands. Adds the accepted certificate
// to its roots and lets it anchor a chain by itself (it may be a leaf of an
// unknown CA).
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->pacer.handshakeStarting();
  transfer->tlsBegun = true;
  if (transfer->trustCert == nullptr) return CURLE_OK;
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_add_cert(store, transfer->trustCert);  // a duplicate is harmless
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return CURLE_OK;
}

bool readable(const char* path) { return path != nullptr && *path != '\0' && ::access(path, R_OK) == 0; }

// libcurl's pin of a certificate's public key: "sha256//" and the base64 of
// the SHA-256 of its DER SubjectPublicKeyInfo. Empty when it cannot be made.
std::string publicKeyPin(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char* der = nullptr;
  const int length = key == nullptr ? -1 : i2d_PUBKEY(key, &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return "";
  return "sha256//" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digestLength));
}

}  // namespace

void setTrustedRoots(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                     bool trustsACertificate) {
  const char* defaultCa = nullptr;
  const char* defaultCaPath = nullptr;
  curl_easy_getinfo(exchange.handle(), CURLINFO_CAINFO, &defaultCa);
  curl_easy_getinfo(exchange.handle(), CURLINFO_CAPATH, &defaultCaPath);
  if (options.caFile) {
    set(CURLOPT_CAINFO, options.caFile->c_str());
    set(CURLOPT_CAPATH, nullptr);
  }
  if (trustsACertificate) {
    bool rootsReadable =
        options.caFile ? readable(options.caFile->c_str()) : readable(defaultCa) || readable(defaultCaPath);
    if (!rootsReadable) {
      set(CURLOPT_CAINFO, nullptr);
      set(CURLOPT_CAPATH, nullptr);
    }
    // A fresh store per connection: the certificate is added to this client's roots only.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A pin that cannot be made still pins: no key matches it.
    if (options.requireTrustedKey) {
      std::string pin = publicKeyPin(exchange.transfer.trustCert);
      set(CURLOPT_PINNEDPUBLICKEY, pin.empty() ? "sha256//unusable" : pin.c_str());
    }
  }
  set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  set(CURLOPT_SSL_CTX_DATA, &exchange.transfer);
}

}  // namespace kiv::net::curl
