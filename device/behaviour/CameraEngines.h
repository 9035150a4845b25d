// Pan-tilt-zoom camera engines: the protocol interface the behaviour drives
// (ICameraEngineProtocol), the byte sink that carries an engine's frames to
// the camera's serial line (ICameraEngineBufferSender, the behaviour itself,
// written by the board), the parameter records of the actions, and the two
// engines, Pelco-D (CPelco) and VISCA (CVisca).
#pragma once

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
// stop on the given scheduler (the hub's main scheduler).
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

 protected:
  ICameraEngineBufferSender* m_pSender;
  IScheduler* m_pScheduler;
};

// VISCA: one command packet per operation; replies are not read.
class CVisca : public ICameraEngineProtocol {
 public:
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

 protected:
  ICameraEngineBufferSender* m_pSender;
  IScheduler* m_pScheduler;
};
