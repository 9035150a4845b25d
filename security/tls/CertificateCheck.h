// The client role's check of the server's certificates with libcrypto:
// standard path validation (RFC 5280, validity period included) against the
// unit's trusted certificates, the further certificates as intermediates,
// and the name the certificate must be issued for (RFC 6125; an address
// is checked as an address). Also reads the RSA public key out of the
// server's own certificate.
#pragma once

#include <string>
#include <vector>

namespace tls {

// The unit's trusted certificates: etc/velmarix/data/VRX/TrustedCertificates.pem
// under the unit's root, else the root's etc/ssl/certs/ca-certificates.crt.
std::string GetTrustedCertificatesPath();

// DER certificates, the server's own first; an empty name checks the chain
// only. False with a short reason in sReason (never secret).
[[nodiscard]] bool VerifyServerCertificates(const std::vector<std::string>& vCertificates, const std::string& sName,
                                            std::string& sReason);

// The big-endian modulus and exponent of an rsaEncryption key in the DER
// certificate; false for any other key.
[[nodiscard]] bool GetCertificateRSAKey(const std::string& sCertificate, std::string& sModulus,
                                        std::string& sExponent);

}  // namespace tls
