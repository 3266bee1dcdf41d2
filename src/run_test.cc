// Whole runs of the built program on scratch files: the files afterwards and
// the message boxes, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_process.h"
#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = VELKOR_EXE;

// The files of a scratch folder: name to content; a name ending in "/" is a
// folder.
using Files = std::map<std::string, std::string>;

struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  Files before;
  Files changed;  // files whose content differs afterwards
  std::vector<std::string> boxes;
  int exit_code = 0;  // what every run without /E exits with
};

const Files kStart = {{"t.bin", "0123456789"}, {"d.bin", "abc"}};

Files With(Files files, const Files& more) {
  for (const auto& [name, content] : more) files[name] = content;
  return files;
}

TEST(WholeRun, CaseTable) {
  const RunCase cases[] = {
      {"no arguments", {}, kStart, {}, {kExpectedUsageBox}},
      {"target alone", {"t.bin"}, kStart, {}, {kExpectedUsageBox}},
      {"switches alone", {"/S-", "/O4"}, kStart, {}, {kExpectedUsageBox}},
      {"literal", {"t.bin", "ABC"}, kStart, {{"t.bin", "ABC3456789"}}, {}},
      {"hex then literal at an offset",
       {"t.bin", "/O2", "$414243", "DEF"},
       kStart,
       {{"t.bin", "01ABCDEF89"}},
       {}},
      {"hex offset at the end appends",
       {"/Ft.bin", "/O$A", "XY"},
       kStart,
       {{"t.bin", "0123456789XY"}},
       {}},
      {"offset beyond the end",
       {"t.bin", "/O11", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"hex offset beyond the end is shown in decimal",
       {"t.bin", "/O$B", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"octal offset beyond the end is shown in decimal",
       {"t.bin", "/O013", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"largest offset is shown unsigned",
       {"t.bin", "/O$FFFFFFFF", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n4294967295", kExpectedUsageBox}},
      {"file source then a missing one",
       {"t.bin", "@d.bin", "@nofile"},
       kStart,
       {{"t.bin", "abc3456789"}},
       {"Wrong source specified!\n@nofile", kExpectedUsageBox}},
      {"silent with a missing target", {"/S", "nofile", "Q"}, kStart, {}, {}},
      {"silence switched off",
       {"t.bin", "/S-", "$zz"},
       kStart,
       {},
       {"Wrong source specified!\n$zz", kExpectedUsageBox}},
      {"two targets",
       {"/Ft.bin", "A", "/Fother.bin", "B"},
       With(kStart, {{"other.bin", "xy"}}),
       {{"t.bin", "A123456789"}, {"other.bin", "xB"}},
       {}},
      {"second target missing",
       {"/Ft.bin", "A", "/Fother.bin", "B"},
       kStart,
       {{"t.bin", "A123456789"}},
       {"Wrong file specified!\nother.bin", kExpectedUsageBox}},
      {"second target empty",
       {"/Ft.bin", "A", "/Fother.bin", "B"},
       With(kStart, {{"other.bin", ""}}),
       {{"t.bin", "A123456789"}},
       {"Offset bigger then file size!\n1", kExpectedUsageBox}},
      {"failure then success still ends with usage",
       {"t.bin", "$zz", "Q"},
       kStart,
       {{"t.bin", "Q123456789"}},
       {"Wrong source specified!\n$zz", kExpectedUsageBox}},
      {"silent at the end hides the usage",
       {"t.bin", "$zz", "/S"},
       kStart,
       {},
       {"Wrong source specified!\n$zz"}},
      {"usage after a silent failure",
       {"/S", "t.bin", "$zz", "/S-"},
       kStart,
       {},
       {kExpectedUsageBox}},
      {"target that looks like a source",
       {"$41", "X"},
       kStart,
       {},
       {"Wrong file specified!\n$41", kExpectedUsageBox}},
      {"octal offset and a lone digit",
       {"t.bin", "/O010", "$4"},
       kStart,
       {},
       {"Wrong source specified!\n$4", kExpectedUsageBox}},
      {"switch letters in lower case",
       {"/ft.bin", "/o$2", "/s", "$zz", "/s-", "x"},
       kStart,
       {{"t.bin", "01x3456789"}},
       {kExpectedUsageBox}},
      {"unknown switches and a lone slash are ignored",
       {"t.bin", "/X", "/", "/1", "Q"},
       kStart,
       {{"t.bin", "Q123456789"}},
       {}},
      {"bare /F takes the next plain argument as target",
       {"t.bin", "A", "/F", "d.bin", "B"},
       kStart,
       {{"t.bin", "A123456789"}, {"d.bin", "aBc"}},
       {}},
      {"bare /O means offset 0",
       {"t.bin", "/O5", "/O", "Z"},
       kStart,
       {{"t.bin", "Z123456789"}},
       {}},
      {"folder as target",
       {"sub", "X"},
       With(kStart, {{"sub/", ""}}),
       {},
       {"Wrong file specified!\nsub", kExpectedUsageBox}},
      {"folder and empty file as sources",
       {"t.bin", "@sub", "@empty", "ok"},
       With(kStart, {{"sub/", ""}, {"empty", ""}}),
       {{"t.bin", "ok23456789"}},
       {"Wrong source specified!\n@sub", "Wrong source specified!\n@empty",
        kExpectedUsageBox}},
      {"file source of binary bytes",
       {"t.bin", "/O8", "@bin"},
       With(kStart, {{"bin", std::string("\0\xff\r\n", 4)}}),
       {{"t.bin", std::string("01234567\0\xff\r\n", 12)}},
       {}},
      {"details shown literally",
       {"t.bin", "$&@", "@a&b"},
       kStart,
       {},
       {"Wrong source specified!\n$&@", "Wrong source specified!\n@a&b",
        kExpectedUsageBox}},
      {"target file itself as source",
       {"t.bin", "/O2", "@t.bin"},
       kStart,
       {{"t.bin", "010123456789"}},
       {}},
      // The exit status of /E: the last failure's code, 1 when no source was
      // processed, else 0; the boxes are those of the same run without it.
      {"/E and every source written",
       {"/E", "t.bin", "ABC", "/O8", "$5A5A"},
       kStart,
       {{"t.bin", "ABC34567ZZ"}},
       {},
       0},
      {"/E and a wrong source",
       {"/E", "t.bin", "$zz"},
       kStart,
       {},
       {"Wrong source specified!\n$zz", kExpectedUsageBox},
       2},
      {"/E and a missing target",
       {"/E", "nofile", "Q"},
       kStart,
       {},
       {"Wrong file specified!\nnofile", kExpectedUsageBox},
       3},
      {"/E and an offset beyond the end",
       {"/E", "t.bin", "/O11", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox},
       5},
      {"/E and the last of two failures",
       {"/E", "t.bin", "/O11", "Z", "/O0", "@nofile"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", "Wrong source specified!\n@nofile",
        kExpectedUsageBox},
       2},
      {"/E and a failure followed by a success",
       {"/E", "t.bin", "/O11", "Z", "/O0", "Q"},
       kStart,
       {{"t.bin", "Q123456789"}},
       {"Offset bigger then file size!\n11", kExpectedUsageBox},
       5},
      {"/E with /S", {"/S", "/E", "nofile", "Q"}, kStart, {}, {}, 3},
      {"/E- after /E",
       {"/E", "t.bin", "$zz", "/E-"},
       kStart,
       {},
       {"Wrong source specified!\n$zz", kExpectedUsageBox},
       0},
      {"/E followed by anything else is off",
       {"/E", "t.bin", "$zz", "/E+x"},
       kStart,
       {},
       {"Wrong source specified!\n$zz", kExpectedUsageBox},
       0},
      {"/E only at the end",
       {"t.bin", "$zz", "/E"},
       kStart,
       {},
       {"Wrong source specified!\n$zz", kExpectedUsageBox},
       2},
      {"/E in lower case",
       {"/e+", "t.bin", "/o11", "Z"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox},
       5},
      {"/E alone", {"/E"}, kStart, {}, {kExpectedUsageBox}, 1},
      {"/E and a target alone",
       {"t.bin", "/e"},
       kStart,
       {},
       {kExpectedUsageBox},
       1},
      {"/E and switches alone", {"/S", "/E", "/O4"}, kStart, {}, {}, 1},
      {"/E and a failure after a success",
       {"/E", "t.bin", "ABC", "@empty"},
       With(kStart, {{"empty", ""}}),
       {{"t.bin", "ABC3456789"}},
       {"Wrong source specified!\n@empty", kExpectedUsageBox},
       2},
  };
  // Each case runs twice: as the built program, and in this process on the
  // test platform, which also sees whether a file was open while a box was
  // shown.  The built program is "velkor" or "Velkor.exe": its caption is the
  // name without the extension, the case kept; the test platform's is
  // "velkor".
  const std::string program_title = fs::path(kProgram).stem().string();
  for (const RunCase& c : cases) {
    for (bool in_process : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (in_process ? ", in process" : ", as a program"));
      ScratchDir dir;
      for (const auto& [name, content] : c.before) {
        if (name.back() == '/') {
          fs::create_directory(dir / name);
        } else {
          WriteWholeFile(dir / name, content);
        }
      }
      ProcessResult result;
      std::string title = program_title;
      if (in_process) {
        TestPlatform os(c.arguments);
        {
          // Whatever the run would print itself, beside the boxes the test
          // platform records, is stray.
          CurrentDir here(dir.Path());
          ::testing::internal::CaptureStdout();
          ::testing::internal::CaptureStderr();
          RunVelkor(os);
          result.stray_output = ::testing::internal::GetCapturedStderr();
          result.stray_output += ::testing::internal::GetCapturedStdout();
        }
        result.exit_code = os.exit_code;
        result.boxes = os.BoxLog();
        title = "velkor";
        EXPECT_EQ(os.boxes_with_open_files, 0);
        EXPECT_EQ(os.open_files, 0);
      } else {
        result = RunProgram(kProgram, c.arguments, dir.Path().string());
      }
      EXPECT_EQ(result.exit_code, c.exit_code);
      EXPECT_EQ(result.boxes, ExpectedBoxes(title, c.boxes));
      EXPECT_EQ(result.stray_output, "");
      Files after = With(c.before, c.changed);
      std::vector<std::string> names;
      for (const auto& [name, content] : after) {
        names.push_back(name);
        if (name.back() != '/') {
          EXPECT_EQ(ReadWholeFile(dir / name), content) << name;
        }
      }
      // Nothing was created.
      EXPECT_EQ(ListTree(dir.Path()), names);
    }
  }
}

// The caption is the executable's own name up to its first ".", every
// letter after the first in lower case, whatever the file was renamed to.
TEST(WholeRun, RenamedCopyCaptionsItsBoxesWithItsName) {
  struct Case {
    const char* file_name;
    const char* caption;
  } cases[] = {{"My.Tool", "My"}, {"PATCH.ME.NOW", "Patch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    ScratchDir dir;
    fs::copy_file(kProgram, dir / c.file_name);
    WriteWholeFile(dir / "t.bin", "0123456789");
    ProcessResult result = RunProgram((dir / c.file_name).string(),
                                      {"t.bin", "$zz"}, dir.Path().string());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes,
              ExpectedBoxes(c.caption, {"Wrong source specified!\n$zz",
                                        kExpectedUsageBox}));
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "0123456789");
  }
}

}  // namespace
}  // namespace velkor
