// Binary packets: how many are written from typed fields and read back per
// second (a 1000-byte media packet, a location, a mix of every wire type),
// and taking and giving back pool packets from 1 and 16 threads against
// malloc and free of a block of the same size, with the ratio measured in
// the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/FunctionState.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"

namespace {

using Packet = SBinaryPacketFields;

// The static vector is built on the first call and lives until the program ends. Media() hands out
// a bare pointer into it, so returning the vector by value here would leave that pointer dangling.
const std::vector<unsigned char>& MediaPayload() {
  static const std::vector<unsigned char> v(1000, 0x5A);
  return v;
}

// The returned struct only borrows the payload through pData. The length is taken from the same
// vector, so resizing the payload cannot leave the two out of step.
SMediaPacket Media() {
  SMediaPacket media;
  media.iDeviceID = 7;
  media.eChannelType = SCT_VIDEO;
  media.iChannel = 1;
  media.iPacketNumber = 1234;
  media.dwFlags = 3;
  media.ullTimestamp = 123456789;
  media.pData = MediaPayload().data();
  media.iDataLength = static_cast<int>(MediaPayload().size());
  return media;
}

// Every wire type with its fields set, for the mixed benchmarks.
void FillForType(Packet& p, int iType) {
  // These arrays are static because the packet is given their addresses and uses them after this
  // function has returned. The counts set below (4 serials, 3 offsets, 200 payload bytes) must
  // follow any change of the array sizes.
  static const uint32_t aSerials[] = {1, 2, 3, 4};
  static const uint64_t aOffsets[] = {0, 1600, 3200};
  static const unsigned char abyPayload[200] = {};
  p.m_bptPacketType = static_cast<Packet::EBinaryPacketType>(iType);
  p.m_dwDeviceID = 7;
  p.m_dwChannelIndex = 1;
  p.m_dwPacketIndex = 99;
  p.m_dwFlags = 3;
  p.m_ullTimestamp = 123456789;
  p.m_dLatitude = 32.1;
  p.m_dLongitude = 34.8;
  p.m_dHeight = 20.5;
  p.m_dBatteryVoltage = 3.9;
  p.m_dBatteryCharge = 0.75;
  p.m_iSerialsCount = 4;
  p.m_pSerials = aSerials;
  p.m_iOffsetsCount = 3;
  p.m_pOffsets = aOffsets;
  // assign replaces the earlier content, so filling the same packet again still leaves two
  // monitors instead of a growing list.
  p.m_vMonitors.assign({11, 12});
  p.m_pPayloadPtr = abyPayload;
  p.m_iPayloadLength = 200;
}

// The numbers 1 to 66 are only candidates: those IsAcceptedType turns down are left out, so gaps
// in the numbering do no harm. A type above 66 is not measured unless the bound is raised.
std::vector<int> WireTypes() {
  std::vector<int> v;
  for (int i = 1; i <= 66; ++i)
    if (Packet::IsAcceptedType(static_cast<uint32_t>(i))) v.push_back(i);
  return v;
}

// One packet is taken before the loop and rebuilt in every iteration, so the pool's own cost stays
// out of the figure.
void BM_BuildMediaPacket(benchmark::State& state) {
  CBinaryPacketsPool pool(4);
  Packet* p = pool.GetAvailable();
  const SMediaPacket media = Media();
  for (auto _ : state) {
    bool bOk = p->AllocateMediaPacket(media);
    benchmark::DoNotOptimize(bOk);
  }
  state.SetItemsProcessed(state.iterations());
  // The input never changes, so the length left by the last build stands for each iteration. It
  // has to be read before the packet goes back to the pool.
  state.SetBytesProcessed(state.iterations() * p->m_iPacketLength);
  pool.ReturnPacket(p);
}
BENCHMARK(BM_BuildMediaPacket);

void BM_ParseMediaPacket(benchmark::State& state) {
  Packet source;
  source.AllocateMediaPacket(Media());
  // The wire bytes are copied once into a vector of their own, so the loop parses a fixed input
  // and building the packet is not timed.
  const std::vector<unsigned char> vWire(source.m_pPacketBytes, source.m_pPacketBytes + source.m_iPacketLength);
  Packet p;
  SMediaPacket back;
  for (auto _ : state) {
    int iCode = p.ReadItemsFromPacket(vWire.data(), static_cast<int>(vWire.size()));
    p.GetMediaPacket(back);
    benchmark::DoNotOptimize(iCode);
    // Using the pointer that GetMediaPacket filled in keeps the compiler from dropping that result
    // as unused.
    benchmark::DoNotOptimize(back.pData);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(vWire.size()));
}
BENCHMARK(BM_ParseMediaPacket);

void BM_BuildAndParseLocation(benchmark::State& state) {
  SLocationPacket loc;
  loc.m_iDeviceID = 5;
  loc.m_iFlags = 16;
  loc.m_dLatitude = 32.0853;
  loc.m_dLongitude = 34.7818;
  loc.m_dHeight = 30.2;
  Packet writer, reader;
  SLocationPacket back;
  for (auto _ : state) {
    writer.AllocateLocationPacket(loc);
    // The reader parses the writer's buffer directly, with no copy between, so the timed work is
    // one build, one parse and one extraction.
    reader.ReadItemsFromPacket(writer.m_pPacketBytes, writer.m_iPacketLength);
    reader.GetLocationPacket(back);
    benchmark::DoNotOptimize(back.m_dLatitude);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndParseLocation);

// Each iteration writes and reads one packet, cycling through every type.
void BM_BuildAndParseEveryType(benchmark::State& state) {
  const std::vector<int> vTypes = WireTypes();
  // Writer i belongs to vTypes[i]; uNext indexes both vectors in the loop, so they must keep the
  // same length and order.
  std::vector<Packet> vWriters(vTypes.size());
  for (size_t i = 0; i < vTypes.size(); ++i) FillForType(vWriters[i], vTypes[i]);
  Packet reader;
  size_t uNext = 0;
  for (auto _ : state) {
    Packet& w = vWriters[uNext];
    FillForType(w, vTypes[uNext]);  // a writer sets the fields, then writes
    w.CreatePacketFromItems();
    int iCode = reader.ReadItemsFromPacket(w.m_pPacketBytes, w.m_iPacketLength);
    benchmark::DoNotOptimize(iCode);
    // The index wraps to 0 after the last type; with three types the order would be 0, 1, 2, 0.
    // The rate is therefore an average over the types, not the speed of one.
    if (++uNext == vWriters.size()) uNext = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndParseEveryType);

// ---- Pool against malloc ---------------------------------------------------

CBinaryPacketsPool& SharedPool() {
  // Initialization of a local static is thread-safe, so 16 benchmark threads may arrive here
  // together and still share one pool. Callers fetch it before their timed loops, which keeps the
  // building of 2560 packets out of the figures.
  static CBinaryPacketsPool s_pool(2560);
  return s_pool;
}

void BM_PoolGetReturn(benchmark::State& state) {
  // Called on each benchmark thread ahead of its loop, so any first-call cost is not timed;
  // NsPerOperation does the same before a thread reports ready.
  GetAllocExVarsStorage();
  CBinaryPacketsPool& pool = SharedPool();
  for (auto _ : state) {
    Packet* p = pool.GetAvailable();
    // One byte of the block is written here and in the malloc benchmark, so both sides touch their
    // memory equally.
    p->m_Block.m_pData[0] = 1;
    benchmark::DoNotOptimize(p->m_Block.m_pData);
    pool.ReturnPacket(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetReturn)->Threads(1)->Threads(16)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* p = static_cast<unsigned char*>(malloc(CBinaryPacketsPool::PACKET_BLOCK_SIZE));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(16)->UseRealTime();

// Wall time per operation with iThreads threads each doing iRounds.
template <class F>
double NsPerOperation(int iThreads, int iRounds, F fnOne) {
  std::atomic<int> iReady{0};
  std::atomic<bool> bGo{false};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < iThreads; ++t) {
    // Capturing by reference is valid because every thread is joined before these locals go out of
    // scope.
    vThreads.emplace_back([&] {
      GetAllocExVarsStorage();
      ++iReady;
      while (!bGo.load()) std::this_thread::yield();
      for (int i = 0; i < iRounds; ++i) fnOne();
    });
  }
  while (iReady.load() < iThreads) std::this_thread::yield();
  // The clock is read before the gate opens, so no round can run ahead of the measurement.
  const auto t0 = std::chrono::steady_clock::now();
  bGo = true;
  for (auto& th : vThreads) th.join();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (static_cast<double>(iThreads) * iRounds);
}

// malloc time over pool time: above 1 the pool is faster.
void BM_PoolVersusMallocRatio(benchmark::State& state) {
  CBinaryPacketsPool& pool = SharedPool();
  auto fnPool = [&pool] {
    Packet* p = pool.GetAvailable();
    p->m_Block.m_pData[0] = 1;
    benchmark::DoNotOptimize(p->m_Block.m_pData);
    pool.ReturnPacket(p);
  };
  auto fnMalloc = [] {
    unsigned char* p = static_cast<unsigned char*>(malloc(CBinaryPacketsPool::PACKET_BLOCK_SIZE));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    free(p);
  };
  double adPool[2] = {}, adMalloc[2] = {};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      // Slot 0 is one thread with 2000000 operations, slot 1 is 16 threads with 3200000 in total.
      const int iThreads = k == 0 ? 1 : 16;
      const int iRounds = k == 0 ? 2000000 : 200000;
      adPool[k] = NsPerOperation(iThreads, iRounds, fnPool);
      adMalloc[k] = NsPerOperation(iThreads, iRounds, fnMalloc);
    }
  }
  state.counters["ns_pool_1t"] = adPool[0];
  state.counters["ns_malloc_1t"] = adMalloc[0];
  state.counters["malloc_over_pool_1t"] = adMalloc[0] / adPool[0];
  state.counters["ns_pool_16t"] = adPool[1];
  state.counters["ns_malloc_16t"] = adMalloc[1];
  state.counters["malloc_over_pool_16t"] = adMalloc[1] / adPool[1];
}
// One iteration is fixed because it already runs millions of operations, and the arrays would keep
// only the last iteration's values.
BENCHMARK(BM_PoolVersusMallocRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
