// A daily history file read line by line the way the histories read it: a
// buffered reader of 128 KiB over a file connection bound to the open file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "transport/FileConnections.h"

namespace {

TEST(FileConnectionReaderTest, ReadsAHistoryFileLineByLine) {
  // More than one buffer's worth, lines of varying length, "\r\n" endings.
  std::vector<std::string> vLines;
  std::string sContent;
  for (int i = 0; sContent.size() < 300000; ++i) {
    std::string sLine = "2024-05-0" + std::to_string(1 + i % 9) + " entry " + std::to_string(i) +
                        std::string(static_cast<size_t>(i % 97), 'x');
    vLines.push_back(sLine);
    sContent += sLine + "\r\n";
  }
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("EventsLog.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sContent));

  CFileAccess file;
  ASSERT_TRUE(file.Open(vrxtest::Wide(sPath).c_str(), CFileAccess::FM_ReadOnly));
  CFileConnection* pConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
  pConnection->AddRef();
  pConnection->SetFileAccessPtr(&file);
  {
    CBufferedConnectionReader reader(pConnection, 131072);
    size_t uiOffset = 0;
    std::vector<std::string> vRead;
    std::string sLine;
    int iResult;
    while ((iResult = reader.ReadLine(sLine, 0)) != CBufferedConnectionReader::RL_NO_MORE_INPUT) {
      ASSERT_EQ(iResult, CBufferedConnectionReader::RL_ENDED_BY_CRLF) << "line " << vRead.size();
      vRead.push_back(sLine);
      uiOffset += sLine.size() + 2;
      ASSERT_EQ(reader.GetFilePosition(), uiOffset);
      sLine.clear();
    }
    EXPECT_TRUE(sLine.empty());
    EXPECT_EQ(vRead, vLines);
    EXPECT_EQ(reader.GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  }
  pConnection->Release();
  // The history keeps its file open after reading.
  EXPECT_TRUE(file.IsValid());
}

}  // namespace
