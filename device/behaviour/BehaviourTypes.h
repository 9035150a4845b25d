// Small types the capture-device behaviour shares with the objects around
// it: the parameters storage it saves through, the diagnostic channels it
// starts and stops, the GPS reader's buffer, and the enumerations of its
// GPS, SMS and rate-adaptation operations.
#pragma once

#include <cstdint>
#include <memory>

// The application's parameters storage: Save writes the parameters file.
class ISaveable {
 public:
  virtual bool Save() = 0;

 protected:
  ~ISaveable() = default;
};

// A stream of measured samples the board or a sensor produces; monitors
// start and stop it by the index the behaviour gave it at registration.
class IDiagnosticChannel {
 public:
  virtual bool StartStreaming(int iIndex) = 0;
  virtual bool StopStreaming(int iIndex) = 0;

 protected:
  ~IDiagnosticChannel() = default;
};

// What one position sentence gave (the reader starts with 0 and keeps the
// value when a buffer held no position sentence).
enum EGPSLocationStatus : int {
  GLS_UNKNOWN = 0,
  GLS_NO_FIX = 2,     // a position sentence without a usable fix
  GLS_VALID_FIX = 3,
};

// How an outgoing SMS number is to be read.
enum EPhoneNumberType : int {
  PNT_FROM_NUMBER = 0,  // a leading "00" or "+" means international
  PNT_LOCAL = 1,
  PNT_INTERNATIONAL = 2,
};

// The step rate adaptation takes on a video encoder's parameters.
enum EVideoImprovementPolicy : int {
  VIP_NONE = 0,
  VIP_FRAME_RATE_AND_BITRATE = 1,
};

// One GPS reader's buffer of NMEA sentences; the reader owns it.
struct SNMEAContext {
  enum { BUFFER_SIZE = 4096 };
  SNMEAContext() : m_pBuffer(new char[BUFFER_SIZE]()) {}
  SNMEAContext(const SNMEAContext&) = delete;
  SNMEAContext& operator=(const SNMEAContext&) = delete;

  std::unique_ptr<char[]> m_pBuffer;
  int m_iLength = 0;        // bytes in the buffer; set to 0 once processed
  int m_iReaderValue = 0;   // the reader's own
  bool m_bRMCTimeSeen = false;
  bool m_bRepeatReported = false;
  bool m_bGNSMode = false;
};
