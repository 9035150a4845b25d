// SVirtualNetworkParams: the VPN settings, the element "vrx:VPNParams"
// directly under the root of the device application's parameters file.
// The children are written in the order vrx:VPNTypes, vrx:RoutingNetwork,
// vrx:ServerAddress, vrx:Certificate, vrx:Compression, vrx:PrivateKey,
// vrx:CACertificate, vrx:Authentication, vrx:ConfigurationFile; reading
// leaves the fields of a missing element unchanged.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

// The selected VPN type that starts OpenVPN.
extern const wchar_t* const OPEN_VPN_TYPE_NAME;

struct SVirtualNetworkParams {
  enum ECompression : int { ecUndefined = 0, ecDefault = 1, ecNo = 2, ecYes = 3 };

  bool m_bUseCertificate = false;
  bool m_bUsePrivateKey = false;
  bool m_bUseCACertificate = false;
  bool m_bRoutingNetwork = false;  // tun when true, tap when false
  bool m_bUseAuthentication = false;
  bool m_bUseConfigurationFile = false;
  std::wstring m_wstrVPNType;
  std::wstring m_wstrServerAddress;
  std::wstring m_wstrCertificate;
  std::wstring m_wstrPrivateKey;
  std::wstring m_wstrCACertificate;
  std::wstring m_wstrAuthentication;
  std::wstring m_wstrConfigurationFile;
  ECompression m_eCompression = ecUndefined;
  std::vector<std::wstring> m_vVPNTypes;

  void Reset() { *this = SVirtualNetworkParams(); }
  // "tun0" when routed, else "tap0".
  const wchar_t* GetLinuxNetworkInterfaceName() const { return m_bRoutingNetwork ? L"tun0" : L"tap0"; }
  // Reads (false) or writes (true) inside the vrx:VPNParams node; true when
  // every element was present and read, or every value written.
  bool SyncXML(CEasyXMLNode& xnParams, bool bWrite);
  bool FromXML(CEasyXMLNode& xnParams) { return SyncXML(xnParams, false); }
  // Appends a new vrx:VPNParams child and writes into it.
  bool ToXML(CEasyXMLNode& xnParent);
  // Client mode: certificate, key and CA certificate all used.
  bool IsClientMode() const { return m_bUseCertificate && m_bUsePrivateKey && m_bUseCACertificate; }
};

// The compression table ("Undefined", "Default", "No", "Yes").
extern const SXMLEnumText g_VPNCompressionEnums[4];
