/*
 * Describes the stored and shown records as tables that tie a field name to a member pointer and
 * its tags. Validate and Print hold no knowledge of single fields: they take a snapshot through
 * GetModelMetaData, which walks the table, and work on names, labels and flags. A member without a
 * row is therefore neither checked, printed nor copied by CopyModel. Adding a field means adding
 * the member and its row; the array takes its size from the rows.
 */
#include "model/records.hpp"

#include <array>

#include "model/print.hpp"

namespace kiv::model {
namespace {
// Flags are text because parseKeyTag compares them with "true"; a flag left out of a row stays
// empty and reads as false.
constexpr std::string_view T = "true";

template <Record R>
Status printRecord(const R& record, std::string_view ignored, std::ostream& writer) {
  // PrintModel leaves out temporary fields and those whose key name occurs in `ignored`. The
  // prefix never shows: its tag has an empty key name, and an empty text is found in any
  // `ignored`, even an empty one.
  return writeText(writer, PrintModel(record.Name(), ignored, record));
}
}  // namespace

// One row per field, in declaration order.
// clang-format off
std::span<const Field<System>> System::Fields() {
  using F = Field<System>;
  // Static, because the returned span only points at the rows; they are built on the first call
  // and shared by later ones. The base row is known as "Prefix" in snapshots and to SetModelValue,
  // not by the "Model" written here. Every other row is required, so a System validates only when
  // all eight values are filled.
  static const std::array kFields{
      F{"Model", FieldKind::Base, &System::Prefix, {}},
      F{"Version", FieldKind::Text, &System::Version, {.key = "version", .display = "Version", .required = T}},
      F{"PreVersion", FieldKind::Text, &System::PreVersion,
        {.key = "preVersion", .display = "Previous Version", .required = T}},
      F{"MasterKey", FieldKind::Text, &System::MasterKey,
        {.key = "masterkey", .display = "Master Key", .encoded = T, .required = T}},
      F{"Token", FieldKind::Text, &System::Token, {.key = "token", .display = "Token", .encoded = T, .required = T}},
      F{"Cipher", FieldKind::Text, &System::Cipher,
        {.key = "cipher", .display = "Cipher of encryption", .encoded = T, .required = T}},
      F{"BlockSize", FieldKind::Text, &System::BlockSize,
        {.key = "blocksize", .display = "BlockSize of encryption", .encoded = T, .required = T}},
      F{"Padding", FieldKind::Text, &System::Padding,
        {.key = "padding", .display = "Padding or not", .encoded = T, .required = T}},
      F{"AuthToken", FieldKind::Text, &System::AuthToken,
        {.key = "deployer.auth_token", .display = "Authentication Token", .required = T}},
  };
  return kFields;
}

std::span<const Field<Drovik>> Drovik::Fields() {
  using F = Field<Drovik>;
  constexpr auto K = FieldKind::Text;
  // Labels must differ within a table: the printing code collects rows by label, so two shown
  // fields with the same one would both print the value of the field that comes later in name
  // order. Encoding and encryption are separate flags: ServicePass sets both, AMQPPassword only
  // the second. No AMQP or MQTT field is required, so a record without these transports still
  // validates.
  static const std::array kFields{
      F{"Model", FieldKind::Base, &Drovik::Prefix, {}},
      F{"URL", K, &Drovik::URL, {.key = "url", .display = "Drovik URL", .required = T}},
      F{"FingerPrints", K, &Drovik::FingerPrints, {.key = "fingerprints_sha_256", .display = "Drovik Finger Prints"}},
      F{"Username", K, &Drovik::Username,
        {.key = "username", .display = "Username", .required = T, .temporary = T}},
      F{"Password", K, &Drovik::Password,
        {.key = "password", .display = "Password", .encoded = T, .encrypt = T, .required = T, .temporary = T}},
      F{"ServiceUser", K, &Drovik::ServiceUser, {.key = "sauser", .display = "Lumtra Service Account", .required = T}},
      F{"ServicePass", K, &Drovik::ServicePass,
        {.key = "sapass", .display = "Lumtra Service Password", .encoded = T, .encrypt = T, .required = T}},
      F{"AMQPHost", K, &Drovik::AMQPHost, {.key = "amqp-host", .display = "AMQP Host"}},
      F{"AMQPPort", K, &Drovik::AMQPPort, {.key = "amqp-port", .display = "AMQP Port"}},
      F{"AMQPUsername", K, &Drovik::AMQPUsername, {.key = "amqp-xuser", .display = "AMQP Username"}},
      F{"AMQPPassword", K, &Drovik::AMQPPassword, {.key = "amqp-xpass", .display = "AMQP Password", .encrypt = T}},
      F{"AMQPExchange", K, &Drovik::AMQPExchange, {.key = "amqp-exchange", .display = "AMQP Exchange"}},
      F{"AMQPRoutingKey", K, &Drovik::AMQPRoutingKey, {.key = "amqp-routingkey", .display = "AMQP Routing Key"}},
      F{"AMQPQueue", K, &Drovik::AMQPQueue, {.key = "amqp-queue", .display = "AMQP Queue"}},
      F{"AMQPVHost", K, &Drovik::AMQPVHost, {.key = "amqp-vhost", .display = "AMQP vHost"}},
      F{"AmqpPrefix", K, &Drovik::AmqpPrefix, {.key = "amqp-prefix", .display = "AMQP Prefix"}},
      F{"AMQPUseSSL", K, &Drovik::AMQPUseSSL, {.key = "amqp-use-ssl", .display = "AMQP Use SSL"}},
      F{"AMQPFingerPrints", K, &Drovik::AMQPFingerPrints,
        {.key = "amqp-fingerprints_sha_256", .display = "AMQP Finger Prints"}},
      F{"AMQPAceeptAllSSL", K, &Drovik::AMQPAceeptAllSSL,
        {.key = "amqp-accept-all-ssl", .display = "AMQP Accept All SSL"}},
      F{"AMQPBoot", K, &Drovik::AMQPBoot, {.key = "amqp-boot", .display = "AMQP Enabled"}},
      F{"MQTTTriplet", K, &Drovik::MQTTTriplet, {.key = "mqtt.ext-triplet", .display = "MQTT Triplet"}},
      F{"MQTTToken", K, &Drovik::MQTTToken,
        {.key = "mqtt.ext-token", .display = "MQTT Token", .encoded = T, .encrypt = T}},
      F{"MQTTMonitor", K, &Drovik::MQTTMonitor, {.key = "mqtt.topic-to-monitor", .display = "MQTT Topic of Monitor"}},
      F{"MQTTRespond", K, &Drovik::MQTTRespond,
        {.key = "mqtt.topic-to-respond", .display = "MQTT Topic of Response"}},
      F{"MQTTBoot", K, &Drovik::MQTTBoot, {.key = "mqtt.boot", .display = "MQTT Enabled"}},
      F{"ExtensionUUID", K, &Drovik::ExtensionUUID, {.key = "extension-uuid", .display = "Lumtra extension UUID"}},
  };
  return kFields;
}

std::span<const Field<Amqp>> Amqp::Fields() {
  using F = Field<Amqp>;
  constexpr auto K = FieldKind::Text;
  // FingerPrints is the only keyed field that may stay empty. Key names lying inside others matter
  // to Print: an `ignored` of "vhost" hides "host" as well, because "host" occurs in that text.
  static const std::array kFields{
      F{"Model", FieldKind::Base, &Amqp::Prefix, {}},
      F{"Host", K, &Amqp::Host, {.key = "host", .display = "Host(read from Drovik)", .required = T}},
      F{"Port", K, &Amqp::Port, {.key = "port", .display = "Port(read from Drovik)", .required = T}},
      F{"FingerPrints", K, &Amqp::FingerPrints, {.key = "fingerprints_sha_256", .display = "Finger Prints"}},
      F{"VHost", K, &Amqp::VHost, {.key = "vhost", .display = "vHost(read from Drovik)", .required = T}},
      F{"Exchange", K, &Amqp::Exchange, {.key = "exchange", .display = "Exchange(read from Drovik)", .required = T}},
      F{"RoutingKey", K, &Amqp::RoutingKey,
        {.key = "routingkey", .display = "RoutingKey(read from --amqp-route-key)", .required = T}},
      F{"Queue", K, &Amqp::Queue, {.key = "queue", .display = "Queue(read from --amqp-queue)", .required = T}},
      F{"Username", K, &Amqp::Username, {.key = "xuser", .display = "Username(read from Drovik)", .required = T}},
      F{"Password", K, &Amqp::Password,
        {.key = "xpass", .display = "Password(read from --amqp-pass)", .encrypt = T, .required = T}},
  };
  return kFields;
}

std::span<const Field<CertificateInfo>> CertificateInfo::Fields() {
  using F = Field<CertificateInfo>;
  using C = CertificateInfo;
  constexpr auto K = FieldKind::Text;
  // There is no base row, so snapshots of this record hold no "Prefix". The X509Cert row has no
  // member pointer: its Opaque kind makes the snapshot use the placeholder and SetModelValue pass
  // it by, so the null pointer is not followed and CopyModel leaves the certificate out. The
  // substring test of Print is case-sensitive: "fingerprints_sha_256" does not hide
  // "fingerPrints", while "orgunit" hides "org" too.
  static const std::array kFields{
      F{"CommonName", K, &C::CommonName, {.key = "commonname", .display = "Common Name"}},
      F{"OrgUnit", K, &C::OrgUnit, {.key = "orgunit", .display = "Organizational Unit"}},
      F{"Org", K, &C::Org, {.key = "org", .display = "Organizational"}},
      F{"Locality", K, &C::Locality, {.key = "locality", .display = "Locality"}},
      F{"Province", K, &C::Province, {.key = "province", .display = "Province"}},
      F{"Country", K, &C::Country, {.key = "country", .display = "Country"}},
      F{"NotBefore", K, &C::NotBefore, {.key = "notbefore", .display = "Not Before"}},
      F{"NotAfter", K, &C::NotAfter, {.key = "notafter", .display = "Not After"}},
      F{"FingerPrints", K, &C::FingerPrints, {.key = "fingerPrints", .display = "Finger Prints"}},
      F{"X509Cert", FieldKind::Opaque, nullptr, {.key = "X509Cert", .display = "x509 Certificate", .temporary = T}},
  };
  return kFields;
}

// clang-format on

Status System::Validate() const { return ValidateModelMetaData(Name(), GetModelMetaData(*this)); }
// Username and Password are required although they are temporary, so this fails without them even
// when every stored setting is there.
Status Drovik::Validate() const { return ValidateModelMetaData(Name(), GetModelMetaData(*this)); }
// Only emptiness is tested: a Port of "abc" passes here and is turned away when
// RequestAMQPCertificate parses it.
Status Amqp::Validate() const { return ValidateModelMetaData(Name(), GetModelMetaData(*this)); }
// Succeeds for any certificate, as no row of its table is required.
Status CertificateInfo::Validate() const { return ValidateModelMetaData(Name(), GetModelMetaData(*this)); }

Status System::Print(std::string_view ignored, std::ostream& writer) const {
  return printRecord(*this, ignored, writer);
}
// Username and Password are temporary and so never appear here, whatever `ignored` holds;
// PrintByFields can show them.
Status Drovik::Print(std::string_view ignored, std::ostream& writer) const {
  return printRecord(*this, ignored, writer);
}
Status Amqp::Print(std::string_view ignored, std::ostream& writer) const {
  return printRecord(*this, ignored, writer);
}
Status CertificateInfo::Print(std::string_view ignored, std::ostream& writer) const {
  return printRecord(*this, ignored, writer);
}

// The title is fixed rather than taken from Name(). Rows follow the field table, not the order in
// `fields`: "password url" prints the URL first.
Status Drovik::PrintByFields(std::string_view fields, std::ostream& writer) const {
  return writeText(writer, PrintModelByFields("Drovik Information", fields, *this));
}

}  // namespace kiv::model
