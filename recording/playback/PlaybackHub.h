// What a playback agent uses of the messaging hub: its two schedulers and
// clock, the monitor chain, the sending of playback packets and the monitor
// messages. The hub side lives with the recording services; tests give a
// recording stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/MonitorMessage.h"

class IPlaybackHub : public virtual ISticky {
 public:
  // Reads run on the first, packet sends on the second; no reference taken.
  virtual IScheduler* GetReadingScheduler() = 0;
  virtual IScheduler* GetSendingScheduler() = 0;
  // Microseconds of the clock both schedulers count on.
  virtual long long GetMonotonicMicroseconds() = 0;
  // The monitor ids of a "vrx:MonitorsChain" text; their count.
  virtual int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs) = 0;
  virtual bool IsMonitorAvailableForPackets(const unsigned int* puIDs, unsigned int uCount) = 0;
  // Sends one playback packet along its chain. True when sent; bKept true
  // when the hub did not take the packet over, and then no transport-done
  // call follows; otherwise pDone hears HandleTransportDone once it left.
  // False with bKept true also when no packet could be had.
  virtual bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler* pDone,
                                 bool& bKept) = 0;
  virtual bool SendPlaybackLocation(const SLocationPlaybackPacket& location, IDataTransportHandler* pDone,
                                    bool& bKept) = 0;
  // Delivers a monitor message along its chain.
  virtual void DistributeMonitorMessage(SMonitorMessage& message) = 0;

 protected:
  ~IPlaybackHub() override = default;
};
