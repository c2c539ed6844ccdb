#include "net/certificate_description.hpp"

#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/peer_text.hpp"
#include "util/sha256.hpp"

namespace kiv::net {
namespace {

// The texts of every subject entry of one kind, in order: the peer chose them.
std::vector<PeerText> subjectValues(X509_NAME* name, int nid) {
  std::vector<PeerText> values;
  for (int index = X509_NAME_get_index_by_NID(name, nid, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(name, nid, index)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) continue;
    values.emplace_back(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
    OPENSSL_free(utf8);
  }
  return values;
}

PeerText joined(const std::vector<PeerText>& values) {
  std::string out;
  for (const auto& value : values) out += (out.empty() ? "" : ",") + value.bytes();
  return PeerText(std::move(out));
}

}  // namespace

std::string certificateFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length < 0) return {};
  std::string text =
      sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)), ":");
  OPENSSL_free(der);
  return text;
}

std::string certificateTimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  // A generalized time may carry a fraction of the second; shown only when not zero.
  std::string fraction;
  if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<size_t>(ASN1_STRING_length(time)));
    if (auto dot = raw.find('.'); dot != std::string_view::npos) {
      auto end = raw.find_first_not_of("0123456789", dot + 1);
      std::string digits(raw.substr(dot + 1, end == std::string_view::npos ? end : end - dot - 1));
      digits.erase(digits.find_last_not_of('0') + 1);
      if (!digits.empty()) fraction = "." + digits;
    }
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

model::CertificateInfo describeCertificate(const X509Ptr& cert) {
  X509* x509 = cert.get();
  X509_NAME* subject = X509_get_subject_name(x509);
  model::CertificateInfo info;
  // The record keeps the subject as the certificate says it; the record's
  // table escapes control characters when it shows them.
  auto commonNames = subjectValues(subject, NID_commonName);
  if (!commonNames.empty()) info.CommonName = commonNames.back().bytes();
  info.OrgUnit = joined(subjectValues(subject, NID_organizationalUnitName)).bytes();
  info.Org = joined(subjectValues(subject, NID_organizationName)).bytes();
  info.Locality = joined(subjectValues(subject, NID_localityName)).bytes();
  info.Province = joined(subjectValues(subject, NID_stateOrProvinceName)).bytes();
  info.Country = joined(subjectValues(subject, NID_countryName)).bytes();
  info.NotBefore = certificateTimeText(X509_get0_notBefore(x509));
  info.NotAfter = certificateTimeText(X509_get0_notAfter(x509));
  info.FingerPrints = certificateFingerprint(x509);
  info.X509Cert = cert;
  return info;
}

}  // namespace kiv::net
