#pragma once

#include <openssl/x509.h>

#include <memory>

namespace kiv {

// A parsed X.509 certificate, shared between the code that shows it to the
// operator and the clients that trust it.
using X509Ptr = std::shared_ptr<X509>;

inline X509Ptr adoptX509(X509* cert) { return X509Ptr(cert, X509_free); }

}  // namespace kiv
