#pragma once

#include <openssl/x509.h>

#include <string>

#include "model/records.hpp"
#include "util/x509.hpp"

// What the operator is shown of a certificate before accepting it.
namespace kiv::net {

// The SHA-256 digest of the DER encoding as 32 lower-case hex pairs joined by ":".
std::string certificateFingerprint(X509* cert);

// "2031-05-17 09:30:00 +0000 UTC".
std::string certificateTimeText(const ASN1_TIME* time);

// Subject, validity and fingerprint of `cert`, which the record keeps.
model::CertificateInfo describeCertificate(const X509Ptr& cert);

}  // namespace kiv::net
