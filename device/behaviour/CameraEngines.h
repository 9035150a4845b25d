// Pan-tilt-zoom camera engines: the protocol interface the behaviour drives
// (ICameraEngineProtocol), the byte sink that carries an engine's frames to
// the camera's serial line (ICameraEngineBufferSender, the behaviour itself,
// written by the board), the parameter records of the actions, and the two
// engines, Pelco-D (CPelco) and VISCA (CVisca).
#pragma once

#include <atomic>

class IScheduler;

// Results of an engine operation.
enum ECameraEngineResult : int {
  CER_SENT = 0,
  CER_NOT_SUPPORTED = 1,
  CER_INVALID_DIRECTION = 2,
  CER_SEND_FAILED = 3,
};

// A time in milliseconds: positive runs the action that long, 0 stops it
// now, negative never stops it by itself.
struct SMoveCameraParams {
  int m_iCameraID = 0;  // the camera's protocol address
  int m_iPanSpeed = 0;  // 0..100
  int m_iTiltSpeed = 0;
  int m_iTimeMS = 0;
  bool m_bUp = false;
  bool m_bDown = false;
  bool m_bLeft = false;
  bool m_bRight = false;
};
struct SZoomCameraParams {
  int m_iCameraID = 0;
  int m_iTimeMS = 0;
  int m_iDirection = 0;  // SCaptureDeviceCommand::EZoomDirection
};
struct SCameraFocusParams {
  int m_iCameraID = 0;
  int m_iTimeMS = 0;
  int m_iDirection = 0;  // SCaptureDeviceCommand::EFocusDirection
};
struct SCameraIrisParams {
  int m_iCameraID = 0;
  int m_iTimeMS = 0;
  int m_iDirection = 0;  // SCaptureDeviceCommand::EIrisDirection
};

class ICameraEngineBufferSender {
 public:
  // Nonzero when the bytes were written to the camera line.
  virtual bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) = 0;

 protected:
  ~ICameraEngineBufferSender() = default;
};

class ICameraEngineProtocol {
 public:
  virtual ~ICameraEngineProtocol() = default;
  virtual int Move(const SMoveCameraParams& params) = 0;
  virtual int Zoom(const SZoomCameraParams& params) = 0;
  virtual int Focus(const SCameraFocusParams& params) = 0;
  virtual int SetIris(const SCameraIrisParams& params) = 0;
  virtual int SaveAs(int iCameraID, int iLocationIndex) = 0;
  virtual int MoveTo(int iCameraID, int iLocationIndex) = 0;
  virtual int DisplayMenu(int iCameraID) = 0;
  virtual int GoPreset(int iCameraID, int iPresetNumber) = 0;
};

// Pelco-D: one 7-byte message per operation; timed actions schedule their
// stop on the given scheduler (the hub's main scheduler). A stop job's
// context is the sender, not the engine, so a job that outlives a replaced
// engine still has its line; the behaviour takes the jobs off before it goes
// (CancelStops). A new action first takes off the camera's pending stops, so
// an older stop never cuts the new action short.
class CPelco : public ICameraEngineProtocol {
 public:
  CPelco(ICameraEngineBufferSender* pSender, IScheduler* pScheduler);
  ~CPelco() override;
  CPelco(const CPelco&) = delete;
  CPelco& operator=(const CPelco&) = delete;

  int Move(const SMoveCameraParams& params) override;
  int Zoom(const SZoomCameraParams& params) override;
  int Focus(const SCameraFocusParams& params) override;
  int SetIris(const SCameraIrisParams& params) override;
  int SaveAs(int iCameraID, int iLocationIndex) override;
  int MoveTo(int iCameraID, int iLocationIndex) override;
  int DisplayMenu(int iCameraID) override;
  int GoPreset(int iCameraID, int iPresetNumber) override;

  // The 8-bit sum of the bytes.
  static unsigned char Sum(const unsigned char* pData, int iCount);
  // Writes the camera's stop message; the sender's answer.
  bool StopCameraEngine(int iCameraID);
  // True without a job for a time of 0 or less; else whether the stop job
  // was stored.
  bool ScheduleStop(int iTimeMS, int iCameraID, const char* szLabel);
  // Takes off the camera's pending stops; with bSendStops (at the end) the
  // camera is sent its stop once more, as an aborted stop job does.
  void CancelStops(int iCameraID, bool bSendStops = false);
  static void StopCameraEngineTime(IScheduler* pScheduler, void* pContext, int iParam,
                                   bool& bReschedule);
  static void StopCameraEngineAbort(IScheduler* pScheduler, void* pContext, int iParam);

 protected:
  // Builds and writes one message: CER_SENT or CER_SEND_FAILED.
  int SendMessage(int iCameraID, unsigned char ucCommand1, unsigned char ucCommand2,
                  unsigned char ucData1, unsigned char ucData2);
  // A timed action: the stop for a time of 0, else the message and its stop.
  int TimedAction(int iCameraID, int iTimeMS, const unsigned char* pBytes, const char* szLabel);

  ICameraEngineBufferSender* m_pSender;
  IScheduler* m_pScheduler;
};

// VISCA: one command packet per operation; replies are not read. Stop jobs
// are kept as the Pelco-D ones are (the sender as context); a new action
// takes off the camera's pending stops of its own drive (pan-tilt, zoom or
// focus) first, a recall all of them.
class CVisca : public ICameraEngineProtocol {
 public:
  typedef void (*PFN_STOP)(IScheduler*, void*, int, bool&);
  CVisca(ICameraEngineBufferSender* pSender, IScheduler* pScheduler);
  ~CVisca() override;
  CVisca(const CVisca&) = delete;
  CVisca& operator=(const CVisca&) = delete;

  int Move(const SMoveCameraParams& params) override;
  int Zoom(const SZoomCameraParams& params) override;
  int Focus(const SCameraFocusParams& params) override;
  int SetIris(const SCameraIrisParams& params) override;
  int SaveAs(int iCameraID, int iLocationIndex) override;
  int MoveTo(int iCameraID, int iLocationIndex) override;
  int DisplayMenu(int iCameraID) override;
  int GoPreset(int iCameraID, int iPresetNumber) override;

  bool StopPanTilt(int iCameraID);
  bool StopZoom(int iCameraID);
  bool StopFocus(int iCameraID);
  // Takes off the camera's pending stops without sending them (an aborted
  // VISCA stop sends nothing).
  void CancelStops(int iCameraID, bool bSendStops = false);
  static void StopPanTiltTime(IScheduler* pScheduler, void* pContext, int iParam,
                              bool& bReschedule);
  static void StopZoomTime(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void StopFocusTime(IScheduler* pScheduler, void* pContext, int iParam,
                            bool& bReschedule);

 protected:
  // Writes the packet for the camera (its header byte first): CER_SENT or
  // CER_SEND_FAILED.
  int SendPacket(int iCameraID, const unsigned char* pBody, int iBodyLength);
  // A timed action: a stop on the next poll for a time of 0, else the
  // packet and, for a positive time, its stop.
  int TimedAction(int iCameraID, int iTimeMS, const unsigned char* pBody, int iBodyLength,
                  const char* szLabel, PFN_STOP pfnStop);

  ICameraEngineBufferSender* m_pSender;
  IScheduler* m_pScheduler;
  // Set once a camera was switched to automatic focus; the next Near or Far
  // switches back to manual first. Commands and the return job may run on
  // different threads.
  std::atomic<bool> m_bAutoFocus{false};
};
