#include "velkor.h"

#include <gtest/gtest.h>

#include "state.h"
#include "test_util.h"

namespace velkor {
namespace {

const std::string kUsageBox = ExpectedBoxes("velkor", {kExpectedUsageBox});

TEST(ParseNumber, Table) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  } cases[] = {
      {"100", 100},
      {"$ff", 255},
      {"$FF", 255},
      {"017", 15},
      {"0", 0},
      {"$", 0},
      {"00", 0},
      {"", 0},
      {"08", 0},
      {"09", 0},
      {"12a", 0},
      {"-5", 0},
      {"+5", 0},
      {"$1G", 0},
      {"0x10", 0},
      {"010", 8},
      {"$FFFFFFFF", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0},
      {"$100000000", 0},
      {"037777777777", 0xFFFFFFFFu},
      {"$0010", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(ParseNumber(c.text)), c.expected);
  }
}

TEST(ProgramTitle, Table) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"velkor", "velkor"},
      {"Velkor.exe", "Velkor"},
      {"VELKOR.EXE", "Velkor"},
      {"vELKOR", "velkor"},
      {"Velkor.tar.gz", "Velkor"},
      {".hidden", ""},
      {"", ""},
      {"Patch-Tool_2.exe", "Patch-tool_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgramTitle(c.name), c.title);
  }
}

TEST(ErrorMessage, TextsByCode) {
  EXPECT_EQ(ErrorMessage(Failure::kNone), "");
  EXPECT_EQ(ErrorMessage(Failure::kUsage), kExpectedUsage);
  EXPECT_EQ(ErrorMessage(Failure::kWrongSource), kExpectedWrongSource);
  EXPECT_EQ(ErrorMessage(Failure::kWrongFile), kExpectedWrongFile);
  EXPECT_EQ(ErrorMessage(Failure::kWriteFailed), kExpectedWriteFailed);
  EXPECT_EQ(ErrorMessage(Failure::kOffsetBeyondEnd), kExpectedOffsetBeyondEnd);
  EXPECT_EQ(ErrorMessage(Failure::kUnexpectedBytes), kExpectedUnexpectedBytes);
  EXPECT_EQ(ErrorMessage(static_cast<Failure>(7)), "");
  EXPECT_EQ(ErrorMessage(static_cast<Failure>(255)), "");
}

// Runs the driver in-process with `arguments` inside a scratch folder.
class DriverTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> arguments) {
    os_.arguments = std::move(arguments);
    CurrentDir here(dir_.Path());
    RunVelkor(os_);
  }
  // A box may wait for its user for any time: no file of the run may be
  // open while one is shown.
  void TearDown() override { EXPECT_EQ(os_.boxes_with_open_files, 0); }
  ScratchDir dir_;
  TestPlatform os_;
};

TEST_F(DriverTest, SwitchesTakeEffectWhereTheyStand) {
  WriteWholeFile(dir_ / "t.bin", "0123456789");
  Start({"t.bin", "/o$2", "/S", "$zz", "/s-", "x", "/Ox", "Y"});
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), "Y1x3456789");
  // The failure was silent, but silence was off again at the end.
  EXPECT_EQ(os_.BoxLog(), kUsageBox);
  EXPECT_EQ(velkor::Run.LastErrorCode, Failure::kUsage);
  EXPECT_EQ(os_.exit_code, 0);
  EXPECT_EQ(os_.open_files, 0);
}

// ResetRunState frees a buffer left behind too, so the check comes straight
// after the run.
TEST_F(DriverTest, BufferIsReleasedAtTheEndOfTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"last source written", {"t.bin", "ABC"}},
      {"last source a file", {"t.bin", "@t.bin"}},
      {"failure after a success", {"t.bin", "ABC", "$zz", "/O99", "Q"}},
      {"silent run", {"/S", "t.bin", "$4142"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "t.bin", "0123456789");
    Start(c.arguments);
    EXPECT_EQ(os_.exit_code, 0);
    EXPECT_EQ(velkor::Run.DataBuffer, nullptr);
    EXPECT_EQ(velkor::Run.DataLength, 0);
  }
}

// /S and /E: on alone or with "+", off with anything else.
TEST_F(DriverTest, OnOffSwitchValues) {
  struct Case {
    const char* value;
    bool silent;
    bool exit_status;
  } cases[] = {
      {"/S", true, false},   {"/s+", true, false},   {"/S-", false, false},
      {"/Sx", false, false}, {"/S++", false, false}, {"/S+ ", false, false},
      {"/E", false, true},   {"/e+", false, true},   {"/E-", false, false},
      {"/Ex", false, false}, {"/E++", false, false}, {"/E+ ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ResetRunState(os_);
    velkor::Run.Arguments = {c.value};
    EXPECT_EQ(ParseSwitch(1), 2);
    EXPECT_EQ(velkor::Run.SilentMode, c.silent);
    EXPECT_EQ(velkor::Run.ExitStatusMode, c.exit_status);
  }
}

// Another program may change a checked file between the check and the write
// over it.  Just before that write the checked bytes the run writes over are
// read again (the hook changes one at that moment): where they changed, it
// and every later write is not made, and the check fails at the first
// changed byte.
TEST_F(DriverTest, ChecksAreMadeAgainJustBeforeTheirBytesAreOverwritten) {
  const std::string kUnexpected = "Unexpected bytes in file!\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int changed_at;  // -1: no change
    int changed_before_step;
    std::string target_after;
    std::string other_after;
    std::vector<std::string> boxes;
    int exit_code;
  } cases[] = {
      {"unchanged",
       {"/E", "t.bin", "ABC", "/O0", "/C012", "/O1", "D"},
       -1,
       0,
       "ADC3456789",
       "xy",
       {},
       0},
      {"a checked byte the write lands on",
       {"/E", "t.bin", "/C012", "ABC"},
       1,
       2,
       "0!23456789",
       "xy",
       {kUnexpected + "1", kExpectedUsageBox},
       6},
      {"a checked byte an earlier source wrote",
       {"/E", "t.bin", "ABC", "/O0", "/C012", "/O1", "D"},
       2,
       3,
       "AB!3456789",
       "xy",
       {kUnexpected + "2", kExpectedUsageBox},
       6},
      {"a checked byte the run does not write",
       {"/E", "t.bin", "/C0123456", "ABC"},
       5,
       2,
       "ABC34!6789",
       "xy",
       {},
       0},
      {"no later source is written either",
       {"/E", "t.bin", "/C0", "A", "/Fother.bin", "B", "$zz"},
       0,
       2,
       "!123456789",
       "xy",
       {kUnexpected + "0", kExpectedUsageBox},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "t.bin", "0123456789");
    WriteWholeFile(dir_ / "other.bin", "xy");
    bool changed = false;
    // Another program writes the byte after the plan, just before the last
    // source of the run writes.
    os_.before_seek_end = [&] {
      if (c.changed_at < 0 || changed || velkor::Run.Planning ||
          velkor::Run.Step != c.changed_before_step) {
        return;
      }
      changed = true;
      std::string now = ReadWholeFile(dir_ / "t.bin");
      now[static_cast<std::size_t>(c.changed_at)] = '!';
      WriteWholeFile(dir_ / "t.bin", now);
    };
    os_.boxes.clear();
    Start(c.arguments);
    os_.before_seek_end = nullptr;
    EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), c.target_after);
    EXPECT_EQ(ReadWholeFile(dir_ / "other.bin"), c.other_after);
    EXPECT_EQ(os_.BoxLog(), ExpectedBoxes("velkor", c.boxes));
    EXPECT_EQ(os_.exit_code, c.exit_code);
    EXPECT_EQ(os_.open_files, 0);
  }
}

// A failed write ends a run under /E with its code; the whole-run table
// cannot make one happen on every system.
TEST_F(DriverTest, FailedWriteIsTheExitStatus) {
  WriteWholeFile(dir_ / "t.bin", "0123456789");
  os_.fail_write_after = 0;
  Start({"/E", "t.bin", "/O3", "ABC"});
  EXPECT_EQ(os_.BoxLog(), ExpectedBoxes("velkor", {"Couldn't write to file!\n3",
                                                   kExpectedUsageBox}));
  EXPECT_EQ(os_.exit_code, 4);
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), "0123456789");
}

TEST_F(DriverTest, ParseSwitchLeavesPlainArgumentsAndIgnoresUnknownLetters) {
  ResetRunState(os_);
  velkor::Run.Arguments = {"t.bin", "/", "/Q9", "/O", "/F"};
  EXPECT_EQ(ParseSwitch(0), 0);
  EXPECT_EQ(ParseSwitch(1), 1);
  EXPECT_EQ(ParseSwitch(6), 6);
  velkor::Run.TargetFile = "kept";
  velkor::Run.WriteOffset = 7;
  EXPECT_EQ(ParseSwitch(2), 3);
  EXPECT_EQ(ParseSwitch(3), 4);
  EXPECT_EQ(velkor::Run.TargetFile, "kept");
  EXPECT_EQ(velkor::Run.WriteOffset, 7u);
  EXPECT_EQ(ParseSwitch(4), 5);  // a bare /O gives offset 0
  EXPECT_EQ(velkor::Run.WriteOffset, 0u);
  EXPECT_EQ(ParseSwitch(5), 6);  // a bare /F empties the target
  EXPECT_EQ(velkor::Run.TargetFile, "");
}

TEST_F(DriverTest, OffsetIsNotResetWhenTheTargetChanges) {
  WriteWholeFile(dir_ / "a.bin", "aaaa");
  WriteWholeFile(dir_ / "b.bin", "bbbb");
  Start({"/Fa.bin", "XY", "/Fb.bin", "Z"});
  EXPECT_EQ(ReadWholeFile(dir_ / "a.bin"), "XYaa");
  EXPECT_EQ(ReadWholeFile(dir_ / "b.bin"), "bbZb");
  EXPECT_EQ(velkor::Run.WriteOffset, 3u);
  EXPECT_EQ(os_.BoxLog(), "");
}

TEST_F(DriverTest, RunStateIsResetAtTheStartOfEachRun) {
  WriteWholeFile(dir_ / "t.bin", "0123456789");
  Start({"t.bin", "/S", "/E", "/O4", "$zz"});
  EXPECT_TRUE(velkor::Run.SilentMode);
  EXPECT_TRUE(velkor::Run.ExitStatusMode);
  EXPECT_EQ(velkor::Run.LastErrorCode, Failure::kUsage);
  EXPECT_EQ(os_.exit_code, 2);
  Start({"t.bin", "A"});
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), "A123456789");
  EXPECT_EQ(os_.BoxLog(), "");
  EXPECT_FALSE(velkor::Run.SilentMode);
  EXPECT_FALSE(velkor::Run.ExitStatusMode);
  EXPECT_EQ(os_.exit_code, 0);
  EXPECT_EQ(velkor::Run.LastErrorCode, Failure::kNone);
}

// A message box can stay up for any time, and the user may change the target
// meanwhile: the source after it finds the target as it is then.
TEST_F(DriverTest, TargetChangedWhileABoxIsShown) {
  WriteWholeFile(dir_ / "t.bin", "0123456789");
  os_.while_box_shown = [&] {
    WriteWholeFile(dir_ / "new", "abcdefghij");
    std::filesystem::rename(dir_ / "new", dir_ / "t.bin");
  };
  Start({"t.bin", "A", "$zz", "/O2", "B"});
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), "abBdefghij");
  EXPECT_EQ(os_.BoxLog(),
            ExpectedBoxes("velkor",
                          {"Wrong source specified!\n$zz", kExpectedUsageBox}));
  EXPECT_EQ(os_.open_files, 0);
}

TEST_F(DriverTest, HundredThousandSourcesInOneRun) {
  const int kSources = 100000;
  WriteWholeFile(dir_ / "t.bin", "x");
  for (char c = 'a'; c <= 'z'; ++c)
    WriteWholeFile(dir_ / std::string(1, c), {c});
  std::vector<std::string> arguments = {"t.bin"};
  std::string expected;
  for (int i = 0; i < kSources; ++i) {
    // Hex, literal and file sources in turn, one byte each.
    std::string byte(1, static_cast<char>('a' + i % 26));
    if (i % 3 == 0) {
      static const char kHex[] = "0123456789abcdef";
      arguments.push_back(std::string("$") + kHex[byte[0] >> 4] +
                          kHex[byte[0] & 15]);
    } else if (i % 3 == 1) {
      arguments.push_back(byte);
    } else {
      arguments.push_back("@" + byte);
    }
    expected += byte;
  }
  Start(arguments);
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), expected);
  EXPECT_EQ(velkor::Run.WriteOffset, static_cast<std::uint64_t>(kSources));
  EXPECT_EQ(os_.BoxLog(), "");
  EXPECT_EQ(os_.open_files, 0);
}

// A file source longer than one MiB is copied, not held, yet the end of the
// run still knows that it gave bytes; a read that fails part way through the
// copy fails the write.
TEST_F(DriverTest, LargeFileSourceAndTheEndOfTheRun) {
  std::string big(2 * 1048576 + 1, 'b');
  big[1048576] = 'M';
  WriteWholeFile(dir_ / "big", big);
  struct Case {
    const char* name;
    std::int64_t fail_read_after;
    std::string boxes;
    std::string target_after;
  } cases[] = {
      {"copied", -1, "", "0" + big},
      {"read fails in the copy", 1048576 + 4096,
       ExpectedBoxes("velkor",
                     {"Couldn't write to file!\n1", kExpectedUsageBox}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "t.bin", "0123456789");
    TestPlatform os({"t.bin", "/O1", "@big"});
    os.fail_read_after = c.fail_read_after;
    {
      CurrentDir here(dir_.Path());
      RunVelkor(os);
    }
    EXPECT_EQ(os.BoxLog(), c.boxes);
    if (!c.target_after.empty()) {
      EXPECT_TRUE(ReadWholeFile(dir_ / "t.bin") == c.target_after);
    }
    EXPECT_EQ(velkor::Run.DataBuffer, nullptr);
    EXPECT_EQ(os.open_files, 0);
    EXPECT_EQ(os.boxes_with_open_files, 0);
  }
}

TEST_F(DriverTest, ArgumentsOfOneMebibyte) {
  const std::size_t kSize = std::size_t{1} << 20;
  std::string text(kSize, 'L');
  std::string hex = "$";
  for (std::size_t i = 0; hex.size() < kSize; ++i) hex += i % 2 ? "5a" : "A5";
  std::string hex_bytes;
  for (std::size_t i = 1; i + 1 < hex.size(); i += 2) {
    hex_bytes += hex[i] == '5' ? '\x5a' : '\xa5';
  }
  std::string bad_offset = "/O" + std::string(kSize, '9') + "x";
  std::string huge_offset = "/O" + std::string(kSize, '0');
  std::string long_name(kSize, 'n');
  WriteWholeFile(dir_ / "t.bin", "0");
  Start({"t.bin", text, "/O0", hex, bad_offset, "Z", huge_offset,
         "@" + long_name, "/F" + long_name, "Q"});
  std::string expected = hex_bytes + text.substr(hex_bytes.size());
  expected[0] = 'Z';
  EXPECT_EQ(ReadWholeFile(dir_ / "t.bin"), expected);
  EXPECT_EQ(os_.BoxLog(),
            ExpectedBoxes("velkor", {"Wrong source specified!\n@" + long_name,
                                     "Wrong file specified!\n" + long_name,
                                     kExpectedUsageBox}));
}

}  // namespace
}  // namespace velkor
