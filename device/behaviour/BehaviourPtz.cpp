// PTZ control: the two engines and their selection per camera, the camera
// entries of the status (saved location names, presets, default location),
// the commands that drive a camera, and the return of an idle camera to its
// default location. Engines are called with the lock released; they write
// through the board (SendBufferToCameraEngine).
#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>
#include <vector>

#include "core/FunctionState.h"
#include "core/Scheduler.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Maps an engine index to a protocol object and a camera ID, and tracks per camera how long it has
// been left alone since it was last driven. m_vPtzEngines in the configuration, its counterpart in
// the status and m_vPtzEngineVariables are parallel lists under the same index, guarded by
// m_mtxState. A driving command looks up its engine under the lock, calls it through its own
// shared_ptr after the lock is released, then restarts the idle counter that ReturnPtzCamera
// advances. PreparePtzProtocols has to run before PreparePtzEngines, which needs the engines to
// send cameras home and the stored location limit to trim name lists.
constexpr int kPelcoProtocol = 0;
constexpr int kViscaProtocol = 1;
constexpr int kPelcoStoredLocations = 20;
constexpr int kViscaStoredLocations = 6;
constexpr double kPi = 3.14159265358979;
// Raised by the location name methods so that a changed list is both distributed and saved.
constexpr unsigned long kStatusChanged =
    CCaptureDeviceBehaviorBase::SUF_DISTRIBUTE_STATUS | CCaptureDeviceBehaviorBase::SUF_SAVE_SETTINGS;

bool IsKnownProtocol(int iProtocol) {
  return iProtocol == kPelcoProtocol || iProtocol == kViscaProtocol;
}

// An engine's answer as a command's result.
int EngineResult(int iEngineResult) { return iEngineResult == CER_SENT ? 1 : 0; }

}  // namespace

// ---- Preparation ------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::PreparePtzProtocols() {
  // Builds a fresh engine for each protocol and swaps the pair in under the lock, so a concurrent
  // lookup finds either the old or the new engine, not a half-made one.
  FUNC_STATE_ENTRY("CDBB::PPP");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // Without a hub the engines are still made, but with a null scheduler.
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  // Made before the lock; the old engines go after it (their pending stops
  // do not need them: a stop job's context is the behaviour).
  auto pPelco = std::make_shared<CPelco>(this, pMain);
  auto pVisca = std::make_shared<CVisca>(this, pMain);
  CMutexProtection lock(m_mtxState);
  CCaptureDeviceConfiguration& config = m_Records.m_Config;
  config.m_vPtzProtocols.clear();
  // A negative selection is replaced in the configuration itself, so later lookups and the limit
  // below see Pelco as selected.
  if (config.m_iSelectedPtzProtocol < 0) config.m_iSelectedPtzProtocol = kPelcoProtocol;
  // The order of the names matches the protocol constants: Pelco at index 0, Visca at index 1.
  config.m_vPtzProtocols.push_back(L"Pelco");
  config.m_vPtzProtocols.push_back(L"Visca");
  // After the swaps the locals hold the previous engines. They were declared before the lock, so
  // they are destroyed after it is released; a command still using an old engine keeps it alive
  // through its own shared_ptr.
  m_pPelco.swap(pPelco);
  m_pVisca.swap(pVisca);
  // A selection that is neither constant leaves the configured limit as it was.
  if (config.m_iSelectedPtzProtocol == kPelcoProtocol)
    config.m_iMaxPtzStoredLocations = kPelcoStoredLocations;
  else if (config.m_iSelectedPtzProtocol == kViscaProtocol)
    config.m_iMaxPtzStoredLocations = kViscaStoredLocations;
}

// Brings the status entries into line with the configured engines: entries that already exist keep
// their names, presets and default location, surplus ones are dropped, and new ones get a
// generated name and no default location. Home moves are collected under the lock and sent after
// it.
void CCaptureDeviceBehaviorBase::PreparePtzEngines() {
  FUNC_STATE_ENTRY("CDBB::PPE");
  // Holds all that a move needs once the lock is gone; the shared_ptr keeps the engine alive even
  // if a new preparation swaps it out meanwhile.
  struct SHomeCall {
    std::shared_ptr<ICameraEngineProtocol> pEngine;
    int iCameraID;
    int iLocation;
  };
  std::vector<SHomeCall> vHome;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vConfigured = m_Records.m_Config.m_vPtzEngines;
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    const size_t uConfigured = vConfigured.size();
    // Has to be taken before the resize, which would hide how many entries are old. With 3
    // configured and 2 present, entries 0 and 1 are kept and entry 2 is set up as new.
    const size_t uExisting = std::min(uConfigured, vEntries.size());
    vEntries.resize(uConfigured);
    // A negative limit is raised to 0 first, since the cast would otherwise turn it into a huge
    // size and nothing would be trimmed.
    const size_t uMaxLocations =
        static_cast<size_t>(std::max(0, m_Records.m_Config.m_iMaxPtzStoredLocations));
    for (size_t u = 0; u < uExisting; ++u) {
      auto& entry = vEntries[u];
      if (entry.m_vLocationNames.size() > uMaxLocations) entry.m_vLocationNames.resize(uMaxLocations);
      // A negative index means no default location. The return time plays no part here, so a
      // camera with a time of 0 still goes home on preparation.
      if (entry.m_iDefaultLocationIndex >= 0) {
        int iCameraID = -1;
        auto pEngine = CameraEngineFor_Unprotected(static_cast<int>(u), iCameraID);
        if (pEngine) vHome.push_back({pEngine, iCameraID, entry.m_iDefaultLocationIndex});
      }
    }
    for (size_t u = uExisting; u < uConfigured; ++u) {
      auto& entry = vEntries[u];
      wchar_t wszName[64];
      // The size is given in wide characters, not bytes, as swprintf expects.
      swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"PTZ for channel %d",
               vConfigured[u].m_iVideoChannel);
      entry.m_wsName = wszName;
      entry.m_iDefaultLocationIndex = -1;
      entry.m_iDefaultLocationTime = 0;
    }
    // Discards counters left from before, so each camera starts with fresh idle state, and keeps
    // this list as long as the configured one.
    m_vPtzEngineVariables.assign(uConfigured, SPtzEngineVariables());
  }
  // Cameras go to their default locations when the device is prepared.
  for (const SHomeCall& call : vHome) call.pEngine->MoveTo(call.iCameraID, call.iLocation);
}

// ---- Engines ----------------------------------------------------------------------------------

std::shared_ptr<ICameraEngineProtocol> CCaptureDeviceBehaviorBase::CameraEngineFor_Unprotected(
    int iEngineIndex, int& iCameraID) {
  // The caller must already hold m_mtxState. An index out of range gives null and leaves iCameraID
  // untouched; null is also returned when the engine has not been prepared yet, but then iCameraID
  // has been set.
  const auto& vConfigured = m_Records.m_Config.m_vPtzEngines;
  if (iEngineIndex < 0 || iEngineIndex >= static_cast<int>(vConfigured.size())) return nullptr;
  const auto& engine = vConfigured[static_cast<size_t>(iEngineIndex)];
  iCameraID = engine.m_iDeviceID;
  int iProtocol = engine.m_iProtocol;
  // A camera without a known protocol of its own follows the selected one: protocol 7 with Visca
  // (1) selected gives the Visca engine. If the selected value is unknown too, the lookup ends at
  // Pelco.
  if (!IsKnownProtocol(iProtocol)) iProtocol = m_Records.m_Config.m_iSelectedPtzProtocol;
  if (iProtocol == kViscaProtocol) return m_pVisca;
  return m_pPelco;
}

std::shared_ptr<ICameraEngineProtocol> CCaptureDeviceBehaviorBase::CameraEngineFor(
    int iEngineIndex, int& iCameraID) {
  // Locks for the lookup only. The returned shared_ptr lets the caller use the engine without the
  // lock while a preparation replaces it.
  CMutexProtection lock(m_mtxState);
  return CameraEngineFor_Unprotected(iEngineIndex, iCameraID);
}

// Hands out a plain pointer that owns nothing, unlike CameraEngineFor, and drops the camera ID.
// Null for an index out of range.
ICameraEngineProtocol* CCaptureDeviceBehaviorBase::GetCameraEngineProtocol(int iEngineIndex) {
  int iCameraID = -1;
  // The engines live until the behaviour goes or a preparation replaces them.
  return CameraEngineFor(iEngineIndex, iCameraID).get();
}

// Copies the camera IDs and both engines under the lock, then cancels with it released. Both
// engines are asked about every ID, whichever protocol the camera is configured for.
void CCaptureDeviceBehaviorBase::CancelPtzStops() {
  std::vector<int> vCameraIDs;
  std::shared_ptr<CPelco> pPelco;
  std::shared_ptr<CVisca> pVisca;
  {
    CMutexProtection lock(m_mtxState);
    for (const auto& engine : m_Records.m_Config.m_vPtzEngines)
      vCameraIDs.push_back(engine.m_iDeviceID);
    pPelco = m_pPelco;
    pVisca = m_pVisca;
  }
  // A Pelco-D camera still moving is stopped, as when the scheduler is
  // emptied at the end.
  for (int iCameraID : vCameraIDs) {
    if (pPelco) pPelco->CancelStops(iCameraID, true);
    if (pVisca) pVisca->CancelStops(iCameraID);
  }
}

// ---- Commands that drive a camera -------------------------------------------------------------

void CCaptureDeviceBehaviorBase::TranslateDirectionAndSpeed(int iAngle, int iSpeed, bool& bUp,
                                                            bool& bDown, bool& bLeft,
                                                            bool& bRight, int& iPanSpeed,
                                                            int& iTiltSpeed) {
  // Angles run clockwise from 0 as up, with 90 right, 180 down and 270 left; on an axis the other
  // pair of flags stays false. The angle is not wrapped here and is meant to lie within 0 to 359.
  bUp = iAngle < 90 || iAngle > 270;
  bDown = iAngle > 90 && iAngle < 270;
  bLeft = iAngle > 180;
  bRight = iAngle > 0 && iAngle < 180;
  // Speeds carry no sign, as the flags give the direction: the remainder folds the left half onto
  // 0 to 179, where the sine is not negative, and the tilt takes the absolute value. Angle 225 at
  // speed 40 sets down and left, with pan 40 * sin(45) = 28 and tilt 28, both truncated.
  iPanSpeed = static_cast<int>(iSpeed * std::sin((iAngle % 180) * kPi / 180));
  iTiltSpeed = std::abs(static_cast<int>(iSpeed * std::cos(iAngle * kPi / 180)));
}

// Returns 1 only if the engine reports the command as sent; an unknown index gives 0 before
// anything is logged or counted.
int CCaptureDeviceBehaviorBase::MoveCamera(int iIndex, int iAngle, int iSpeed, int iTimeMS) {
  SMoveCameraParams params;
  auto pEngine = CameraEngineFor(iIndex, params.m_iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Move");
  TranslateDirectionAndSpeed(iAngle, iSpeed, params.m_bUp, params.m_bDown, params.m_bLeft,
                             params.m_bRight, params.m_iPanSpeed, params.m_iTiltSpeed);
  params.m_iTimeMS = iTimeMS;
  const int iResult = EngineResult(pEngine->Move(params));
  // Restarts the idle count whatever the engine answered, so a failed send also puts off the
  // return to the default location.
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::ZoomCamera(int iIndex, int iDirection, int iTimeMS) {
  SZoomCameraParams params;
  auto pEngine = CameraEngineFor(iIndex, params.m_iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Zoom");
  params.m_iTimeMS = iTimeMS;
  // An unknown direction is turned into ZOOM_NONE and still goes to the engine, whereas focus and
  // iris skip the engine for a direction out of range.
  params.m_iDirection = iDirection == SCaptureDeviceCommand::ZOOM_IN ||
                                iDirection == SCaptureDeviceCommand::ZOOM_OUT
                            ? iDirection
                            : SCaptureDeviceCommand::ZOOM_NONE;
  const int iResult = EngineResult(pEngine->Zoom(params));
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::FocusCamera(int iIndex, int iDirection, int iTimeMS) {
  SCameraFocusParams params;
  auto pEngine = CameraEngineFor(iIndex, params.m_iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Focus");
  int iResult = 0;
  // Relies on the focus constants being consecutive from FOCUS_NEAR to FOCUS_AUTOMATIC. Other
  // values give 0 without calling the engine, yet the idle count is still restarted.
  if (iDirection >= SCaptureDeviceCommand::FOCUS_NEAR &&
      iDirection <= SCaptureDeviceCommand::FOCUS_AUTOMATIC) {
    params.m_iTimeMS = iTimeMS;
    params.m_iDirection = iDirection;
    iResult = EngineResult(pEngine->Focus(params));
  }
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::SetCameraIris(int iIndex, int iDirection, int iTimeMS) {
  SCameraIrisParams params;
  auto pEngine = CameraEngineFor(iIndex, params.m_iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Iris");
  int iResult = 0;
  // The same range test as for focus, so the iris constants must stay consecutive from IRIS_OPEN
  // to IRIS_AUTOMATIC.
  if (iDirection >= SCaptureDeviceCommand::IRIS_OPEN &&
      iDirection <= SCaptureDeviceCommand::IRIS_AUTOMATIC) {
    params.m_iTimeMS = iTimeMS;
    params.m_iDirection = iDirection;
    iResult = EngineResult(pEngine->SetIris(params));
  }
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::SaveCameraLocation(int iIndex, int iLocationIndex) {
  int iCameraID = -1;
  auto pEngine = CameraEngineFor(iIndex, iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Save Perspective");
  // Storing a position does not move the camera, so the idle count is left alone. The location's
  // name is kept separately, through SetCameraLocationName.
  return EngineResult(pEngine->SaveAs(iCameraID, iLocationIndex));
}

int CCaptureDeviceBehaviorBase::MoveToCameraLocation(int iIndex, int iLocationIndex) {
  int iCameraID = -1;
  auto pEngine = CameraEngineFor(iIndex, iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Move To Perspective");
  const int iResult = EngineResult(pEngine->MoveTo(iCameraID, iLocationIndex));
  // A move asked for by command counts as driving the camera, so it too is followed by a return to
  // the default location once the idle time is over.
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::GoToCameraPresetNumber(int iIndex, int iPresetNumber) {
  int iCameraID = -1;
  auto pEngine = CameraEngineFor(iIndex, iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Status, L"PTZ execute preset",
                               [&](CXMLLogMessage& m) { m.AddParameter(L"Number", iPresetNumber); });
  const int iResult = EngineResult(pEngine->GoPreset(iCameraID, iPresetNumber));
  HandleCurrentPtzLocationChanged(iIndex);
  return iResult;
}

int CCaptureDeviceBehaviorBase::DisplayPTZCameraMenu(int iIndex) {
  int iCameraID = -1;
  auto pEngine = CameraEngineFor(iIndex, iCameraID);
  if (!pEngine) return 0;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status, L"PTZ Menu");
  return EngineResult(pEngine->DisplayMenu(iCameraID));
}

// ---- Location and preset lists ----------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SetCameraLocationName(int iIndex, int iLocationIndex,
                                                      const std::wstring& wsName) {
  {
    CMutexProtection lock(m_mtxState);
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    // The index must exist in both lists, as the status may be out of step with the configuration
    // until PreparePtzEngines has run. The location limit keeps the resize below bounded.
    if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size()) ||
        iIndex >= static_cast<int>(m_Records.m_Config.m_vPtzEngines.size()) || iLocationIndex < 0 ||
        iLocationIndex >= m_Records.m_Config.m_iMaxPtzStoredLocations)
      return 0;
    auto& vNames = vEntries[static_cast<size_t>(iIndex)].m_vLocationNames;
    const size_t uLocation = static_cast<size_t>(iLocationIndex);
    // Grows the list just far enough, leaving skipped locations with empty names: with 2 names
    // stored, naming location 4 makes 5 entries, of which 2 and 3 are empty.
    if (vNames.size() <= uLocation) vNames.resize(uLocation + 1);
    vNames[uLocation] = wsName;
  }
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Set Camera Location Name");
  // Called after the locked block has ended, and even when the new name equals the old one.
  UpdateDeviceStatusFlag(kStatusChanged);
  return 1;
}

int CCaptureDeviceBehaviorBase::EmptyCameraLocationsList(int iIndex) {
  {
    CMutexProtection lock(m_mtxState);
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size())) return 0;
    vEntries[static_cast<size_t>(iIndex)].m_vLocationNames.clear();
  }
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Empty camera locations list");
  UpdateDeviceStatusFlag(kStatusChanged);
  return 1;
}

// Adds the preset or renames the existing one; searching by number first keeps each number from
// being added twice. The result tells whether the list changed, so 0 means either an unknown index
// or a name that was already set.
int CCaptureDeviceBehaviorBase::SetPTZPresetName(int iIndex, int iPresetNumber,
                                                 const std::wstring& wsName) {
  bool bChanged = false;
  {
    CMutexProtection lock(m_mtxState);
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size())) return 0;
    auto& vPresets = vEntries[static_cast<size_t>(iIndex)].m_vPresets;
    auto it = std::find_if(vPresets.begin(), vPresets.end(),
                           [&](const auto& preset) { return preset.m_iNumber == iPresetNumber; });
    if (it == vPresets.end()) {
      CCaptureDeviceStatus::SPtzPresetEntry preset;
      preset.m_iNumber = iPresetNumber;
      preset.m_wsName = wsName;
      vPresets.push_back(preset);
      bChanged = true;
    } else if (it->m_wsName != wsName) {
      it->m_wsName = wsName;
      bChanged = true;
    }
  }
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Set Special Preset Name");
  return bChanged ? 1 : 0;
}

// Returns 1 only if a preset with that number was there to remove; a missing preset and an unknown
// index both give 0.
int CCaptureDeviceBehaviorBase::RemovePTZPreset(int iIndex, int iPresetNumber) {
  bool bRemoved = false;
  {
    CMutexProtection lock(m_mtxState);
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size())) return 0;
    auto& vPresets = vEntries[static_cast<size_t>(iIndex)].m_vPresets;
    auto it = std::find_if(vPresets.begin(), vPresets.end(),
                           [&](const auto& preset) { return preset.m_iNumber == iPresetNumber; });
    if (it != vPresets.end()) {
      vPresets.erase(it);
      bRemoved = true;
    }
  }
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Remove Special Preset");
  return bRemoved ? 1 : 0;
}

int CCaptureDeviceBehaviorBase::EmptyCameraPresetsList(int iIndex) {
  bool bEmptied = false;
  {
    CMutexProtection lock(m_mtxState);
    auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size())) return 0;
    auto& vPresets = vEntries[static_cast<size_t>(iIndex)].m_vPresets;
    // Has to be read before the clear, as it decides the result: emptying a list that is already
    // empty returns 0.
    bEmptied = !vPresets.empty();
    vPresets.clear();
  }
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Status,
                                 L"PTZ Empty Special Presets List");
  return bEmptied ? 1 : 0;
}

// Stores both values unchecked. A negative location turns off the return and the move on
// preparation; a time below 1 turns off only the return. A running count is not reset: at count
// 10, shortening the time from 30 to 5 sends the camera home on the next pass.
int CCaptureDeviceBehaviorBase::SetDefaultCameraLocation(int iIndex, int iLocationIndex,
                                                         int iReturnSeconds) {
  CMutexProtection lock(m_mtxState);
  auto& vEntries = m_Records.m_Status.m_vPtzEngines;
  if (iIndex < 0 || iIndex >= static_cast<int>(vEntries.size())) return 0;
  auto& entry = vEntries[static_cast<size_t>(iIndex)];
  entry.m_iDefaultLocationIndex = iLocationIndex;
  entry.m_iDefaultLocationTime = iReturnSeconds;
  return 1;
}

// ---- Return to the default location -----------------------------------------------------------

void CCaptureDeviceBehaviorBase::HandleCurrentPtzLocationChanged(int iEngineIndex) {
  CMutexProtection lock(m_mtxState);
  if (iEngineIndex < 0 || iEngineIndex >= static_cast<int>(m_vPtzEngineVariables.size())) return;
  // 1 starts the count, while 0 means nothing is pending. The bounds check above lets commands
  // arrive before the counters have been set up.
  m_vPtzEngineVariables[static_cast<size_t>(iEngineIndex)].m_iIdleCounter = 1;
}

// One pass over all cameras, advancing each running idle count by one and sending home those whose
// time is over. The delay is therefore measured in passes, so its real length depends on how often
// the job runs.
void CCaptureDeviceBehaviorBase::ReturnPtzCamera() {
  FUNC_STATE_ENTRY("CDBB::RPC");
  struct SHomeCall {
    std::shared_ptr<ICameraEngineProtocol> pEngine;
    int iCameraID;
    int iLocation;
  };
  std::vector<SHomeCall> vHome;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vEntries = m_Records.m_Status.m_vPtzEngines;
    // Takes the shorter of the two lists, so a pass stays within bounds while they differ in
    // length.
    const size_t uCount = std::min(vEntries.size(), m_vPtzEngineVariables.size());
    for (size_t u = 0; u < uCount; ++u) {
      const auto& entry = vEntries[u];
      int& iCounter = m_vPtzEngineVariables[u].m_iIdleCounter;
      // A camera without a usable default keeps its count frozen rather than cleared, so counting
      // goes on from there once a default location and time are set.
      if (iCounter == 0 || entry.m_iDefaultLocationIndex < 0 || entry.m_iDefaultLocationTime < 1)
        continue;
      ++iCounter;
      // The count starts at 1, so a time of 3 gives 2, 3 and 4 on successive passes and the third
      // one sends the camera home.
      if (iCounter <= entry.m_iDefaultLocationTime) continue;
      // Cleared so that the camera is sent home once and then left there until it is driven again.
      // This happens even if no engine is found.
      iCounter = 0;
      int iCameraID = -1;
      auto pEngine = CameraEngineFor_Unprotected(static_cast<int>(u), iCameraID);
      if (pEngine) vHome.push_back({pEngine, iCameraID, entry.m_iDefaultLocationIndex});
    }
  }
  for (const SHomeCall& call : vHome) {
    Warn("Returning camera ID %d to default location index %d.", call.iCameraID, call.iLocation);
    // Calls the engine directly instead of MoveToCameraLocation, which would restart the idle
    // count and send the camera home over and over.
    call.pEngine->MoveTo(call.iCameraID, call.iLocation);
  }
}

void CCaptureDeviceBehaviorBase::ReturnPtzCameraTime(IScheduler*, void* pContext, int,
                                                     bool& bReschedule) {
  // The context given to the scheduler must be the behaviour itself, and it has to outlive the
  // job.
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  pThis->ReturnPtzCamera();
  // Checked after the pass, so the job stops repeating once termination has begun.
  bReschedule = !pThis->IsTerminating();
}
