// CRepeatedLines: a log line that repeats one stored less than a second ago
// is counted instead of stored; when that second is over, one line says how
// often ("<line> … repeated N times") and the next repeat opens a new
// second. So a peer sending the same junk without pause costs the log two
// lines a second, and the lines of everyone else stay in it.
//
// Remembers the last SLOTS different lines. Not thread-safe: its owner's
// lock guards it (the text logger's buffer lock).
#pragma once

#include <string>
#include <vector>

class CRepeatedLines {
 public:
  static constexpr int SLOTS = 32;
  static constexpr long long WINDOW_MICROSECONDS = 1000000;
  // Lines longer than this are always stored.
  static constexpr size_t MAX_LINE = 1024;

  // True when the line (without its line end) is to be stored now; false
  // when it was counted as a repeat. The count lines of seconds that ended
  // (this line's, or the one whose slot it takes) are appended to
  // vSummaries, to be stored before it.
  bool Admit(const char* pLine, size_t nLength, long long llNow, std::vector<std::string>& vSummaries);
  // The count lines of every second that has ended by llNow.
  void TakeEnded(long long llNow, std::vector<std::string>& vSummaries);

 private:
  struct SSlot {
    std::string sLine;
    long long llStart = 0;   // when the line was last stored
    long long llLastSeen = 0;
    int iRepeats = 0;        // counted since it was stored
    bool bUsed = false;
  };
  static void Summarize(SSlot& slot, std::vector<std::string>& vSummaries);

  SSlot m_aSlots[SLOTS];
};
