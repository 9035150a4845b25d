// One change or occurrence on a field unit ("vrx:CaptureDeviceEvent",
// message type 2): every value is an attribute of the element, so the event
// also has a one-line form, the attributes text, which the events log
// stores.
#pragma once

#include <string>

#include "core/XmlDocument.h"

struct SCaptureDeviceEvent : public IXMLAble {
  enum EEventType : int {
    EVT_NONE = 0,
    EVT_ACTIVE_LOCATION_EXISTENCE = 1,
    EVT_AUDIO_BITRATE_CHANGE = 2,
    EVT_AUDIO_CHANNEL_ENABLED = 3,
    EVT_AUDIO_CHANNEL_NAME_CHANGE = 4,
    EVT_AUDIO_CHANNEL_OPEN = 5,
    EVT_AUDIO_CHANNEL_RESTART = 6,
    EVT_AUDIO_SAMPLE_RATE_CHANGE = 7,
    EVT_AUDIO_ENCODED_SAMPLE_RATE_CHANGE = 8,
    EVT_AUDIO_NUMBER_OF_CHANNELS_CHANGE = 9,
    EVT_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT = 10,
    EVT_AUDIO_DEFAULT_CHANNEL_CHANGE = 11,
    EVT_AUDIO_OUT_BITRATE_CHANGE = 12,
    EVT_AUDIO_OUT_CHANNEL_ENABLED = 13,
    EVT_AUDIO_OUT_CHANNEL_NAME_CHANGE = 14,
    EVT_AUDIO_OUT_CHANNEL_OPEN = 15,
    EVT_AUDIO_OUT_CHANNEL_RESTART = 16,
    EVT_AUDIO_OUT_SAMPLE_RATE_CHANGE = 17,
    EVT_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE = 18,
    EVT_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE = 19,
    EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE = 20,
    EVT_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED = 21,
    EVT_BATTERY_POWER_TOO_LOW = 22,
    EVT_CONNECTION_TECHNOLOGY_CHANGE = 23,
    EVT_CONNECTION_PROVIDER_NAME = 24,
    EVT_DEVICE_CONNECTED = 25,
    EVT_DEVICE_DISCONNECTED = 26,
    EVT_DEVICE_OVERSLEEP = 27,
    EVT_DEVICE_RENAME = 28,
    EVT_DEVICE_TIME_SET = 29,
    EVT_DEVICE_STORAGE_FUNCTIONAL_STATE = 30,
    EVT_DISTANCE_TRIGGER_DISABLED = 31,
    EVT_DISTANCE_TRIGGER_ACTIVE = 32,
    EVT_GLOBAL_TIME_SUPPORT = 33,
    EVT_INPUT_PORT_RENAME = 34,
    EVT_INPUT_PORT_VALUE_SET = 35,
    EVT_INPUT_PORT_WAKEUP = 36,
    EVT_MACHINE_RESTART = 37,
    EVT_MEDIA_OUTPUT_STREAM_REMOVED = 38,
    EVT_MEDIA_OUTPUT_STREAMS_REMOVED = 39,
    EVT_MAX_PACKET_DATA_SIZE_CHANGE = 40,
    EVT_MINIMAL_TEMPERATURE_CHANGE = 41,
    EVT_MINIMAL_TEMPERATURE_REMOVED = 42,
    EVT_MAXIMAL_TEMPERATURE_CHANGE = 43,
    EVT_MAXIMAL_TEMPERATURE_REMOVED = 44,
    EVT_TEMPERATURE_TOO_LOW = 45,
    EVT_TEMPERATURE_TOO_HIGH = 46,
    EVT_PHONE_TEXT_MESSAGE_CHANGE = 47,
    EVT_PHONE_TEXT_SENDING_ENABLE = 48,
    EVT_PHONE_TEXT_SENDING_POSSIBLE = 49,
    EVT_PUBLIC_TEXT_MESSAGE = 50,
    EVT_SERIAL_PORT_ENABLE = 51,
    EVT_SERIAL_PORT_OPEN = 52,
    EVT_SERIAL_PORT_NAME_CHANGE = 53,
    EVT_SERIAL_PORT_BAUD_RATE_CHANGE = 54,
    EVT_TEXT_PHONE_MINIMAL_TIME = 55,
    EVT_TEXT_PHONE_ON_CONTACT_ALARM = 56,
    EVT_TEXT_PHONE_ON_MOTION_DETECTION = 57,
    EVT_TEXT_PHONE_ON_LOCATION_EVENT = 58,
    EVT_TEXT_PHONE_ON_LOW_BATTERY = 59,
    EVT_TEXT_PHONE_ON_BAD_TEMPERATURE = 60,
    EVT_TEXT_PHONE_ON_STORAGE_EVENT = 61,
    EVT_RECORDABLE_STORAGE_EXISTENCE = 62,
    EVT_RESTART_PERIOD_CHANGE = 63,
    EVT_TARGET_PHONE_TEXT_ENTRY_REMOVED = 64,
    EVT_VIDEO_CHANNEL_ENABLED = 65,
    EVT_VIDEO_CHANNEL_NAME_CHANGE = 66,
    EVT_VIDEO_CHANNEL_OPEN = 67,
    EVT_VIDEO_CHANNEL_RESTART = 68,
    EVT_VIDEO_BITRATE_CHANGE = 69,
    EVT_VIDEO_FRAMERATE_CHANGE = 70,
    EVT_VIDEO_IMAGE_SIZE_CHANGE = 71,
    EVT_VIDEO_SIGNAL_STATE = 72,
    EVT_VIDEO_FRAME_ROTATION_CHANGE = 73,
    EVT_VISUAL_MOTION_DETECTED = 74,
    EVT_VISUAL_MOTION_DETECTION_ENABLED = 75,
    EVT_VIDEO_DEFAULT_CHANNEL_CHANGE = 76,
    EVT_VMD_SPACIAL_THRESHOLD_CHANGE = 77,
    EVT_VMD_LIGHT_THRESHOLD_CHANGE = 78,
    EVT_OUTPUT_PORT_RENAME = 79,
    EVT_OUTPUT_PORT_VALUE_SET = 80,
    EVT_ECG_HEART_RATE = 81,
    EVT_ZONE_ENTRY = 82,
    EVT_ZONE_EXIT = 83,
    EVT_USER_EVENT = 84,
  };

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  SCaptureDeviceEvent() noexcept;
  SCaptureDeviceEvent(SCaptureDeviceEvent const&);
  SCaptureDeviceEvent(SCaptureDeviceEvent&&) noexcept;
  SCaptureDeviceEvent& operator=(SCaptureDeviceEvent const&);
  SCaptureDeviceEvent& operator=(SCaptureDeviceEvent&&) noexcept;
  ~SCaptureDeviceEvent();
  void Reset();

  // Null for a type without a name (0 and numbers outside 1 to 84).
  wchar_t const* GetEventTypeText() const;
  static bool IsAlarm(int iEventType);
  // Only "Device Oversleep" may be reported for a device that is offline.
  static bool IsOnlineDeviceRequired(int iEventType);
  // Type, device, index, value and name; the real value and the comment do
  // not count.
  bool operator==(SCaptureDeviceEvent const& other) const;
  bool operator!=(SCaptureDeviceEvent const& other) const { return !(*this == other); }

  // Writes (bWrite) or reads the event in the attributes of its element;
  // reading leaves every field the element does not name as it was.
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);
  // Appends "vrx:CaptureDeviceEvent" to the parent; nothing for type 0.
  bool ToXML(CEasyXMLNode& xnParent) override;
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** pppData) override { return 0; }
  int GetXMLMessageType() override { return XMT_CAPTURE_DEVICE_EVENT; }

  // Appends the attributes text (' name="value"' in name order, without
  // namespace declarations) to wsText.
  bool ToAttributesText(std::wstring& wsText);
  // Reads the fields that the text names; false when the text is not
  // attribute text (the attributes before the bad spot are still taken).
  bool FromAttributesText(std::wstring const& wsText);

  EEventType m_eType = EVT_NONE;
  int m_iDeviceID = 0;
  int m_iIndex = -1;
  int m_iValue = 0;
  double m_dValue = 0.0;
  std::wstring m_wsName;
  std::wstring m_wsComment;
};
