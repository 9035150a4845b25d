// The QMI manager's TLV lookup (qmi::GetMsgTlv) beside libqmi-glib's
// qmi_message_get_raw_tlv on the same messages in the same run: every TLV of
// a runtime-settings reply and of a card-status reply, and one type that is
// absent, per iteration. The reported time is ours; the counter x_libqmi is
// our time divided by libqmi's (below 1: we are faster); items are lookups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "links/modems/QMIMessage.h"

#ifdef VRX_HAVE_LIBQMI
// libqmi-glib's own declarations, without its headers (whose pkg-config
// file needs libmbim's).
extern "C" {
// These types stay incomplete: the benchmark only passes pointers to them and never looks inside.
struct _GByteArray;
struct _QmiMessage;
struct _GError;
_GByteArray* g_byte_array_new(void);
_GByteArray* g_byte_array_append(_GByteArray* pArray, const uint8_t* pData, unsigned int uLength);
void g_byte_array_unref(_GByteArray* pArray);
// C linkage carries no parameter types, so the linker cannot notice a signature that differs from
// the library's; these declarations must be kept in step by hand.
_QmiMessage* qmi_message_new_from_raw(_GByteArray* pRaw, _GError** ppError);
const uint8_t* qmi_message_get_raw_tlv(_QmiMessage* pMessage, uint8_t cType, uint16_t* pLength);
void qmi_message_unref(_QmiMessage* pMessage);
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Appends one type byte, the value's length as 16 bits with the low byte first, then the value.
// Type 0x02 with four zero bytes becomes 02 04 00 00 00 00 00. A value must stay below 65536 bytes
// to fit the length.
void Tlv(std::vector<unsigned char>& v, unsigned char cType, std::vector<unsigned char> vValue) {
  v.push_back(cType);
  v.push_back(static_cast<unsigned char>(vValue.size()));
  v.push_back(static_cast<unsigned char>(vValue.size() >> 8));
  v.insert(v.end(), vValue.begin(), vValue.end());
}

// Puts 13 header bytes before the TLV area, with the message number and the area's size low byte
// first. The first area holds six TLVs of 7 bytes, 42 in all, so its message is 55 bytes long.
std::vector<unsigned char> Message(unsigned char cService, uint16_t wMessage, const std::vector<unsigned char>& vArea) {
  std::vector<unsigned char> v = {1, 0, 0, 0x80, cService, 1, 2, 1, 0};
  v.push_back(static_cast<unsigned char>(wMessage));
  v.push_back(static_cast<unsigned char>(wMessage >> 8));
  v.push_back(static_cast<unsigned char>(vArea.size()));
  v.push_back(static_cast<unsigned char>(vArea.size() >> 8));
  v.insert(v.end(), vArea.begin(), vArea.end());
  // The length field at offset 1 can only be filled once everything is appended. It leaves out the
  // first byte, so the 55-byte message stores 54.
  qmi::Put16(v.data() + 1, static_cast<uint16_t>(v.size() - 1));
  return v;
}

// Pairs a message with the types to look up in it. The last type of each list, 0x33 and 0x40, is
// the one its message lacks, so a failed lookup is measured too.
struct SCase {
  std::vector<unsigned char> vMessage;
  std::vector<unsigned char> vTypes;
};

std::vector<SCase> Cases() {
  std::vector<unsigned char> a;
  Tlv(a, 0x02, {0, 0, 0, 0});
  Tlv(a, 0x1E, {10, 0, 0, 10});
  Tlv(a, 0x15, {8, 8, 8, 8});
  Tlv(a, 0x16, {8, 8, 4, 4});
  Tlv(a, 0x20, {9, 0, 0, 10});
  Tlv(a, 0x21, {252, 255, 255, 255});
  std::vector<unsigned char> vCard = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0, 3, 10, 0, 1, 2, 7, 2, 0, 0,
                                      0, 16};
  for (int i = 0; i < 16; ++i) vCard.push_back(static_cast<unsigned char>(0xA0 + i));
  // The value is now 22 + 16 + 7 = 45 bytes, so Tlv writes its length as 2D 00.
  vCard.insert(vCard.end(), {0, 2, 3, 10, 3, 3, 10});
  std::vector<unsigned char> b;
  Tlv(b, 0x02, {0, 0, 0, 0});
  Tlv(b, 0x10, vCard);
  Tlv(b, 0x12, {1, 2, 3});
  return {{Message(1, 0x002D, a), {0x02, 0x1E, 0x15, 0x16, 0x20, 0x21, 0x33}},
          {Message(11, 0x002F, b), {0x02, 0x10, 0x12, 0x40}}};
}

void BM_QMIGetMsgTlv(benchmark::State& state) {
  const std::vector<SCase> vCases = Cases();
  size_t nLookups = 0;
  for (const SCase& c : vCases) nLookups += c.vTypes.size();
#ifdef VRX_HAVE_LIBQMI
  // libqmi's messages are built before the timed loop, so both sides are compared on lookups
  // alone.
  std::vector<_QmiMessage*> vTheirs;
  for (const SCase& c : vCases) {
    _GByteArray* pRaw = g_byte_array_new();
    g_byte_array_append(pRaw, c.vMessage.data(), static_cast<unsigned int>(c.vMessage.size()));
    vTheirs.push_back(qmi_message_new_from_raw(pRaw, nullptr));
    // Our reference is released before the result is tested, so the array is let go on the refused
    // path as well.
    g_byte_array_unref(pRaw);
    if (!vTheirs.back()) {
      state.SkipWithError("libqmi refused a message");
      return;
    }
  }
#endif
  // A round is 7 + 4 = 11 lookups, so 1000 rounds put 11000 between two clock readings and make
  // the cost of reading the clock negligible.
  constexpr int kRounds = 1000;
  double dOurs = 0, dTheirs = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r)
      for (const SCase& c : vCases)
        for (unsigned char cType : c.vTypes) {
          unsigned short wLength = 0;
          benchmark::DoNotOptimize(qmi::GetMsgTlv(c.vMessage.data(), cType, wLength));
          // The length is an output of the lookup just as the pointer is; using both keeps the
          // compiler from discarding either.
          benchmark::DoNotOptimize(wLength);
        }
    const Clock::time_point t1 = Clock::now();
#ifdef VRX_HAVE_LIBQMI
    for (int r = 0; r < kRounds; ++r)
      for (size_t i = 0; i < vCases.size(); ++i)
        for (unsigned char cType : vCases[i].vTypes) {
          uint16_t wLength = 0;
          benchmark::DoNotOptimize(qmi_message_get_raw_tlv(vTheirs[i], cType, &wLength));
          benchmark::DoNotOptimize(wLength);
        }
#endif
    // Without libqmi this reading follows t1 at once and dTheirs stays close to zero, but the
    // ratio is then not compiled in.
    const Clock::time_point t2 = Clock::now();
    dOurs += std::chrono::duration<double>(t1 - t0).count();
    dTheirs += std::chrono::duration<double>(t2 - t1).count();
    // Only our share is handed over as the iteration's time. This works together with
    // UseManualTime at the registration; without it the reported time would include libqmi's loop.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
#ifdef VRX_HAVE_LIBQMI
  for (_QmiMessage* p : vTheirs) qmi_message_unref(p);
  if (dTheirs > 0) state.counters["x_libqmi"] = dOurs / dTheirs;
#endif
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds * static_cast<int64_t>(nLookups));
}

}  // namespace

BENCHMARK(BM_QMIGetMsgTlv)->UseManualTime();
