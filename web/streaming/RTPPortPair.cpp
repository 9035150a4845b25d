// A push's even/odd UDP port pair (see RTPPortPair.h).
#include "web/streaming/RTPPortPair.h"

#include "core/FunctionState.h"
#include "transport/ConnectionInterfaces.h"

namespace {

// Reads and forgets what arrives on a push's ports. Stateless, so one
// object serves every pair for the life of the process.
class CDroppingRTPParser final : public IPacketParser {
 public:
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const void*, int,
                     IReturnablePacket*) override {}
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }
};

CDroppingRTPParser g_droppingRTPParser;

// Bound attempts: another socket may take the odd neighbour of a free even
// port between the two binds.
constexpr int kPortPairBindTries = 16;

CStickyPtr<IPacketsReceiver> BindDroppingReceiver(INetworkConnectionsProvider* pProvider, int* piPort) {
  return CStickyPtr<IPacketsReceiver>(pProvider->AcceptPackets(L"", "", piPort, false, &g_droppingRTPParser));
}

}  // namespace

CRTPPortPair::CRTPPortPair(CStickyPtr<IPacketsReceiver> pRTP, CStickyPtr<IPacketsReceiver> pRTCP, int iRTPPort)
    : m_pRTP(std::move(pRTP)), m_pRTCP(std::move(pRTCP)), m_iRTPPort(iRTPPort) {}

CRTPPortPair::~CRTPPortPair() {
  m_pRTP->Disconnect();
  m_pRTCP->Disconnect();
}

std::unique_ptr<CRTPPortPair> CRTPPortPair::Bind(INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("RTPPP::B");
  if (!pProvider) return nullptr;
  for (int iTry = 0; iTry < kPortPairBindTries; ++iTry) {
    // A port of the system's choosing, then its partner: the next one for
    // an even port, the one before for an odd one.
    int iFirst = 0;
    CStickyPtr<IPacketsReceiver> pFirst = BindDroppingReceiver(pProvider, &iFirst);
    if (!pFirst) return nullptr;
    if (iFirst <= 1 || iFirst >= 65535) {
      pFirst->Disconnect();
      continue;
    }
    const bool bEven = iFirst % 2 == 0;
    int iSecond = bEven ? iFirst + 1 : iFirst - 1;
    CStickyPtr<IPacketsReceiver> pSecond = BindDroppingReceiver(pProvider, &iSecond);
    if (!pSecond || iSecond != (bEven ? iFirst + 1 : iFirst - 1)) {
      if (pSecond) pSecond->Disconnect();
      pFirst->Disconnect();
      continue;
    }
    if (bEven) return std::unique_ptr<CRTPPortPair>(new CRTPPortPair(pFirst, pSecond, iFirst));
    return std::unique_ptr<CRTPPortPair>(new CRTPPortPair(pSecond, pFirst, iSecond));
  }
  return nullptr;
}

IPacketsSender* CRTPPortPair::NewSender() { return m_pRTP->CreatePacketsSender(); }
