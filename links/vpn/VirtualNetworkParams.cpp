// The VPN settings record (see VirtualNetworkParams.h).
#include "links/vpn/VirtualNetworkParams.h"

#include "records/RecordSync.h"

// Moves a VPN settings record to and from its XML element and holds the two constant tables that
// go with it. SyncXML serves both directions: bWrite picks reading or writing, so one list of
// element names and one order covers both. FromXML and ToXML are thin ways into it, and
// SyncEnabledText handles the elements that pair a switch with a text. Failures are gathered in
// one flag rather than ending the pass.
const wchar_t* const OPEN_VPN_TYPE_NAME = L"Open VPN";

const SXMLEnumText g_VPNCompressionEnums[4] = {
    {0, L"Undefined"}, {1, L"Default"}, {2, L"No"}, {3, L"Yes"}};

namespace {

// An element with the attribute vrx:Enable and a text; false when missing.
bool SyncEnabledText(CEasyXMLNode& xnParams, const wchar_t* wszName, bool& bEnable, std::wstring& wsText,
                     bool bWrite) {
  CEasyXMLNode xn = xnParams.SyncChild(wszName, mu::g_wszSystemNamespaceURI, bWrite);
  if (!xn.IsValid()) return false;
  bool bAll = mu::SyncXMLAttribute(xn, L"vrx:Enable", bEnable, bWrite);
  if (bWrite)
    bAll &= xn.SetTextValue(wsText);
  else if (!xn.GetTextValue(wsText))
    wsText.clear();  // an element without text holds the empty text
  return bAll;
}

}  // namespace

bool SVirtualNetworkParams::SyncXML(CEasyXMLNode& xnParams, bool bWrite) {
  if (!xnParams.IsValid()) return false;
  // The &= on bool evaluates its right side even when bAll is already false, so one missing
  // element does not keep the later ones from being read or written.
  bool bAll = true;
  CEasyXMLNode xnTypes = xnParams.SyncChild(L"vrx:VPNTypes", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnTypes.IsValid()) {
    bAll &= mu::SyncXMLTextList(xnTypes, L"vrx:VPNType", L"vrx:Name", m_vVPNTypes, bWrite);
  } else {
    bAll = false;
  }
  bAll &= mu::SyncXMLAttribute(xnParams, L"vrx:VPNType", m_wstrVPNType, bWrite);

  CEasyXMLNode xnRouting = xnParams.SyncChild(L"vrx:RoutingNetwork", mu::g_wszSystemNamespaceURI, bWrite);
  bAll &= xnRouting.IsValid() && mu::SyncXMLAttribute(xnRouting, L"vrx:Enable", m_bRoutingNetwork, bWrite);
  bAll &= mu::SyncXMLChild(xnParams, L"vrx:ServerAddress", m_wstrServerAddress, bWrite);
  bAll &= SyncEnabledText(xnParams, L"vrx:Certificate", m_bUseCertificate, m_wstrCertificate, bWrite);

  if (bWrite) {
    // The value is looked up before the element is created. With m_eCompression at 7, say, no row
    // matches, so no vrx:Compression is written and the result is false, while the elements after
    // it are still written.
    bool bKnown = false;
    for (const SXMLEnumText& row : g_VPNCompressionEnums) bKnown |= row.iValue == m_eCompression;
    if (bKnown) {
      CEasyXMLNode xnCompression = xnParams.SyncChild(L"vrx:Compression", mu::g_wszSystemNamespaceURI, true);
      bAll &= mu::SyncXMLAttributeEnum(xnCompression, L"vrx:Enable", m_eCompression, g_VPNCompressionEnums, true);
    } else {
      bAll = false;
    }
  } else {
    CEasyXMLNode xnCompression = xnParams.SyncChild(L"vrx:Compression", mu::g_wszSystemNamespaceURI, false);
    // The && keeps the attribute call away from an invalid node, so m_eCompression keeps its
    // former value when the element is missing.
    bAll &= xnCompression.IsValid() &&
            mu::SyncXMLAttributeEnum(xnCompression, L"vrx:Enable", m_eCompression, g_VPNCompressionEnums, false);
  }

  bAll &= SyncEnabledText(xnParams, L"vrx:PrivateKey", m_bUsePrivateKey, m_wstrPrivateKey, bWrite);
  bAll &= SyncEnabledText(xnParams, L"vrx:CACertificate", m_bUseCACertificate, m_wstrCACertificate, bWrite);
  bAll &= SyncEnabledText(xnParams, L"vrx:Authentication", m_bUseAuthentication, m_wstrAuthentication, bWrite);
  bAll &= SyncEnabledText(xnParams, L"vrx:ConfigurationFile", m_bUseConfigurationFile, m_wstrConfigurationFile,
                          bWrite);
  return bAll;
}

bool SVirtualNetworkParams::ToXML(CEasyXMLNode& xnParent) {
  CEasyXMLNode xnParams = xnParent.AppendChild(L"vrx:VPNParams", mu::g_wszSystemNamespaceURI);
  // When SyncXML fails, the new child is not taken out again: false can mean a partly filled
  // element under xnParent.
  return xnParams.IsValid() && SyncXML(xnParams, true);
}
