#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "model/metadata.hpp"
#include "util/error.hpp"
#include "util/x509.hpp"

namespace kiv::model {

// The base of every stored record: the prefix of its configuration keys.
struct Model {
  std::string Prefix;
};

// The system file "/etc/KIVSystem". MasterKey and Token hold raw bytes.
struct System : Model {
  std::string Version;
  std::string PreVersion;
  std::string MasterKey;
  std::string Token;
  std::string Cipher;
  std::string BlockSize;
  std::string Padding;
  std::string AuthToken;

  static std::span<const Field<System>> Fields();
  std::string Name() const { return "System"; }
  Status Validate() const;
  Status Print(std::string_view ignored, std::ostream& writer) const;
};

// The Drovik endpoint, service account and extension transport settings.
struct Drovik : Model {
  std::string URL;
  std::string FingerPrints;
  std::string Username;  // this run only
  std::string Password;  // this run only
  std::string ServiceUser;
  std::string ServicePass;
  std::string AMQPHost;
  std::string AMQPPort;
  std::string AMQPUsername;
  std::string AMQPPassword;
  std::string AMQPExchange;
  std::string AMQPRoutingKey;
  std::string AMQPQueue;
  std::string AMQPVHost;
  std::string AmqpPrefix;
  std::string AMQPUseSSL;
  std::string AMQPFingerPrints;
  std::string AMQPAceeptAllSSL;
  std::string AMQPBoot;
  std::string MQTTTriplet;
  std::string MQTTToken;
  std::string MQTTMonitor;
  std::string MQTTRespond;
  std::string MQTTBoot;
  std::string ExtensionUUID;

  static std::span<const Field<Drovik>> Fields();
  std::string Name() const { return "Drovik Setting for Lumtra"; }
  Status Validate() const;
  Status Print(std::string_view ignored, std::ostream& writer) const;
  // Shows only the fields whose key names occur in `fields` ("url username password").
  Status PrintByFields(std::string_view fields, std::ostream& writer) const;
};

// The connection to the AMQP broker.
struct Amqp : Model {
  std::string Host;
  std::string Port;
  std::string FingerPrints;
  std::string VHost;
  std::string Exchange;
  std::string RoutingKey;
  std::string Queue;
  std::string Username;
  std::string Password;

  static std::span<const Field<Amqp>> Fields();
  std::string Name() const { return "AMQP"; }
  Status Validate() const;
  Status Print(std::string_view ignored, std::ostream& writer) const;
};

// A server certificate as shown to the operator before it is trusted; never stored.
struct CertificateInfo {
  std::string CommonName;
  std::string OrgUnit;
  std::string Org;
  std::string Locality;
  std::string Province;
  std::string Country;
  std::string NotBefore;
  std::string NotAfter;
  std::string FingerPrints;
  X509Ptr X509Cert;

  static std::span<const Field<CertificateInfo>> Fields();
  std::string Name() const { return "Certificate"; }
  Status Validate() const;
  Status Print(std::string_view ignored, std::ostream& writer) const;
};

}  // namespace kiv::model
