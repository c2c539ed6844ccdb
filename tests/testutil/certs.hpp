#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/x509.hpp"

namespace kiv::testing {

// A certificate and its private key, as PEM, generated at test time.
struct TestCert {
  std::string certPem;
  std::string keyPem;
  X509Ptr cert;
  // Writes cert.pem and key.pem into `dir`; returns their paths.
  std::pair<std::filesystem::path, std::filesystem::path> writeTo(const std::filesystem::path& dir,
                                                                  const std::string& stem) const;
};

struct CertOptions {
  std::string commonName = "localhost";
  std::string org = "Test Org";
  std::string orgUnit = "Test Unit";
  std::string locality = "Test City";
  std::string province = "Test Province";
  std::string country = "US";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  // The private key (PEM) to certify instead of a fresh one: a certificate
  // re-issued for the same key.
  std::string keyPem;
  long validFromSeconds = -3600;  // relative to now
  long validForSeconds = 86400L * 365;
};

// Options for a certificate that names only `host` (no IP address).
CertOptions forHostOnly(const std::string& host);
// Options for a certificate that expired a month ago.
CertOptions expired();

// A self-signed server certificate.
TestCert makeSelfSigned(const CertOptions& options = {});
// A certificate authority, and a leaf signed by it (the usual company-CA case).
TestCert makeCa(const std::string& commonName = "Test CA");
TestCert makeLeaf(const TestCert& ca, const CertOptions& options = {});

}  // namespace kiv::testing
