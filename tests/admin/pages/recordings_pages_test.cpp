// The recordings pages through the running extension, on a hub with the
// unit's recording services: the nearest choices of the size lists, odd
// thresholds that an unchanged form keeps (the form read and sent back as a
// browser would, with html5lib), the time units, the refusals, folders made
// under the unit root, absent boxes turning switches off, a save that
// fails, folders that would leave the unit root refused, and the answers
// without a recorders collection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "admin/pages/RecordingsPages.h"
#include "core/UnitPaths.h"
#include "recording/LocalRecordingServices.h"
#include "support/admin/admin_rig.h"

namespace {

// The browser's submission of the form on the page (html5lib's parse):
// inputs with their values, checked boxes as "on", each named select's
// selected option (the first without one), disabled controls left out.
const char kSubmitForm[] =
    "import html5lib\n"
    "def form_of(text, changes={}):\n"
    "    doc = html5lib.parse(text, namespaceHTMLElements=False)\n"
    "    data = {}\n"
    "    for e in doc.iter():\n"
    "        n = e.get('name')\n"
    "        if not n or e.get('disabled') is not None:\n"
    "            continue\n"
    "        if e.tag == 'input' and e.get('type') == 'checkbox':\n"
    "            if e.get('checked') is not None: data[n] = 'on'\n"
    "        elif e.tag == 'input' and e.get('type') != 'submit':\n"
    "            data[n] = e.get('value', '')\n"
    "        elif e.tag == 'select':\n"
    "            opts = list(e.iter('option'))\n"
    "            sel = [o for o in opts if o.get('selected') is not None] or opts[:1]\n"
    "            if sel: data[n] = sel[0].get('value')\n"
    "    data.update(changes)\n"
    "    return data\n"
    "def shown(text, select):\n"
    "    doc = html5lib.parse(text, namespaceHTMLElements=False)\n"
    "    for e in doc.iter('select'):\n"
    "        if e.get('name') == select or (select == 'size' and e.get('onchange', '').startswith('filesize')):\n"
    "            return [o.text for o in e.iter('option') if o.get('selected') is not None]\n";

TEST(RecordingsPageFigures, NearestChoicesOfTheSizeLists) {
  // Each pair is a size and the index of the choice expected for it. A size halfway between two
  // choices takes the larger: 1572863 is just under 1.5 MB and gives 1 MB, while 1572864 gives the
  // next choice. The same holds at 8053063680, which is 7.5 GB. Index 0 is kept for exactly 0, so
  // 1 and -5 both go to the smallest real size, and a huge value stops at the last entry.
  const long long kSizes[][2] = {{0, 0},           {1, 1},           {1048576, 1},         {1572863, 1},
                                 {1572864, 2},     {800000000, 10},  {5368709120LL, 12},   {8053063679LL, 12},
                                 {8053063680LL, 13}, {-5, 1},        {99999999999999LL, 13}};
  for (const auto& c : kSizes) EXPECT_EQ(admin::NearestSizeChoice(admin::g_FileSizeChoices, 14, c[0]), c[1]) << c[0];
  // The same rule on the buffer list: 131072 is nearer to 64 KB than to 256 KB and gives index 2,
  // while 163840, which is 160 KB and halfway between them, gives index 3. A value of 40000000
  // ends at the last of the six choices.
  const long long kBuffers[][2] = {{0, 0}, {262144, 3}, {131072, 2}, {163840, 3}, {1, 1}, {40000000, 5}};
  for (const auto& c : kBuffers)
    EXPECT_EQ(admin::NearestSizeChoice(admin::g_BufferSizeChoices, 6, c[0]), c[1]) << c[0];
}

class AdminRecordingsPages : public ::testing::Test {
 protected:
  // The recorders are handed over after the rig has started. Without this call the recordings
  // pages answer that the management object is missing.
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    m_rig.Extension()->SetLocalRecorders(m_services.GetRecorders());
  }
  // Detaches the recorders while the rig and the services both still exist.
  void TearDown() override { m_rig.Extension()->SetLocalRecorders(nullptr); }
  // Puts the form helpers between the prelude and the test's script, so a script can call form_of
  // and shown without importing anything itself.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + kSubmitForm + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  // Returns a copy of the configuration. The collection passes it to a callback, so the copy is
  // made inside that call, and the caller can then look at it freely. It asks the services
  // directly, so it also works while the extension has no recorders.
  CMediaRecorderConfiguration Config() {
    CMediaRecorderConfiguration config;
    m_services.GetRecorders()->ChangeConfiguration([&](CMediaRecorderConfiguration& c) { config = c; });
    return config;
  }
  // Changes the configuration directly, past the page and its checks, which lets a test store
  // values that the form does not offer.
  void Set(const std::function<void(CMediaRecorderConfiguration&)>& fn) {
    m_services.GetRecorders()->ChangeConfiguration(fn);
  }

  CLocalRecordingServices m_services;  // outlives the hub's use of it
  vrxtest::CAdminRig m_rig{0, &m_services};
};

// Guards against a form that loses settings just by being opened and sent back. Thresholds outside
// the size list must come back exactly, even though the list can only show the nearest choice.
TEST_F(AdminRecordingsPages, OddThresholdsSurviveAnUnchangedForm) {
  struct SCase {
    long long llThreshold;
    int iBuffer;
    int iFileTime;
    const char* szShown;
  };
  // The time is shown in the largest unit that divides it evenly: 7200 seconds is 2 hours, 5400 is
  // one and a half hours and so 90 minutes, and 90 stays in seconds. Zero is shown as None with
  // the number box disabled, which is the True at the end. A size of 800000000 is shown as 1 GB,
  // and a threshold of 1 byte as 1 MB.
  const SCase kCases[] = {{5368709120LL, 262144, 5400, "['5 GB'] ['256 KB'] 90 ['Minutes'] False"},
                          {800000000, 131072, 0, "['1 GB'] ['64 KB'] 0 ['None'] True"},
                          {1, 0, 7200, "['1 MB'] ['No Buffer'] 2 ['Hours'] False"},
                          {0, 4194304, 90, "['No Limit'] ['4 MB'] 90 ['Seconds'] False"}};
  for (const SCase& c : kCases) {
    // All fields that the checks below look at are set in every round, so no value is left over
    // from the case before.
    Set([&](CMediaRecorderConfiguration& config) {
      config.m_wsRootDirectory = L"/media/rec";
      config.m_llFileSizeSplitThreshold = c.llThreshold;
      config.m_iBufferSize = c.iBuffer;
      config.m_iFileTimeSplitThreshold = c.iFileTime;
      // Ten minutes, so the units list must show Minutes while the stored value stays in seconds.
      config.m_iRecordingEventTime = 600;
      config.m_eVideoFileFormat = MFF_MP4;
      config.m_bSignFiles = true;
      config.m_bRecordIfMotionDetected = false;
    });
    // Reads what the page shows, then posts the form as a browser would send it without the user
    // changing anything. The size list is found by its change handler when it has no matching
    // name, which is why shown also looks at onchange.
    const std::string sOut = Python(
        "t = s.get(base + 'config_recordings').text\n"
        "doc = html5lib.parse(t, namespaceHTMLElements=False)\n"
        "ft = [e for e in doc.iter('input') if e.get('name') == 'filetime'][0]\n"
        "print(shown(t, 'size'), shown(t, 'buffersize'), ft.get('value'), shown(t, 'filetimeunits'),\n"
        "      ft.get('disabled') is not None)\n"
        "print(shown(t, 'rectimeunits'), shown(t, 'videofileformat'))\n"
        "print(error(s.post(base + 'set_recording_params', data=form_of(t))))\n");
    EXPECT_EQ(sOut, std::string(c.szShown) + "\n['Minutes'] ['MP4']\nok main_menu\n") << c.llThreshold;
    const CMediaRecorderConfiguration config = Config();
    // The exact number survives: 800000000 is still 800000000 and has not become the 1 GB on
    // display.
    EXPECT_EQ(config.m_llFileSizeSplitThreshold, c.llThreshold);
    // Unlike the split size, the buffer size is taken from the shown choice, so 131072 becomes the
    // 65536 that was selected.
    EXPECT_EQ(config.m_iBufferSize, c.iBuffer == 131072 ? 65536 : c.iBuffer);  // the list holds no 128 KB
    EXPECT_EQ(config.m_iFileTimeSplitThreshold, c.iFileTime);
    EXPECT_EQ(config.m_iRecordingEventTime, 600);
    EXPECT_EQ(config.m_eVideoFileFormat, MFF_MP4);
    // One box was ticked and one was not. The ticked one is sent as "on" and the other is left
    // out, and both switches keep their state.
    EXPECT_TRUE(config.m_bSignFiles);
    EXPECT_FALSE(config.m_bRecordIfMotionDetected);
  }
  EXPECT_NE(m_rig.Saver().Saves(), 0);
}

TEST_F(AdminRecordingsPages, RefusalsFoldersAndSwitches) {
  const std::string sBlocker = mu::UnitPath(std::string("/media/blocker"));
  // The folder may already be there from earlier use, which is fine. errno is looked at only if
  // mkdir failed, because the left side of the || is evaluated first.
  ASSERT_EQ(mkdir(mu::UnitPath(std::string("/media")).c_str(), 0755) == 0 || errno == EEXIST, true);
  // A plain file placed where a folder would be needed makes creating anything below it fail. The
  // temporary stream is destroyed at the end of the statement, so the file is closed before the
  // script runs.
  std::ofstream(sBlocker) << "a file";
  // Both switches start as true, so that a form without their boxes can be seen to turn them off.
  Set([](CMediaRecorderConfiguration& config) {
    config.m_wsRootDirectory = L"/media/old";
    config.m_bDeleteOldFiles = true;
    config.m_bRecordLocations = true;
  });
  // The first ten forms are refused in turn: a missing field, a folder of blanks, a folder below a
  // plain file, a relative path, and paths with two dots, even /media/x/.. which would stay under
  // the root. The last three have a valid recording folder and a bad downloads folder. The
  // eleventh form is accepted, and its folder is sent with spaces around it.
  const std::string sOut = Python(
      "for form in ({'filesize': '0'}, {'recdir': '/media/x'}, {'recdir': ' \\t ', 'filesize': '0'},\n"
      "             {'recdir': '/media/blocker/sub', 'filesize': '0'},\n"
      "             {'recdir': 'relative/rec', 'filesize': '0'}, {'recdir': '/media/../../out', 'filesize': '0'},\n"
      "             {'recdir': '/media/x/..', 'filesize': '0'},\n"
      "             {'recdir': '/media/made/rec', 'dldsdir': '/media/blocker/d', 'filesize': '0'},\n"
      "             {'recdir': '/media/made/rec', 'dldsdir': 'dl', 'filesize': '0'},\n"
      "             {'recdir': '/media/made/rec', 'dldsdir': '/media/../dl', 'filesize': '0'}):\n"
      "    print(error(s.post(base + 'set_recording_params', data=form)))\n"
      "print(error(s.post(base + 'set_recording_params', data={'recdir': ' /media/new/rec ', 'dldsdir': '',\n"
      "      'filesize': '-7', 'filetimesec': '90', 'rectimesec': '#10', 'buffersize': '#4000', 'videofileformat': '3',\n"
      "      'signfiles': 'on', 'motionrec': 'yes'})))\n"
      "print(error(s.get(base + 'stop_recording')), '|', error(s.get(base + 'stop_recording?identifier=-1')))\n"
      "print(error(s.get(base + 'stop_recording?identifier=5')))\n"
      "print('<p>No recordings found.</p><br/>' in s.get(base + 'recordings_list').text)\n");
  // The output follows the order of the script: ten refusals, one acceptance, then the stop
  // requests. A missing identifier and -1 are refused alike, while 5, which belongs to no
  // recording here, still leads back to the list.
  EXPECT_EQ(sOut,
            "Missing recording directory\nMissing file size threshold\nEmpty recording directory\n"
            "Invalid recording directory\nInvalid recording directory\nInvalid recording directory\n"
            "Invalid recording directory\nInvalid downloads directory\nInvalid downloads directory\n"
            "Invalid downloads directory\nok main_menu\n"
            "Missing recording identifier. | Missing recording identifier.\nok recordings_list\nTrue\n");
  struct stat st;
  EXPECT_EQ(stat(mu::UnitPath(std::string("/media/new/rec")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat(mu::UnitPath(std::string("/media/made/rec")).c_str(), &st), 0);  // made before the later refusal
  const CMediaRecorderConfiguration config = Config();
  // The spaces around the folder were trimmed. None of the refused forms left its own folder in
  // the configuration.
  EXPECT_EQ(config.m_wsRootDirectory, L"/media/new/rec");
  EXPECT_TRUE(config.m_wsDownloadsRootDirectory.empty());
  // A negative threshold is stored as sent, neither refused nor turned into 0.
  EXPECT_EQ(config.m_llFileSizeSplitThreshold, -7);
  EXPECT_EQ(config.m_iFileTimeSplitThreshold, 90);
  EXPECT_EQ(config.m_iRecordingEventTime, 0);  // base 10: "#10" reads as 0
  // The buffer size accepts a leading # as a mark for hexadecimal, so "#4000" is 16384. The event
  // time just above does not.
  EXPECT_EQ(config.m_iBufferSize, 0x4000);
  EXPECT_EQ(config.m_eVideoFileFormat, MFF_AVI);
  EXPECT_EQ(config.m_eAudioFileFormat, MFF_ANY);
  EXPECT_TRUE(config.m_bSignFiles);
  // The form sent "yes" for this box, and the switch is off. The box that was sent as "on" turned
  // its switch on.
  EXPECT_FALSE(config.m_bRecordIfMotionDetected);
  // These two were true before the form and had no field in it. Absence means off, so a client
  // that sends part of the form also clears the boxes it leaves out.
  EXPECT_FALSE(config.m_bDeleteOldFiles);
  EXPECT_FALSE(config.m_bRecordLocations);
}

TEST_F(AdminRecordingsPages, AFailedSaveKeepsTheValuesAndNoCollectionIsMissingManagement) {
  // From here on the saver reports failure, while the form itself is valid.
  m_rig.Saver().m_bFail.store(true);
  std::string sOut = Python(
      "print(error(s.post(base + 'set_recording_params', data={'recdir': '/media/kept', 'filesize': '123'})))\n");
  EXPECT_EQ(sOut, "Settings could not be saved\n");
  // The new values are applied before saving and are not taken back, so the unit runs with them
  // even though the user was told that the save failed.
  EXPECT_EQ(Config().m_llFileSizeSplitThreshold, 123);
  // With the recorders detached, the form, its submission and the stop request must each answer
  // with the same refusal instead of using a null collection.
  m_rig.Extension()->SetLocalRecorders(nullptr);
  sOut = Python(
      "print(error(s.get(base + 'config_recordings')), '|',\n"
      "      error(s.post(base + 'set_recording_params', data={'recdir': '/media/k', 'filesize': '1'})), '|',\n"
      "      error(s.get(base + 'stop_recording?identifier=1')))\n");
  EXPECT_EQ(sOut, "Missing management object | Missing management object | Missing management object\n");
  // Still the folder from the first post: the refused one, which asked for /media/k, changed
  // nothing in the collection.
  EXPECT_EQ(Config().m_wsRootDirectory, L"/media/kept");
}

}  // namespace
