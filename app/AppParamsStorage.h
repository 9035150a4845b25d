// The persistent store of the device application's settings. It owns none
// of them: it is tied to records other objects own (the capture device's
// configuration, status, rules and geofences, the connection parameters,
// the recorder configuration, the VPN parameters, the administration's
// server parameters), writes them together into
// /etc/velmarix/data/VRX/DeviceApplicationParameters.xml, reads them back at
// start-up and applies the parameter documents of the binary control
// channel.
//
// The file is replaced whole (a reader finds the old content or the new),
// the previous content is kept in the ".bak" beside it, and both are 0600
// in a 0700 folder: they hold passwords. Documents given out (GetXML,
// GetMinConfigXML) carry masks instead of passwords, the SMS command code
// and keys; a mask that comes back in SetXML or MergeXML keeps the stored
// value. Nothing secret is logged.
//
// Locks: m_mtxSave serialises whole saves; m_mtxTies guards the ties. The
// tied records are read and written under the records' lock: the owner's,
// through IParamsRecordsGuard, or the storage's own m_mtxRecords when no
// guard is tied. The VPN and server parameters objects keep their own
// locks and are called with none of ours held but m_mtxSave.
#pragma once

#include <functional>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "core/TextLoggerSlot.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "device/behaviour/BehaviourTypes.h"  // ISaveable

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;
struct SGeoFences;
struct SApplicationConnectionParams;
class CMediaRecorderConfiguration;

// Settings of another object kept as one element of the parameters file
// (the VPN parameters, "vrx:VPNParams").
class IParamsFileSection {
 public:
  // Appends the object's element to the parent and writes into it.
  virtual bool ToXML(CEasyXMLNode& xnParent) = 0;
  // Reads the object from its element.
  virtual bool FromXML(CEasyXMLNode& xnElement) = 0;

 protected:
  ~IParamsFileSection() = default;
};

// The administration extension's server parameters: it fills and reads the
// "vrx:ServerParameters" element of the parameters file.
class IServerParametersStore {
 public:
  virtual bool SaveServerParameters(CEasyXMLNode& xnServerParameters) = 0;
  virtual bool LoadServerParameters(CEasyXMLNode& xnServerParameters) = 0;

 protected:
  ~IServerParametersStore() = default;
};

// Runs a step on the tied records under the lock their owner keeps for
// them. The step only reads and sets fields of the records.
class IParamsRecordsGuard {
 public:
  virtual void RunWithRecordsLocked(const std::function<void()>& fnStep) = 0;

 protected:
  ~IParamsRecordsGuard() = default;
};

class CRevarazAppParamsStorage : public ISaveable {
 public:
  static constexpr wchar_t const* FILE_ROOT_NAME = L"vrx:DeviceApplicationParameters";
  static constexpr wchar_t const* EXCHANGE_ROOT_NAME = L"vrx:DeviceProgramParameters";

  // Builds both paths under the unit's root and creates the folder (0700).
  CRevarazAppParamsStorage();
  virtual ~CRevarazAppParamsStorage() = default;
  CRevarazAppParamsStorage(CRevarazAppParamsStorage const&) = delete;
  CRevarazAppParamsStorage& operator=(CRevarazAppParamsStorage const&) = delete;

  // ---- Ties (borrowed; null unties) ----
  void SetDeviceConfigurationRef(CCaptureDeviceConfiguration* pConfig);
  void SetDeviceStatusRef(CCaptureDeviceStatus* pStatus);
  void SetDeviceRulesRef(CCaptureDeviceRules* pRules);
  void SetDeviceGeoFences(SGeoFences* pFences);
  void SetConnectionParamsRef(SApplicationConnectionParams* pParams);
  void SetRecorderConfig(CMediaRecorderConfiguration* pConfig);
  void SetServerParameters(IServerParametersStore* pServer);
  void SetVPNParams(IParamsFileSection* pVPN);
  // The TLS layer's switches; kept in the file only, never given out.
  void SetTLSSwitches(IParamsFileSection* pTLS);
  // The streaming front's settings (the guest channels' cap); file only.
  void SetStreamingSettings(IParamsFileSection* pStreaming);
  void SetRecordsGuard(IParamsRecordsGuard* pGuard);
  void SetLogger(ITextLogger* pLogger);

  // ---- The parameters file ----
  // Reads the file, else its backup, into the tied records. True when a
  // document with the file's root was read.
  bool Load();
  // Writes the file (the previous one becomes the backup). False while a
  // software upgrade is being programmed, or when the write failed; the old
  // file is then whole.
  bool Save() override;
  bool GetLastSaveResult() const;

  // ---- Documents of the binary control channel ----
  // The full and the minimal form as UTF-8 text, secrets masked.
  bool GetXML(std::string& sXML);
  bool GetMinConfigXML(std::string& sXML);
  // Applies the document and saves it when applied; the ApplyXML result.
  bool SetXML(char const* szText, int iLength);
  // Merges the document into the current full form, applies and saves.
  bool MergeXML(char const* szText, int iLength);
  // Reads every known child of a "vrx:DeviceProgramParameters" root into
  // its tied record; false for another root.
  bool ApplyXML(CEasyXML& document);
  // The two exchanged forms, secrets in the clear (they stay in the unit).
  bool CreateXML(CEasyXML& document);
  bool CreateMinConfigXML(CEasyXML& document);

  std::wstring GetFilePath() const { return m_wsFilePath; }
  std::wstring GetBackupPath() const { return m_wsBackupPath; }

 private:
  // What the ties were when a step began.
  struct STies {
    CCaptureDeviceConfiguration* pConfig = nullptr;
    CCaptureDeviceStatus* pStatus = nullptr;
    CCaptureDeviceRules* pRules = nullptr;
    SGeoFences* pFences = nullptr;
    SApplicationConnectionParams* pConnection = nullptr;
    CMediaRecorderConfiguration* pRecorder = nullptr;
    IServerParametersStore* pServer = nullptr;
    IParamsFileSection* pVPN = nullptr;
    IParamsFileSection* pTLS = nullptr;
    IParamsFileSection* pStreaming = nullptr;
    IParamsRecordsGuard* pGuard = nullptr;
  };
  enum EDocumentForm { DF_FILE, DF_FULL, DF_MINIMAL };

  STies CopyTies() const;
  void InitFilePath();
  void RunWithRecordsLocked(STies const& ties, const std::function<void()>& fnStep);
  // Fills a new root of the form; false when no root could be made.
  bool BuildDocument(EDocumentForm eForm, CEasyXML& document);
  // Reads the known children of the root into the tied records.
  void ReadChildren(CEasyXMLNode& xnRoot);
  bool GetMaskedXML(EDocumentForm eForm, std::string& sXML);
  // Puts the stored value back wherever the document carries the mask that
  // GetXML or GetMinConfigXML gave out for it.
  void RestoreMaskedSecrets(CEasyXML& document);
  bool WriteFile(std::string const& sXML);

  std::wstring m_wsFilePath;
  std::wstring m_wsBackupPath;

  CTextLoggerSlot m_Logger;
  mutable CMutualExclusion m_mtxTies;
  STies m_Ties GUARDED_BY(m_mtxTies);
  bool m_bLastSaveResult GUARDED_BY(m_mtxTies) = false;

  CMutualExclusion m_mtxSave;     // one save at a time
  CMutualExclusion m_mtxRecords;  // the records' lock when no guard is tied
};
