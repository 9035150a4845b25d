// Device commands: the dispatch of every command the hub routes to this
// unit, the commands that change one field of the status or the rules, the
// web service commands, the port-forwarding entry points (binary packets,
// client connections), call and access requests, the control value
// notifications and the whole-configuration operations.
//
// Records are changed under the behaviour lock; events, status updates, the
// hub, the board and the companion objects are called with it released.
#include <cstring>
#include <string>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/MediaOutputStreamConnections.h"
#include "device/behaviour/PortForwardingAgents.h"
#include "device/behaviour/WebCommandContexts.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using EEvent = SCaptureDeviceEvent;

// Monitor messages of the behaviour go to the monitor that asked, over its
// route.
constexpr unsigned int SEND_TO_MONITORS = 4;
// The largest diagnostic report a board hands back.
constexpr int MAX_DIAGNOSTIC_SIZE = 8192;

// Sent when the index in a web command names no usable extension; WriteNotFound measures the page
// with strlen, so it must stay null-terminated text.
constexpr char BAD_SERVICE_INDEX_PAGE[] =
    "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
    "<h1>Bad service index</h1></p></body></html>";
// Sent when the extension exists but its Get or Post reports that it did not answer.
constexpr char PAGE_NOT_FOUND_PAGE[] =
    "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
    "<h1>Page not found</h1></p></body></html>";

// The result of the write is dropped: the caller returns 0 for the command whether or not the page
// got out.
void WriteNotFound(IWebServerExtContext* pContext, const char* szPage) {
  (void)mu::WriteHttpContent(404, "Not Found", "text/html", false, szPage,
                             static_cast<int>(std::strlen(szPage)), pContext);
}

void LogWarningText(IXMLLogger* pLogger, const wchar_t* wszText) {
  CXMLLogMessage::SendSevereText(pLogger, IBaseLogger::Warning, wszText);
}

}  // namespace

// ---- Dispatch ---------------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::HandleCommand(INetworkCommandContext* pContext,
                                              const SCaptureDeviceCommand& command) {
  FUNC_STATE_ENTRY("CDBB::HC");
  int iType = static_cast<int>(command.m_eType);
  FUNC_STATE_PARAM(iType);
  using C = SCaptureDeviceCommand;
  // The result is 1 (or a handler's own nonzero value) when the command was carried out and 0 when
  // it was refused. The cases that change a record share one shape: an inner block holds the lock
  // for the change and its checks, then the event and the status flags follow after the block has
  // released it. Moving a call into the block would run it under the lock.
  switch (command.m_eType) {
    case C::CMD_START_STREAMING:
    case C::CMD_STOP_STREAMING:
    case C::CMD_SET_BIT_RATE:
    case C::CMD_SET_FRAME_RATE:
    case C::CMD_SET_IMAGE_SIZE:
    case C::CMD_SET_CHANNEL_NAME:
    case C::CMD_SET_INTERLACE:
    case C::CMD_SET_SAMPLE_RATE:
    case C::CMD_SET_NUMBER_OF_CHANNELS:
    case C::CMD_SET_CHANNEL_ATTRIBUTES:
    case C::CMD_ENABLE_CHANNEL:
    case C::CMD_RESTART_CHANNEL:
    case C::CMD_REFRESH_ENCODER:
    case C::CMD_START_STREAMING_MULTIPLE_CHANNELS:
    case C::CMD_SET_DEFAULT_CHANNEL_INDEX:
    case C::CMD_SET_CHANNEL_CONTROL_VALUE:
    case C::CMD_SET_ENCODER_CONTROL_VALUE:
    case C::CMD_SET_BAUD_RATE:
      // These commands exist for several kinds of stream, so a second switch picks the handler by
      // media type.
      return HandleChannelCommand(command);
    case C::CMD_SET_VMD_SPACIAL_THRESHOLD:
    case C::CMD_SET_VMD_LIGHT_THRESHOLD:
    case C::CMD_ENABLE_VMD:
      // Motion detection belongs to video, so these skip the media type and go straight to the
      // video handler.
      return ChangeVideoStreamParameters(command);
    case C::CMD_SET_PORT_VALUE:
    case C::CMD_SET_OUTPUT_PORT_NAME:
      return ChangeOutputPortParameters(command);
    case C::CMD_SET_INPUT_PORT_NAME:
      return ChangeInputPortParameters(command);

    case C::CMD_SET_DEVICE_NAME: {
      {
        CMutexProtection lock(m_mtxState);
        m_Records.m_Status.m_wsName = command.m_wsName;
      }
      // The event carries the new name, so only saving is requested from the status update below.
      DistributeEvent(EEvent::EVT_DEVICE_RENAME, 0, command.m_wsName);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_RESTART_MACHINE:
      // The restart is told only when the board took it; the unit goes down
      // after the main loop ends, so the event still goes out.
      if (!RestartSystem("remote command")) return 0;
      DistributeEvent(EEvent::EVT_MACHINE_RESTART, 0, 0);
      return 1;

    // ---- PTZ cameras ----
    case C::CMD_MOVE_CAMERA:
      return MoveCamera(command.m_iIndex, command.m_iAngle, command.m_iSpeed,
                        command.m_iTimeInMilliseconds);
    case C::CMD_SAVE_CAMERA_LOCATION:
      return SaveCameraLocation(command.m_iIndex, command.m_iLocationIndex);
    case C::CMD_MOVE_CAMERA_TO_LOCATION:
      return MoveToCameraLocation(command.m_iIndex, command.m_iLocationIndex);
    case C::CMD_ZOOM_CAMERA:
      return ZoomCamera(command.m_iIndex, command.m_eZoomDirection, command.m_iTimeInMilliseconds);
    case C::CMD_SET_CAMERA_LOCATION_NAME:
      return SetCameraLocationName(command.m_iIndex, command.m_iLocationIndex, command.m_wsName);
    case C::CMD_EMPTY_LOCATIONS_LIST:
      return EmptyCameraLocationsList(command.m_iIndex);
    case C::CMD_FOCUS:
      return FocusCamera(command.m_iIndex, command.m_eFocusDirection,
                         command.m_iTimeInMilliseconds);
    case C::CMD_SET_IRIS:
      return SetCameraIris(command.m_iIndex, command.m_eIrisDirection,
                           command.m_iTimeInMilliseconds);
    case C::CMD_DISPLAY_CAMERA_MENU:
      return DisplayPTZCameraMenu(command.m_iIndex);
    case C::CMD_GO_TO_PRESET_NUMBER:
      return GoToCameraPresetNumber(command.m_iIndex, command.m_iValue);
    case C::CMD_SET_CAMERA_PRESET_NAME:
      // This helper and the three preset and location cases beside it only report success;
      // StatusChangeDone turns a nonzero result into the distribution and saving of the status.
      return StatusChangeDone(
          SetPTZPresetName(command.m_iIndex, command.m_iValue, command.m_wsName));
    case C::CMD_REMOVE_CAMERA_PRESET:
      return StatusChangeDone(RemovePTZPreset(command.m_iIndex, command.m_iValue));
    case C::CMD_EMPTY_CAMERA_PRESETS_LIST:
      return StatusChangeDone(EmptyCameraPresetsList(command.m_iIndex));
    case C::CMD_SET_DEFAULT_CAMERA_LOCATION:
      return StatusChangeDone(
          SetDefaultCameraLocation(command.m_iIndex, command.m_iLocationIndex, command.m_iTime));

    case C::CMD_SET_MAXIMAL_PACKET_DATA_SIZE: {
      // A refused size stops here, so neither the event nor the hub ever announces a value that
      // the unit did not accept.
      if (!SetMaxPacketDataSize(command.m_iValue)) return 0;
      DistributeEvent(EEvent::EVT_MAX_PACKET_DATA_SIZE_CHANGE, 0, command.m_iValue);
      CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
      // The hub is told last and is optional: without one the command still counts as done.
      if (pHub) pHub->SetMaxPacketDataSize(static_cast<unsigned int>(command.m_iValue));
      return 1;
    }
    case C::CMD_RESTART_CONTROLLER:
      return RestartController() ? 1 : 0;

    // ---- Text messages to phones ----
    case C::CMD_SET_PHONE_TEXT_MESSAGE: {
      {
        CMutexProtection lock(m_mtxState);
        m_Records.m_Status.m_wsPhoneText = command.m_wsText;
      }
      DistributeEvent(EEvent::EVT_PHONE_TEXT_MESSAGE_CHANGE, 0, command.m_wsText);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_SET_TARGET_PHONE_ENTRY: {
      {
        CMutexProtection lock(m_mtxState);
        auto& vTargets = m_Records.m_Status.m_vPhoneTargets;
        // A negative index becomes a huge number here, which is why the sign is tested on the
        // original value before uAt is used.
        size_t uAt = static_cast<size_t>(command.m_iIndex);
        // An index outside the list appends.
        if (command.m_iIndex < 0 || uAt >= vTargets.size()) {
          vTargets.emplace_back();
          // With three entries, index 1 rewrites the second one, while 3, 7 or -1 all create a
          // fourth at position 3.
          uAt = vTargets.size() - 1;
        }
        // All three fields are written, so an existing entry is replaced as a whole and nothing of
        // the old one remains. No event is sent for it; the changed status is distributed instead.
        auto& entry = vTargets[uAt];
        entry.m_wsName = command.m_wsName;
        entry.m_wsPhoneNumber = command.m_wsPhoneNumber;
        entry.m_bSendImage = command.m_bSendImage;
      }
      UpdateDeviceStatusFlag(SUF_DISTRIBUTE_STATUS | SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_REMOVE_TARGET_PHONE_ENTRY: {
      {
        CMutexProtection lock(m_mtxState);
        auto& vTargets = m_Records.m_Status.m_vPhoneTargets;
        // Checked under the same lock as the erase, so the list cannot shrink in between.
        // Returning from inside the block releases the lock and sends no event.
        if (command.m_iIndex < 0 || command.m_iIndex >= static_cast<int>(vTargets.size())) return 0;
        // Later entries move down by one: after removing index 1 of four, the old index 2 answers
        // to 1. The event carries the removed index so that receivers can shift their lists alike.
        vTargets.erase(vTargets.begin() + command.m_iIndex);
      }
      DistributeEvent(EEvent::EVT_TARGET_PHONE_TEXT_ENTRY_REMOVED, command.m_iIndex, 0);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_ENABLE_SENDING_PHONE_TEXT_MESSAGES: {
      {
        CMutexProtection lock(m_mtxState);
        m_Records.m_Status.m_bPhoneTextEnabled = command.m_bEnable;
      }
      DistributeEvent(EEvent::EVT_PHONE_TEXT_SENDING_ENABLE, 0, command.m_bEnable);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_SEND_SMS:
      // Nothing is read back from the queueing call, so 1 says that the message was handed over,
      // not that it was delivered.
      QueueSMSMessage(command.m_wsPhoneNumber, PNT_FROM_NUMBER, command.m_wsText);
      return 1;
    case C::CMD_SEND_IMAGE_SMS:
      return SendImageSMS(command.m_iIndex) ? 1 : 0;
    case C::CMD_SEND_SMS_ON_CONTACT_ALARM:
    case C::CMD_SEND_SMS_ON_MOTION_DETECTION:
    case C::CMD_SEND_SMS_ON_LOCATION_EVENT:
    case C::CMD_SEND_SMS_ON_LOW_BATTERY_EVENT:
    case C::CMD_SEND_SMS_ON_TEMPERATURE_EVENT:
    case C::CMD_SEND_SMS_ON_STORAGE_EVENT:
      // Six commands share one method, which picks the flag and the matching event by the command
      // type.
      return SetSMSRule(command);
    case C::CMD_SET_MINIMAL_TIME_BETWEEN_MESSAGES: {
      {
        CMutexProtection lock(m_mtxState);
        m_Records.m_Rules.m_SMSRules.m_iMinimalTime = command.m_iTime;
      }
      DistributeEvent(EEvent::EVT_TEXT_PHONE_MINIMAL_TIME, 0, command.m_iTime);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }

    case C::CMD_SET_TIME: {
      // The clock is set through the hub, so without one the command is refused.
      CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
      // The event tells that the clock was set: not for a refused time.
      if (!pHub || !pHub->SetTimeFromString(command.m_wsTime)) return 0;
      DistributeEvent(EEvent::EVT_DEVICE_TIME_SET, 0, command.m_wsTime);
      return 1;
    }
    case C::CMD_ATTACH_AUDIO_CHANNEL_TO_VIDEO: {
      {
        CMutexProtection lock(m_mtxState);
        auto& vChannels = m_Records.m_Status.m_vVideoChannels;
        // The index must be tested while the lock is held, because it is used on the same list
        // right after; a bad one ends the command before any event.
        if (command.m_iIndex < 0 || command.m_iIndex >= static_cast<int>(vChannels.size()))
          return 0;
        vChannels[static_cast<size_t>(command.m_iIndex)].m_iAttachedAudioChannel =
            command.m_iAudioChannel;
      }
      DistributeEvent(EEvent::EVT_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, command.m_iIndex,
                      command.m_iAudioChannel);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_REQUEST_DIAGNOSTIC_INFORMATION:
      return SendDiagnosticInformation(command);
    case C::CMD_ADD_USER_EVENT:
      DistributeEvent(EEvent::EVT_USER_EVENT, 0, command.m_wsName);
      return 1;
    case C::CMD_SET_DISTANCE_TRIGGER:
      return SetDistanceTrigger(command);
    case C::CMD_SET_VMD_RECTANGLE:
      return SetVMDRectangle(command);

    case C::CMD_WEB_SERVICE_GET:
    case C::CMD_WEB_SERVICE_POST:
    case C::CMD_WEB_SERVICE_CONTINUE:
      // The three web commands share the lookup of the extension and the reply context; the type
      // is examined again inside.
      return HandleWebServiceCommand(command);

    case C::CMD_SET_RESTART_PERIOD:
      return SetRestartPeriod(command.m_iValue);
    case C::CMD_TEXT_MESSAGE: {
      // The message is handled before it is published, and publishing does not depend on the
      // result: a message refused by the handler can still go out as an event, while the caller
      // gets the handler's result.
      const int iResult = HandleTextMessage(command);
      if (command.m_bPublish) {
        // With the name "Gate" and the text "open" the event reads "Gate: open"; without a name it
        // is just "open".
        const std::wstring wsPublished = command.m_wsName.empty()
                                             ? command.m_wsText
                                             : command.m_wsName + L": " + command.m_wsText;
        DistributeEvent(EEvent::EVT_PUBLIC_TEXT_MESSAGE, 0, wsPublished);
      }
      return iResult;
    }

    // ---- Media output streams ----
    case C::CMD_SET_MEDIA_OUTPUT_STREAM: {
      {
        CMutexProtection lock(m_mtxState);
        // The rule is stored first. If the rules refuse it, the command ends without touching any
        // connection.
        if (!m_Records.m_Rules.SetMediaOutputStream(
                command.m_iIndex, command.m_bEnable, command.m_wsName, command.m_wsAddress,
                command.m_wsUserName, command.m_wsPassword, command.m_iVideoChannel,
                command.m_iAudioChannel, command.m_eTransportProtocol))
          return 0;
      }
      // Connecting runs with the lock released and after the rule is stored. A command without a
      // context passes a null provider, and the outcome of the connection does not undo the rule.
      ConnectMediaOutputStream(pContext ? pContext->GetNetworkProvider() : nullptr,
                               command.m_iIndex);
      UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_DELETE_MEDIA_OUTPUT_STREAM: {
      {
        CMutexProtection lock(m_mtxState);
        // The rule is removed before its connection is closed; an index the rules do not know
        // leaves the connections alone.
        if (!m_Records.m_Rules.DeleteMediaOutputStream(command.m_iIndex)) return 0;
      }
      m_pOutputStreamConnections->DisconnectStream(command.m_iIndex, true);
      DistributeEvent(EEvent::EVT_MEDIA_OUTPUT_STREAM_REMOVED, command.m_iIndex, 0);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS: {
      {
        CMutexProtection lock(m_mtxState);
        // An empty list gives 0, so there is no removal event and no save when nothing was
        // removed.
        if (m_Records.m_Rules.GetNumMediaOutputStreams() < 1) return 0;
        m_Records.m_Rules.DeleteAllMediaOutputStreams();
      }
      m_pOutputStreamConnections->Clear();
      DistributeEvent(EEvent::EVT_MEDIA_OUTPUT_STREAMS_REMOVED, 0, 0);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }

    // ---- Ports ----
    case C::CMD_SET_DYNAMIC_PORT_VALUE: {
      ISetPortValueByName* pSetter = nullptr;
      {
        CMutexProtection lock(m_mtxState);
        // Only the pointer is read under the lock; the call itself runs outside it. The object
        // behind it must therefore live until SetPortValue returns.
        pSetter = m_pSetPortValueByName;
      }
      if (!pSetter) return 0;
      return pSetter->SetPortValue(command.m_wsName.c_str(), command.m_iValue) ? 1 : 0;
    }
    case C::CMD_SET_VMD_OUTPUT_PORT:
      return SetVMDOutputPort(command.m_iVideoChannel, command.m_iIndex, command.m_iValue);
    case C::CMD_SET_CAMERA_POWER_OUTPUT_PORT: {
      {
        CMutexProtection lock(m_mtxState);
        if (!m_Records.m_Rules.SetVideoCameraPowerPort(command.m_iVideoChannel, command.m_iIndex,
                                                       command.m_iValue))
          return 0;
      }
      UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_SET_VIDEO_FRAME_ROTATION:
      return SetVideoFrameRotation(command.m_iIndex, command.m_iValue);

    // ---- Sleep ----
    case C::CMD_SLEEP_MINUTES:
      return ProcessSleepMinutesCommand(command.m_iValue, command.m_eOperationLimit);
    case C::CMD_SLEEP_UNTIL:
      return ProcessSleepUntilCommand(command.m_wsTime, command.m_eOperationLimit);
    case C::CMD_SLEEP_INDEFINITELY:
      // An endless sleep knows just two depths, the complete shutdown and switching off the
      // modems; any other limit is logged and refused.
      switch (command.m_eOperationLimit) {
        case DOL_COMPLETE_SHUTDOWN:
          return SleepIndefinitely() ? 1 : 0;
        case DOL_WIRELESS_MODEMS_DISABLED:
          return EnableModems(false);
        default:
          Warn("Invalid sleep operation limit: %d", static_cast<int>(command.m_eOperationLimit));
          return 0;
      }

    // ---- Battery and temperature limits ----
    case C::CMD_SET_MINIMAL_PARTIAL_BATTERY_POWER: {
      {
        CMutexProtection lock(m_mtxState);
        // One command both sets and removes the limit. The same flag is tested again after the
        // lock is released, to choose between the change event with its value and the event for
        // the removal.
        if (command.m_bEnable)
          m_Records.m_Rules.SetMinPartialBatteryPower(command.m_dValue);
        else
          m_Records.m_Rules.UnsetMinPartialBatteryPower();
      }
      if (command.m_bEnable)
        DistributeEvent(EEvent::EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 0, command.m_dValue);
      else
        DistributeEvent(EEvent::EVT_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED, 0, 0);
      UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
      return 1;
    }
    case C::CMD_SET_MINIMUM_TEMPERATURE:
    case C::CMD_SET_MAXIMUM_TEMPERATURE:
      return SetTemperatureLimit(command);

    // ---- Peers ----
    case C::CMD_ALLOW_USER_DEVICE_ACCESS:
      // Only a request that asks for access is passed on; one with the flag off is refused at
      // once.
      if (!command.m_bEnable) return 0;
      return RequestAccessPermission(command.m_iSourceDeviceID, command.m_wsName);
    case C::CMD_CALL_REQUEST:
      return CallRequest(command.m_wsName, command.m_bEnable, command.m_wsMonitorsChain,
                         command.m_iSourceDeviceID);
    case C::CMD_SET_TIMEZONE: {
      {
        CMutexProtection lock(m_mtxState);
        // The three fields change under one lock, so a reader that takes it never sees a new zone
        // name with the old offset.
        auto& timeSync = m_Records.m_Rules.m_TimeSync;
        timeSync.m_wsZoneName = command.m_wsName;
        timeSync.m_bDaylightSaving = command.m_bDaylightSaving;
        timeSync.m_iZoneOffsetMinutes = command.m_iValue;
      }
      UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
      CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
      // Called after the record holds the new zone and the lock is free. Without a hub the zone is
      // still stored and saved.
      if (pHub) pHub->HandleTimezoneChange();
      return 1;
    }
    case C::CMD_SET_GEO_FENCES:
      return HandleSetGeofencesCommand(command.m_pExtraData, command.m_iExtraDataSize);

    // ---- Port forwarding ----
    case C::CMD_CONNECT:
      return HandleClientConnect(command);
    case C::CMD_DISCONNECT:
      // Closing has no result to report, so the command counts as done even if the client had no
      // agent left.
      m_pTCPAgents->CloseAgent(command);
      LogWarningText(GetLogger().Get(), L"Port forwarding client disconnected.");
      return 1;
    case C::CMD_SEND:
      // Data for a client goes to the agent that HandleClientConnect created for it; 0 tells that
      // it could not be passed on.
      return m_pTCPAgents->SendAgent(command) ? 1 : 0;

    default:
      // Recordings, playback and file transfer are served before a command
      // would reach the device.
      LogWarningText(GetLogger().Get(), L"Unimplemented device command");
      return 0;
  }
}

int CCaptureDeviceBehaviorBase::HandleChannelCommand(const SCaptureDeviceCommand& command) {
  // The handlers receive the whole command and look at its type themselves; this switch only
  // decides which kind of stream it concerns. An unlisted media type is refused with 0 and changes
  // nothing.
  switch (command.m_eMediaType) {
    case SCT_VIDEO:
      return ChangeVideoStreamParameters(command);
    case SCT_AUDIO:
      return ChangeAudioStreamParameters(command);
    case SCT_AUDIO_OUT:
      return ChangeAudioOutStreamParameters(command);
    case SCT_ECG_STREAM:
      return ChangeECGStreamParameters(command);
    case SCT_DIAGNOSTIC_STREAM:
      return ChangeDiagnosticStreamParameters(command);
    case SCT_GENERAL:
      return ChangeGeneralStreamParameters(command);
    case SCT_TEMPERATURE:
      return ChangeTemperatureStreamParameters(command);
    case SCT_SERIAL_PORT:
      return ChangeSerialPortStreamParameters(command);
    default:
      return 0;
  }
}

// Passes the result through unchanged, so it can wrap a call directly in a return statement. Zero
// means nothing changed, and the status is then neither distributed nor saved. Call it with the
// lock released, as it raises a status update.
int CCaptureDeviceBehaviorBase::StatusChangeDone(int iResult) {
  if (iResult) UpdateDeviceStatusFlag(SUF_DISTRIBUTE_STATUS | SUF_SAVE_SETTINGS);
  return iResult;
}

// ---- Rows that change the rules ---------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SetSMSRule(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  // Just a starting value: each case that goes on sets its own event, and the default returns
  // before it could be sent.
  EEvent::EEventType eEvent = EEvent::EVT_NONE;
  {
    CMutexProtection lock(m_mtxState);
    auto& rules = m_Records.m_Rules.m_SMSRules;
    // Flag and event are chosen in the same case, so they cannot drift apart. A new message rule
    // needs its case here as well as in HandleCommand; without this one it would end in the
    // default and return 0.
    switch (command.m_eType) {
      case C::CMD_SEND_SMS_ON_CONTACT_ALARM:
        rules.m_bSendOnContactAlarm = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_CONTACT_ALARM;
        break;
      case C::CMD_SEND_SMS_ON_MOTION_DETECTION:
        rules.m_bSendOnMotionDetection = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_MOTION_DETECTION;
        break;
      case C::CMD_SEND_SMS_ON_LOCATION_EVENT:
        rules.m_bSendOnLocationEvent = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_LOCATION_EVENT;
        break;
      case C::CMD_SEND_SMS_ON_LOW_BATTERY_EVENT:
        rules.m_bSendOnBatteryEvent = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_LOW_BATTERY;
        break;
      case C::CMD_SEND_SMS_ON_TEMPERATURE_EVENT:
        rules.m_bSendOnTemperatureEvent = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_BAD_TEMPERATURE;
        break;
      case C::CMD_SEND_SMS_ON_STORAGE_EVENT:
        rules.m_bSendOnStorageEvent = command.m_bEnable;
        eEvent = EEvent::EVT_TEXT_PHONE_ON_STORAGE_EVENT;
        break;
      default:
        return 0;
    }
  }
  DistributeEvent(eEvent, 0, command.m_bEnable);
  UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
  return 1;
}

int CCaptureDeviceBehaviorBase::SetDistanceTrigger(const SCaptureDeviceCommand& command) {
  {
    CMutexProtection lock(m_mtxState);
    // The trigger's centre is where the unit is: nothing without a location.
    if (!m_bLocationKnown) return 0;
    auto& centre = m_Records.m_Rules.m_LocationRules.m_CentralLocation;
    centre.m_bEnable = command.m_bEnable;
    // Turning the trigger off clears only the flag; the stored centre and distance remain in the
    // rules but are not refreshed.
    if (command.m_bEnable) {
      centre.m_dLatitude = m_LastLocation.m_dLatitude;
      centre.m_dLongitude = m_LastLocation.m_dLongitude;
      centre.m_iDistance = command.m_iDistance;
    }
  }
  // When enabled, the centre was taken from the unit's own position, which the sender does not
  // know, so the whole rules are distributed. When disabled, an event says enough.
  if (command.m_bEnable) {
    UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
  } else {
    DistributeEvent(EEvent::EVT_DISTANCE_TRIGGER_DISABLED, 0, 0);
    UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
  }
  return 1;
}

int CCaptureDeviceBehaviorBase::SetVMDRectangle(const SCaptureDeviceCommand& command) {
  CCaptureDeviceRules::SVisualMotionDetectionRules previous;
  {
    CMutexProtection lock(m_mtxState);
    // All motion detection rules are copied before the change, so that a refusal by the board can
    // be undone without knowing what SetVMDRectZone altered.
    previous = m_Records.m_Rules.m_MotionDetectionRules;
    if (!m_Records.m_Rules.SetVMDRectZone(command.m_iIndex, command.m_bEnable, command.m_iZoneLeft,
                                          command.m_iZoneRight, command.m_iZoneTop,
                                          command.m_iZoneBottom))
      return 0;
  }
  if (!ApplyVMDChannelParams(command.m_iIndex)) {
    // The board kept its zone: so do the rules.
    CMutexProtection lock(m_mtxState);
    m_Records.m_Rules.m_MotionDetectionRules = previous;
    return 0;
  }
  // Reached only when both the rules and the board took the zone; other parties never hear of one
  // that was rolled back.
  UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
  return 1;
}

int CCaptureDeviceBehaviorBase::SetTemperatureLimit(const SCaptureDeviceCommand& command) {
  // The minimum and the maximum share this method; the flag selects the matching rule call and
  // event in every step below.
  const bool bMinimum = command.m_eType == SCaptureDeviceCommand::CMD_SET_MINIMUM_TEMPERATURE;
  bool bChanged = false;
  {
    CMutexProtection lock(m_mtxState);
    CCaptureDeviceRules& rules = m_Records.m_Rules;
    if (command.m_bEnable) {
      // Only a thermometer the rules already list takes a limit.
      bChanged = bMinimum ? rules.SetMinTemperature(command.m_wsName, command.m_iValue, false)
                          : rules.SetMaxTemperature(command.m_wsName, command.m_iValue, false);
    } else {
      // Only receives the old limit, whose value is not needed.
      int iOld = 0;
      // Whether there was a limit must be asked before it is unset, because the unset calls give
      // no answer here. The result decides if the removal is worth an event.
      bChanged = bMinimum ? rules.GetMinTemperature(command.m_wsName, iOld)
                          : rules.GetMaxTemperature(command.m_wsName, iOld);
      if (bMinimum)
        rules.UnsetMinTemperature(command.m_wsName);
      else
        rules.UnsetMaxTemperature(command.m_wsName);
    }
  }
  // Covers a limit the rules did not take as well as the removal of one that was not there: 0,
  // with no event and no save.
  if (!bChanged) return 0;
  if (command.m_bEnable)
    DistributeEvent(
        bMinimum ? EEvent::EVT_MINIMAL_TEMPERATURE_CHANGE : EEvent::EVT_MAXIMAL_TEMPERATURE_CHANGE,
        command.m_wsName, command.m_iValue);
  else
    DistributeEvent(bMinimum ? EEvent::EVT_MINIMAL_TEMPERATURE_REMOVED
                             : EEvent::EVT_MAXIMAL_TEMPERATURE_REMOVED,
                    command.m_wsName, 0);
  UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
  return 1;
}

// ---- Restart period ---------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SetRestartPeriod(int iHours) {
  // A negative period is refused before anything is stored; 0 is accepted and passed on like any
  // other value.
  if (iHours < 0) return 0;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  {
    CMutexProtection lock(m_mtxState);
    m_Records.m_Status.m_iRestartPeriod = iHours;
    // The hub is fetched in the same locked block as the change and used after it, as the
    // scheduler must not be called under the lock.
    pHub = m_pHub;
  }
  // The scheduler is reached through the hub. Without either, the period is only recorded,
  // announced and saved.
  IScheduler* pScheduler = pHub ? pHub->GetScheduler() : nullptr;
  // The result is dropped on purpose: the new period stays in force in the status even if the
  // running schedule could not be changed.
  if (pScheduler) (void)RescheduleRestart(pScheduler, iHours);
  DistributeEvent(EEvent::EVT_RESTART_PERIOD_CHANGE, 0, iHours);
  UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
  return 1;
}

// ---- Diagnostic information -------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SendDiagnosticInformation(const SCaptureDeviceCommand& command) {
  CMemBlockPtr block;
  int iSize = GetDiagnosticInformation(command.m_iIndex, block, MAX_DIAGNOSTIC_SIZE);
  // Never more than the block holds, whatever count the board gave.
  if (iSize > static_cast<int>(block.m_uiLength)) iSize = static_cast<int>(block.m_uiLength);
  // A zero or negative size means that the board gave no report; then no message is sent, not even
  // an empty one.
  if (iSize <= 0 || !block.m_pData) return 0;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return 0;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_DIAGNOSTIC_INFORMATION;
  message.m_iDeviceID = command.m_iDeviceID;
  // The chain and the index come back from the command, so the reply finds its way to the monitor
  // that asked and can be matched to the request.
  message.m_wsMonitorsChain = command.m_wsMonitorsChain;
  message.m_iIndex = command.m_iIndex;
  // The message points into the block and does not own it. The block is a local of this method and
  // so outlives the distribution call below.
  message.m_pExtraData = block.m_pData;
  message.m_iDataSize = iSize;
  pHub->DistributeMonitorMessage(message, SEND_TO_MONITORS);
  return 1;
}

// ---- Web service commands ---------------------------------------------------------------------

IWebServerExtension* CCaptureDeviceBehaviorBase::FindAlignedWebExtension(int iIndex) const {
  CMutexProtection lock(m_mtxState);
  const auto& vInterfaces = m_Records.m_Config.m_vWebInterfaces;
  // The index is held against both lists because they can differ in length: with three extensions
  // but two published interfaces, index 2 is refused.
  if (iIndex < 0 || iIndex >= static_cast<int>(m_vWebExtensions.size()) ||
      iIndex >= static_cast<int>(vInterfaces.size()))
    return nullptr;
  // The hub checked the sender against the level the configuration gives
  // this position: the extension must be the one published there.
  const SWebExtensionEntry& extension = m_vWebExtensions[static_cast<size_t>(iIndex)];
  const auto& published = vInterfaces[static_cast<size_t>(iIndex)];
  // Name and access level must both agree. If only the level differed, a sender checked against
  // the published level would reach an extension that demands another one.
  if (published.m_wsName != extension.m_wsName ||
      published.m_eRequiredAccessLevel != extension.m_eLevel)
    return nullptr;
  // The lock ends with this return, so the caller uses the extension without it.
  return extension.m_pExtension;
}

int CCaptureDeviceBehaviorBase::HandleWebServiceCommand(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  if (command.m_eType == C::CMD_WEB_SERVICE_CONTINUE) {
    // Declared outside the lookup's result so that it stays alive until the agent has been called.
    CStickyScope scope;
    IWebReplyWriter* pAgent = m_pWebContextUploadAgents->Find(command, scope);
    // An upload still in progress continues by itself. If there is none, the command goes on below
    // and asks the extension to continue instead.
    if (pAgent) {
      pAgent->ContinueWriteReliableBuffer();
      return 1;
    }
  }
  CStickyPtr<CDeviceCommandWebServerExtContext> pContext(
      new AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext>());
  // The hub, the agents and the command are all set before the context is first used, which can
  // already happen for the error page below.
  pContext->SetHub(GetMessagingProtocol().Get());
  pContext->SetUploadAgents(m_pWebContextUploadAgents.get());
  pContext->SetCommand(command);

  IWebServerExtension* pExtension = FindAlignedWebExtension(command.m_iIndex);
  if (!pExtension) {
    // A continue command only asks for more of an earlier reply, so it gets no error page; GET and
    // POST start a request and must be answered.
    if (command.m_eType != C::CMD_WEB_SERVICE_CONTINUE)
      WriteNotFound(pContext.Get(), BAD_SERVICE_INDEX_PAGE);
    return 0;
  }
  // Stays true for a continue command, whose call returns nothing that could mark it as
  // unanswered.
  bool bAnswered = true;
  switch (command.m_eType) {
    case C::CMD_WEB_SERVICE_GET:
      // The narrowed path is a temporary that lives until the whole call has returned, so the
      // pointer is good during Get but must not be kept by the extension.
      bAnswered = pExtension->Get(pContext.Get(), mu::WideStringToNarrow(command.m_wsName).c_str(),
                                  command.m_bSendData);
      break;
    case C::CMD_WEB_SERVICE_POST: {
      // Kept in a named string because both its data and its size are passed, and they must come
      // from the same object.
      const std::string sBody = mu::WideStringToNarrow(command.m_wsText);
      bAnswered = pExtension->Post(pContext.Get(), mu::WideStringToNarrow(command.m_wsName).c_str(),
                                   sBody.data(), static_cast<int>(sBody.size()));
      break;
    }
    default:
      pExtension->ContinueWriteReliableBuffer(pContext.Get());
      break;
  }
  if (!bAnswered) {
    WriteNotFound(pContext.Get(), PAGE_NOT_FOUND_PAGE);
    return 0;
  }
  return 1;
}

// ---- Binary packets and port forwarding -------------------------------------------------------

void CCaptureDeviceBehaviorBase::HandleBinaryPacket(SBinaryPacketFields& packet) {
  // Packets of every other type are ignored without an answer.
  if (packet.m_bptPacketType == SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE)
    HandleUDPDataPacket(packet);
}

void CCaptureDeviceBehaviorBase::HandleUDPDataPacket(SBinaryPacketFields& packet) {
  SIPForwardingRule rule;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  INetworkConnectionsProvider* pProvider = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vRules = m_Records.m_Rules.m_vPortForwardingRules;
    // The channel index names the forwarding rule.
    if (packet.m_dwChannelIndex >= vRules.size()) return;
    // The rule is copied, and the hub and provider are fetched with it, so that forwarding can run
    // after the lock is released even if the rules change meanwhile.
    rule = vRules[packet.m_dwChannelIndex];
    pHub = m_pHub;
    pProvider = m_pNetworkProvider;
  }
  // A rule serves UDP when it names UDP or leaves the protocol open; for any other the packet is
  // dropped silently.
  if (rule.m_eProtocol != TLP_ANY && rule.m_eProtocol != TLP_UDP) return;
  m_pUDPAgents->ForwardPacket(pHub.Get(), pProvider, rule, packet);
}

int CCaptureDeviceBehaviorBase::HandleClientConnect(const SCaptureDeviceCommand& command) {
  SIPForwardingRule rule;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  CStickyPtr<IXMLLogger> pLogger;
  INetworkConnectionsProvider* pProvider = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    // Fills in a copy of the rule, so the connection attempt below needs no lock. An unknown index
    // is refused without a disconnect message.
    if (!m_Records.m_Rules.GetPortForwardingRule(command.m_iIndex, rule)) return 0;
    pHub = m_pHub;
    pLogger = m_pLogger;
    pProvider = m_pNetworkProvider;
  }
  // The counterpart of the test in HandleUDPDataPacket: only a pure UDP rule is excluded here, so
  // a rule open to any protocol serves both ways.
  if (rule.m_eProtocol == TLP_UDP) return 0;
  CTCPAgent* pAgent = m_pTCPAgents->CreateAgent();
  if (pAgent) {
    // The agent gets the command, the hub and the logger before Connect, so it has them from the
    // first moment of the connection.
    pAgent->SetCommand(command);
    pAgent->SetHub(pHub.Get());
    pAgent->SetLogger(pLogger.Get());
  }
  const std::string sAddress = mu::WideStringToNarrow(rule.m_wsAddress);
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Port forwarding client connection request",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Rule-Index", command.m_iIndex);
                                 message.AddParameter(L"Address", sAddress);
                                 message.AddParameter(L"Port", rule.m_iPortNumber);
                               });
  // On success the agent stays with m_pTCPAgents, where later send and disconnect commands reach
  // it. A missing agent and a failed connection both continue below.
  if (pAgent && pAgent->Connect(pProvider, sAddress, rule.m_iPortNumber)) return 1;
  // The client learns at once that its session is over.
  if (pHub) {
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_CLIENT_DISCONNECTED;
    message.m_iDeviceID = command.m_iDeviceID;
    message.m_wsMonitorsChain = command.m_wsMonitorsChain;
    message.m_iIndex = command.m_iIndex;
    // The token is copied from the request, so the client can tell which of its sessions has
    // ended.
    message.m_iReceiveToken = command.m_iReceiveToken;
    pHub->DistributeMonitorMessage(message, SEND_TO_MONITORS);
  }
  // The failed agent is closed only after the client has been told, and only if one was created at
  // all.
  if (pAgent) m_pTCPAgents->CloseAgent(pAgent);
  return 0;
}

// ---- Calls and access requests ----------------------------------------------------------------

int CCaptureDeviceBehaviorBase::RequestAccessPermission(int, const std::wstring&) { return 0; }

// The result 1 means that an answer was sent, not that the call was accepted. The caller's name
// and device number are not used, which is why they have no parameter names.
int CCaptureDeviceBehaviorBase::CallRequest(const std::wstring&, bool bEnable,
                                            const std::wstring& wsMonitorsChain, int) {
  // A request with the flag off gets no reply.
  if (!bEnable) return 0;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return 0;
  // This unit takes no calls.
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_CALL_RESPONSE;
  message.m_iDeviceID = GetDeviceID();
  message.m_wsMonitorsChain = wsMonitorsChain;
  // This is the refusal itself; the message type alone only says that it is a response.
  message.m_bEnable = false;
  pHub->DistributeMonitorMessage(message, SEND_TO_MONITORS);
  return 1;
}

// ---- Control value notifications --------------------------------------------------------------

void CCaptureDeviceBehaviorBase::SendChannelControlValueChangeMessage(
    const SCaptureDeviceCommand& command) {
  // Takes the new value from the command and passes it to the monitors; without a hub nothing
  // happens, and the caller is not told.
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_CHANNEL_CONTROL_VALUE_CHANGE;
  message.m_iDeviceID = GetDeviceID();
  // The media type, the index and the control together identify what changed, as indexes alone
  // would repeat between kinds of stream.
  message.m_eMediaType = command.m_eMediaType;
  message.m_iIndex = command.m_iIndex;
  message.m_iControl = command.m_iControl;
  message.m_wsValue = command.m_wsValue;
  pHub->DistributeMonitorMessage(message, SEND_TO_MONITORS);
}

void CCaptureDeviceBehaviorBase::SendEncoderControlValueChangeMessage(
    const SCaptureDeviceCommand& command) {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_ENCODER_CONTROL_VALUE_CHANGE;
  message.m_iDeviceID = GetDeviceID();
  message.m_eMediaType = command.m_eMediaType;
  message.m_iIndex = command.m_iIndex;
  message.m_iControl = command.m_iControl;
  message.m_wsValue = command.m_wsValue;
  // The one field beyond the channel message: a channel can have an encoder for more than one
  // destination, so the receiver needs to know which of them changed.
  message.m_eMediaStreamDestination = command.m_eStreamDestination;
  pHub->DistributeMonitorMessage(message, SEND_TO_MONITORS);
}

// ---- Whole-configuration operations -----------------------------------------------------------

void CCaptureDeviceBehaviorBase::SetAllRequestedVideoParameters() {
  // Held over both loops, so a reader under the lock sees all channels before or all after the
  // change. Only the records change here; nothing is distributed or saved.
  CMutexProtection lock(m_mtxState);
  for (auto& channel : m_Records.m_Status.m_vVideoChannels) {
    for (auto& params : channel.m_aEncoderParams) {
      // A value of 0 or less means that nothing was requested: with a rate of 25, a request of 0
      // leaves 25 and a request of 10 gives 10. Frame rate and bit rate are decided separately.
      if (params.m_iRequestedFrameRate > 0) params.m_iFrameRate = params.m_iRequestedFrameRate;
      if (params.m_iRequestedBitrate > 0) params.m_iBitrate = params.m_iRequestedBitrate;
    }
  }
}

void CCaptureDeviceBehaviorBase::ApplyReconfigurationSettings() {
  FUNC_STATE_ENTRY("CDBB::ARS");
  // Runs first so that the configuration and status sent below already show its outcome. It also
  // runs when there is no hub to send them to.
  PrepareDevice();
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return;
  // A copy is distributed, so the hub is not called under the lock and works on data that cannot
  // change meanwhile.
  CCaptureDeviceConfiguration config = CopyDeviceConfig();
  pHub->DistributeDeviceConfiguration(config);
  pHub->DistributeDeviceStatus(CopyDeviceStatus());
}

void CCaptureDeviceBehaviorBase::ClearUserSettingsRestoreDevice() {
  FUNC_STATE_ENTRY("CDBB::CUSRD");
  {
    CMutexProtection lock(m_mtxState);
    // The three records are emptied under one lock, so no reader that takes it can meet old rules
    // beside a fresh configuration.
    m_Records.m_Config.Reset();
    m_Records.m_Status.Reset();
    m_Records.m_Rules.Reset();
  }
  // The order matters: the resets left the records bare, so the fixed and hardware values are
  // filled in first, then the software defaults, and only then is the device prepared from them.
  // Each call is made with the lock released.
  SetConstantAndHardwareConfiguration();
  SetDefaultSoftwareConfiguration();
  PrepareDevice();
}
