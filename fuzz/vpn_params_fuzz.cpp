// Feeds arbitrary text as a vrx:VPNParams document: reading it never
// fails hard, and what was read is written and read back to the same
// record.
#include <cstddef>
#include <cstdint>

#include "core/XmlDocument.h"
#include "links/vpn/VirtualNetworkParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 15) return 0;
  CEasyXML doc;
  CEasyXMLNode xnRoot = doc.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
  if (!xnRoot.IsValid()) return 0;
  SVirtualNetworkParams p;
  (void)p.FromXML(xnRoot);
  CEasyXML out;
  CEasyXMLNode xnOut = out.AddRoot(L"vrx:Root", mu::g_wszSystemNamespaceURI);
  if (!p.ToXML(xnOut)) return 0;
  SVirtualNetworkParams q;
  CEasyXMLNode xnBack = out.GetRoot().GetChildByName(L"vrx:VPNParams");
  if (!q.FromXML(xnBack)) __builtin_trap();
  if (q.m_vVPNTypes != p.m_vVPNTypes || q.m_wstrVPNType != p.m_wstrVPNType ||
      q.m_bUseCertificate != p.m_bUseCertificate || q.m_eCompression != p.m_eCompression)
    __builtin_trap();
  return 0;
}
