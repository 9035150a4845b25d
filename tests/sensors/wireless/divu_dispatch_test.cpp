// The "DIVU" interface's dispatch: the wire's status guards the GET pages,
// the two tables route paths exactly, sessions live per connection, and the
// port setter gives the map's answer.
#include <gtest/gtest.h>

#include "tests/sensors/sensor_pages.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;

namespace {

// A request context with a private-data slot, handed back when the
// "connection" ends, as the web front does.
class CSlotContext : public sensortest::CPageContext {
 public:
  explicit CSlotContext(IWebServerExtension* pExtension) : m_pExtension(pExtension) {}
  // The session goes back to the extension that filled the slot. Contexts must therefore be
  // destroyed before the extension, which holds in these tests because the rig is declared first.
  ~CSlotContext() override {
    if (m_pSlot) m_pExtension->ReleasePrivateData(m_pSlot);
  }
  // The address of the slot is handed out, so the extension can store a session on the first
  // request and find it again on the next.
  void** GetPrivateDataPtr() override { return &m_pSlot; }
  void* m_pSlot = nullptr;

 private:
  IWebServerExtension* m_pExtension;
};

// One record serves both methods: sRefresh holds the "refresh" parameter for a GET and the body
// length in decimal for a POST.
struct SCall {
  std::string sHandler, sPath, sRefresh;
  CWSControlSessionContext* pSession;
};
// The handlers are plain function pointers without an object of their own, so what they record has
// to be global. The rig empties it for each test.
std::vector<SCall> g_vCalls;

template <int N>
bool StandInGet(CWSControlWebExtension*, CWSControlSessionContext* pSession, IWebServerExtContext*,
                const std::string& sPath, CURLParamsMap& params) {
  std::string sRefresh;
  params.GetParam("refresh", sRefresh);
  g_vCalls.push_back({"get" + std::to_string(N), sPath, sRefresh, pSession});
  return true;
}
// The same for the POST table, whose rows are counted separately: row 3 here has nothing to do
// with GET row 3.
template <int N>
bool StandInPost(CWSControlWebExtension*, CWSControlSessionContext* pSession, IWebServerExtContext*,
                 const std::string& sPath, CURLParamsMap&, const void*, int iLength) {
  g_vCalls.push_back({"post" + std::to_string(N), sPath, std::to_string(iLength), pSession});
  return true;
}

// The extension keeps a pointer to the wire, so the wire is declared first and outlives it.
struct SDispatchRig {
  CScriptedWire wire;
  CStickyPtr<CWSControlWebExtension> pExt{new AutoDeleteThreadObjectImpl<CWSControlWebExtension>()};
  // Just GET rows 1, 4 and 10 and POST row 3 get a handler. The other rows stay empty, which lets
  // the tests tell a path without a handler from one that is served.
  SDispatchRig() {
    g_vCalls.clear();
    SWSPageHandlers pages;
    pages.apfnGet[1] = &StandInGet<1>;
    pages.apfnGet[4] = &StandInGet<4>;
    pages.apfnGet[10] = &StandInGet<10>;
    pages.apfnPost[3] = &StandInPost<3>;
    pExt->SetPageHandlers(pages);
    pExt->SetWireConnection(&wire);
  }
  ~SDispatchRig() { pExt->Close(); }
};

// The status is checked before the GET table's handler is called. On a wire that is not connected,
// Get still returns true, because it has answered with a page that reloads after 20 seconds.
TEST(DIVUDispatch, GetPagesNeedAConnectedWire) {
  SDispatchRig rig;
  CSlotContext context(rig.pExt.Get());
  ASSERT_TRUE(rig.pExt->Get(&context, "/main_devices?refresh=10", true));
  ASSERT_EQ(g_vCalls.size(), 1u);
  EXPECT_EQ(g_vCalls[0].sHandler, "get1");
  EXPECT_EQ(g_vCalls[0].sRefresh, "10");
  // A wire that is still connecting is refused just like a disconnected one.
  for (IConnection::EConnectionStatus e : {IConnection::ConnectionDisconnected, IConnection::ConnectionConnecting}) {
    rig.wire.SetStatus(e);
    // A new context for each request, so that Written() holds this reply alone.
    CSlotContext closed(rig.pExt.Get());
    ASSERT_TRUE(rig.pExt->Get(&closed, "/main_devices?refresh=10", true));
    const std::string sPage = closed.Written();
    EXPECT_TRUE(sensortest::Has(sPage, "Wired interface not ready!")) << sPage;
    EXPECT_TRUE(sensortest::Has(sPage, "http-equiv='refresh' content='20'")) << sPage;
    // The count is still that of the first request, so the page handler was not reached.
    EXPECT_EQ(g_vCalls.size(), 1u);
  }
  // A form is still taken while the node is closed.
  CSlotContext form(rig.pExt.Get());
  EXPECT_TRUE(rig.pExt->Post(&form, "/uart_out", "a=1", 3));
  EXPECT_EQ(g_vCalls.back().sHandler, "post3");
}

// Method and path choose the row together: "/uart_out" leads to row 10 as a GET and to row 3 as a
// POST. A trailing slash or a capital letter makes it another path.
TEST(DIVUDispatch, PathsMatchTheirRowExactly) {
  SDispatchRig rig;
  struct SCase {
    bool bPost;
    const char* szPath;
    const char* szHandler;  // null: not handled
  } kCases[] = {
      {false, "/uart_out", "get10"},     {true, "/uart_out", "post3"},   {false, "/edit_ports", "get4"},
      {false, "/edit_ports/", nullptr},  {false, "/Edit_ports", nullptr}, {false, "/reset", nullptr},
      {true, "/main_devices", nullptr},  {false, "/nothing", nullptr},
  };
  for (const SCase& c : kCases) {
    g_vCalls.clear();
    CSlotContext context(rig.pExt.Get());
    const bool bHandled = c.bPost ? rig.pExt->Post(&context, c.szPath, nullptr, 0) : rig.pExt->Get(&context, c.szPath, true);
    // The return value tells whether the request was handled, and must be false where the table
    // expects no handler.
    EXPECT_EQ(bHandled, c.szHandler != nullptr) << c.szPath;
    if (c.szHandler) {
      ASSERT_EQ(g_vCalls.size(), 1u) << c.szPath;
      EXPECT_EQ(g_vCalls[0].sHandler, c.szHandler) << c.szPath;
    }
  }
  // A table without handlers handles nothing.
  rig.pExt->SetPageHandlers(SWSPageHandlers{});
  CSlotContext context(rig.pExt.Get());
  EXPECT_FALSE(rig.pExt->Get(&context, "/main_devices", true));
}

// The session is made on a connection's first request and kept in its slot, so two requests on one
// connection share it and another connection gets its own.
TEST(DIVUDispatch, OneSessionContextPerConnection) {
  SDispatchRig rig;
  CSlotContext first(rig.pExt.Get()), second(rig.pExt.Get());
  ASSERT_TRUE(rig.pExt->Get(&first, "/edit_ports", true));
  ASSERT_TRUE(rig.pExt->Get(&first, "/uart_out", true));
  ASSERT_TRUE(rig.pExt->Get(&second, "/edit_ports", true));
  // This context offers no slot. Its request is still served, with a null session, so page
  // handlers have to cope with null.
  sensortest::CPageContext noSlot;
  ASSERT_TRUE(rig.pExt->Get(&noSlot, "/edit_ports", true));
  ASSERT_EQ(g_vCalls.size(), 4u);
  EXPECT_NE(g_vCalls[0].pSession, nullptr);
  EXPECT_EQ(g_vCalls[0].pSession, g_vCalls[1].pSession);
  EXPECT_NE(g_vCalls[2].pSession, g_vCalls[0].pSession);
  EXPECT_EQ(g_vCalls[3].pSession, nullptr);
  // Handing back null has to be accepted without a session to free.
  rig.pExt->ReleasePrivateData(nullptr);
  EXPECT_FALSE(rig.pExt->AcceptLargePostContent(&first, "/uart_out", 100000));
}

// The setter interface passes the call on to the devices map, so its answer changes from false to
// true once a device has reported an output with that name.
TEST(DIVUDispatch, SetPortValueGivesTheMapsAnswer) {
  SDispatchRig rig;
  ISetPortValueByName* pSetter = rig.pExt->GetPortValueSetter();
  EXPECT_FALSE(pSetter->SetPortValue(L"Door", 1));
  // One list item: 16 bytes for property 21, the name of output 1, with "Door" filled up with
  // zeros to the full width.
  const TBytes vList = {16, 21, 'D', 'o', 'o', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SShortBinaryMessagingHeader_t header;
  header.m_ucType = WMT_PROPERTY_REPORT;
  header.m_ucCode = WSP_LIST;
  header.m_ucLength = static_cast<uint8_t>(vList.size());
  header.m_usAddress = 0x0012;
  rig.pExt->ProcessWiredMessage(header, vList.data());
  // Learning a device sends frames of its own, so the one that matters is found by counting from
  // here.
  const size_t uBefore = SplitFrames(rig.wire.Sent()).size();
  EXPECT_TRUE(pSetter->SetPortValue(L"Door", 1));
  auto vSent = SplitFrames(rig.wire.Sent());
  ASSERT_EQ(vSent.size(), uBefore + 1);
  EXPECT_EQ(vSent.back().iType, WMT_SET);
  // The device has not reported its flag word, so the word starts from 0 and carries just the bit
  // of output 1.
  EXPECT_EQ(vSent.back().vData, U16(0x0080));
}

}  // namespace
