// A stored recording as the recorder leaves it, written by a test: the
// description, a version-2 index (the frames, then the end record unless
// the file is still being written) and a media file of distinct bytes,
// optionally scrambled with a key and with bytes before the first frame.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "recording/writers/MediaFileIndexRecord.h"
#include "records/MediaChannelAttributes.h"
#include "records/SharedEnumerations.h"

namespace vrxtest {

struct SStoredFrame {
  uint64_t ullTime;  // µs from the first frame
  uint32_t uSize;
};

struct SStoredRecording {
  int iDeviceID = 5;
  int iBitrate = 262144000;  // a lead allowance of 1 ms
  size_t uLead = 0;
  bool bEnded = true;
  std::string sKey;
  std::string sStartingTime = "2027/05/01 10:00:00";
  // Filled by Write: the media bytes before scrambling, and each frame's
  // position and size.
  std::vector<unsigned char> vMedia;
  std::vector<std::pair<size_t, size_t>> vRanges;

  bool Write(const std::string& sDir, const std::string& sBase, const std::vector<SStoredFrame>& vFrames) {
    std::error_code error;
    std::filesystem::create_directories(sDir, error);
    auto wide = [](const std::string& s) {
      std::wstring ws;
      mu::ConvertString(s.c_str(), static_cast<int>(s.size()), ws);
      return ws;
    };
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:MediaFileDescription", mu::g_wszSystemNamespaceURI);
    xnRoot.AppendChild(L"vrx:MediaFileExtension", mu::g_wszSystemNamespaceURI).SetTextValue(std::wstring(L".bin"));
    xnRoot.AppendChild(L"vrx:DeviceID", mu::g_wszSystemNamespaceURI).SetTextValue(iDeviceID);
    xnRoot.AppendChild(L"vrx:StartingTime", mu::g_wszSystemNamespaceURI).SetTextValue(wide(sStartingTime));
    xnRoot.SetAttributeValue(L"vrx:LocalDevice", mu::g_wszSystemNamespaceURI, L"True");
    if (!sKey.empty())
      xnRoot.AppendChild(L"vrx:Encryption", mu::g_wszSystemNamespaceURI)
          .SetAttributeValue(L"vrx:Enable", mu::g_wszSystemNamespaceURI, L"True");
    SVideoChannelAttributes video;
    video.m_iIndex = 0;
    video.m_iBitrate = iBitrate;
    video.ToXML(xnRoot);
    xnRoot.AppendChild(L"vrx:MediaFileType", mu::g_wszSystemNamespaceURI).SetTextValue(std::wstring(L"Video File"));
    if (!xml.SaveToFile(wide(sDir + "/" + sBase + ".mfd").c_str())) return false;

    vMedia.assign(uLead, 0);
    for (size_t i = 0; i < uLead; ++i) vMedia[i] = static_cast<unsigned char>(0xA0 + i % 7);
    CFileAccess index;
    if (!index.Open(wide(sDir + "/" + sBase + ".mif").c_str(), CFileAccess::FM_CreateOrTruncate)) return false;
    SMediaFileIndexRecord record;
    record.m_iVersion = 2;
    if (!record.WriteVersion(index)) return false;
    vRanges.clear();
    for (size_t f = 0; f < vFrames.size(); ++f) {
      record.m_iChannelType = SCT_VIDEO;
      record.m_ullTimeOffset = vFrames[f].ullTime;
      record.m_ullFilePosition = vMedia.size();
      record.m_dwSize = vFrames[f].uSize;
      if (!record.WriteToFile(index)) return false;
      vRanges.push_back({vMedia.size(), vFrames[f].uSize});
      for (uint32_t i = 0; i < vFrames[f].uSize; ++i)
        vMedia.push_back(static_cast<unsigned char>((f * 131 + i * 7 + i / 256) & 0xFF));
    }
    if (bEnded) {
      record.m_iChannelType = SCT_END_OF_STREAM;
      record.m_ullFilePosition = vMedia.size();
      record.m_dwSize = 0;
      if (!record.WriteToFile(index)) return false;
    }
    index.Close();
    // Scrambled files hold each byte XORed with the key byte of its offset.
    std::vector<unsigned char> vStored = vMedia;
    for (size_t i = 0; !sKey.empty() && i < vStored.size(); ++i)
      vStored[i] = static_cast<unsigned char>(vStored[i] ^ static_cast<unsigned char>(sKey[i % sKey.size()]));
    std::ofstream(sDir + "/" + sBase + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(vStored.data()), static_cast<std::streamsize>(vStored.size()));
    return true;
  }
};

}  // namespace vrxtest
