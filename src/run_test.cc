// Whole runs of the built program on scratch files: the files afterwards and
// the message boxes, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>

#include "test_process.h"
#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Path of the built program, given by the build as the macro VELKOR_EXE. It is used to start the
// program, to derive the expected caption in ExpectRuns, and as the original that the renaming
// test copies.
const std::string kProgram = VELKOR_EXE;

// The files of a scratch folder: name to content; a name ending in "/" is a
// folder.
using Files = std::map<std::string, std::string>;

// One run and its whole outcome. The tables fill the fields by position, so their order must not
// change, and exit_code stands last so that a case can leave it out. Both passes of ExpectRuns are
// held to the same values, so a case can only state what is true of the program and of the test
// platform alike.
struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  // Written out in the map's order. A folder such as "sub/" sorts before a name such as "sub/x",
  // so a folder would exist before the files inside it are written.
  Files before;
  // Each entry gives the full content after the run, not the difference, and is laid over
  // `before`. An empty map therefore means that every file must be untouched. A removed file
  // cannot be expressed here.
  Files changed;  // files whose content differs afterwards
  // Texts only, in the order shown; ExpectedBoxes adds the caption, which differs between the two
  // passes. An empty list means that no box may appear.
  std::vector<std::string> boxes;
  int exit_code = 0;  // what every run without /E exits with
};

// Each byte of t.bin is the digit of its own offset, so results and reported offsets can be read
// off directly: a patch of two bytes at 2 leaves "01", the patch, then "456789". The letters of
// d.bin cannot be mistaken for target bytes.
const Files kStart = {{"t.bin", "0123456789"}, {"d.bin", "abc"}};

// Takes `files` by value, so the shared kStart stays as it is. For a name in both maps the content
// from `more` wins, and a new name is added. It serves both to extend a starting folder and to
// work out the expected one.
Files With(Files files, const Files& more) {
  for (const auto& [name, content] : more) files[name] = content;
  return files;
}

// Runs each case twice: as the built program, and in this process on the
// test platform, which also sees whether a file was open while a box was
// shown.  The built program is "velkor" or "Velkor.exe": its caption is the
// name without the extension, the case kept; the test platform's is
// "velkor".
void ExpectRuns(std::span<const RunCase> cases);

// The offset moves past each source written and is kept when /F changes the target. In "hex then
// literal at an offset", ABC fills 2 to 4 and DEF goes on at 5, giving "01ABCDEF89". In "two
// targets", A moves the offset to 1, so B lands on the second byte of "xy"; with an empty second
// file the same offset 1 is already past the end. A target used as its own source is read whole
// before it is written: at offset 2 its ten old bytes make a file of twelve.
TEST(WholeRun, CaseTable) {
  // Silence acts at two moments. A failure shows its box according to the /S state at its own
  // place, while the usage box depends on the state at the end of the run. So "$zz /S" shows only
  // the failure, and "/S $zz /S-" shows only the usage text. The usage box is due when some source
  // failed, even if a later one succeeded, or when no source was processed.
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
  ExpectRuns(cases);
}

// Checks (/C): every one is made before anything is written, against the
// files as they were before the run, and one that fails leaves every file as
// it was.
TEST(WholeRun, ChecksTable) {
  // A file source of more than one MiB is compared in pieces, across the
  // first MiB that DecodeSource holds and the rest it reads on.
  const std::string big = Pattern((3 << 20) + 7, 5);
  // The first 1048581 bytes of `big`, five more than one MiB, so a comparison with it has to go on
  // into the second piece.
  const std::string head = big.substr(0, (1 << 20) + 5);
  std::string other_head = head;
  // Flipping one bit makes the byte differ whatever Pattern put there. The index is 1048579, the
  // offset that the failing case expects in its message; moving the change means changing that
  // text too.
  other_head[(1 << 20) + 3] ^= 1;
  // The same three files serve as targets and as sources. `head` as the target with `big` as the
  // source gives a target that runs out first: the mismatch is then reported at 1048581, the size
  // of `head`.
  const Files with_big =
      With(kStart, {{"big", big}, {"head", head}, {"other", other_head}});
  // The expected result is built apart from the program. The two bytes replaced start at 1048581,
  // the number given to /O in the case, and the length stays the same.
  std::string big_patched = big;
  big_patched.replace((1 << 20) + 5, 2, "OK");
  // Followed by the offset, in decimal, of the first byte that differs, not the offset where the
  // check began: "/C01x" at 0 reports 2. A byte missing past the end counts as different, so
  // "/C9Z" at 9 matches the last byte and reports 10.
  const std::string kUnexpected = "Unexpected bytes in file!\n";
  // Checks see old bytes but planned offsets and sizes. After ABC, "/O0 /C012" still holds,
  // because the file has not been written yet, although the offset had moved to 3 as if it had.
  // Likewise, once XY is to be appended at 10, a check at 10 is within the planned size of 12 and
  // fails for want of bytes, while one at 13 fails as an offset beyond the end. A check does not
  // move the offset: "/C012 ABC" writes at 0. A failing source does not move it either, and
  // "$41zz" counts as the single byte A.
  const RunCase cases[] = {
      {"a check that holds, then a patch",
       {"t.bin", "/C012", "ABC"},
       kStart,
       {{"t.bin", "ABC3456789"}},
       {}},
      // The run holds its target from the plan on; on Windows the held
      // handle shuts out a reader that denies writers, as a source is read.
      {"a checked target copied into itself",
       {"t.bin", "/C01", "/O2", "@t.bin"},
       kStart,
       {{"t.bin", "010123456789"}},
       {}},
      {"a checked target read as the source of another",
       {"t.bin", "/C0", "ABC", "/Fother.bin", "/O0", "@t.bin"},
       With(kStart, {{"other.bin", "xy"}}),
       {{"t.bin", "ABC3456789"}, {"other.bin", "ABC3456789"}},
       {}},
      {"a check that fails: nothing written",
       {"t.bin", "/C01x", "ABC"},
       kStart,
       {},
       {kUnexpected + "2", kExpectedUsageBox}},
      {"a check that fails after the patches",
       {"t.bin", "ABC", "/O5", "DE", "/C78", "/O0", "/C0x"},
       kStart,
       {},
       {kUnexpected + "1", kExpectedUsageBox}},
      {"a check on the second target fails: the first is not written either",
       {"/Ft.bin", "A", "/Fother.bin", "/Cyz", "B"},
       With(kStart, {{"other.bin", "xy"}}),
       {},
       {kUnexpected + "2", kExpectedUsageBox}},
      {"a check that fails under /S",
       {"/S", "t.bin", "ABC", "/C4"},
       kStart,
       {},
       {}},
      {"/S and /S- at the checks' places",
       {"t.bin", "/S", "/Cx", "/S-", "/O5", "/Cy", "/S", "/C"},
       kStart,
       {},
       {kUnexpected + "5"}},
      {"two targets, a check on each",
       {"/Ft.bin", "/C0", "A", "/Fother.bin", "/Cy", "B"},
       With(kStart, {{"other.bin", "xy"}}),
       {{"t.bin", "A123456789"}, {"other.bin", "xB"}},
       {}},
      {"every failed check reported in order, the usage box last",
       {"t.bin", "/C1", "/O3", "/C3", "/C@d.bin", "/O11", "/C$39"},
       kStart,
       {},
       {kUnexpected + "0", kUnexpected + "3",
        "Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"a file source checked across its first MiB, then a patch",
       {"big", "/C@head", "/O1048581", "OK"},
       with_big,
       {{"big", big_patched}},
       {}},
      {"a file source that differs past its first MiB",
       {"big", "/C@other", "/O1048581", "OK"},
       with_big,
       {},
       {kUnexpected + "1048579", kExpectedUsageBox}},
      {"a file source longer than the target",
       {"head", "/C@big", "X"},
       with_big,
       {},
       {kUnexpected + "1048581", kExpectedUsageBox}},
      {"checks compare with the file before the run",
       {"t.bin", "ABC", "/O0", "/C012", "/O1", "D"},
       kStart,
       {{"t.bin", "ADC3456789"}},
       {}},
      {"bytes an earlier source writes are not there yet",
       {"t.bin", "ABC", "/O0", "/CABC"},
       kStart,
       {},
       {kUnexpected + "0", kExpectedUsageBox}},
      {"the offset moves past each source as it would be written",
       {"t.bin", "@d.bin", "/C3", "$41zz", "/C4", "Q", "/C5"},
       kStart,
       {{"t.bin", "abcAQ56789"}},
       {}},
      {"sources that would fail move nothing",
       {"t.bin", "$zz", "@nofile", "/O11", "X", "/O1", "/C1", "Y"},
       kStart,
       {{"t.bin", "0Y23456789"}},
       {"Wrong source specified!\n$zz", "Wrong source specified!\n@nofile",
        "Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"a check on bytes past the end that a source appends",
       {"t.bin", "/O10", "XY", "/O10", "/CXY"},
       kStart,
       {},
       {kUnexpected + "10", kExpectedUsageBox}},
      {"a check at the end of the file finds no bytes",
       {"t.bin", "/O9", "/C9Z", "Q"},
       kStart,
       {},
       {kUnexpected + "10", kExpectedUsageBox}},
      {"a check past the end",
       {"t.bin", "/O11", "/CZ", "/O0", "A"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox}},
      {"a check past the end of what the sources before it make",
       {"t.bin", "/O10", "XY", "/O13", "/CZ"},
       kStart,
       {},
       {"Offset bigger then file size!\n13", kExpectedUsageBox}},
      {"checks that give no bytes",
       {"t.bin", "/C$zz", "/C", "/C@nofile", "/C@empty", "A"},
       With(kStart, {{"empty", ""}}),
       {},
       {"Wrong source specified!\n/C$zz", "Wrong source specified!\n/C",
        "Wrong source specified!\n/C@nofile",
        "Wrong source specified!\n/C@empty", kExpectedUsageBox}},
      {"a check on a missing target",
       {"nofile", "/C0", "Q"},
       kStart,
       {},
       {"Wrong file specified!\nnofile", kExpectedUsageBox}},
      {"a check on a folder",
       {"sub", "/C0"},
       With(kStart, {{"sub/", ""}}),
       {},
       {"Wrong file specified!\nsub", kExpectedUsageBox}},
      {"a check before any target names no file",
       {"/C0", "t.bin", "A"},
       kStart,
       {},
       {"Wrong file specified!\n", kExpectedUsageBox}},
      {"checks in lower case",
       {"t.bin", "/c01", "/O5", "/c$3536", "X"},
       kStart,
       {{"t.bin", "01234X6789"}},
       {}},
      {"a failing check in lower case",
       {"t.bin", "/cx", "X"},
       kStart,
       {},
       {kUnexpected + "0", kExpectedUsageBox}},
      {"checks alone write nothing and end with the usage box",
       {"t.bin", "/C0123"},
       kStart,
       {},
       {kExpectedUsageBox}},
      {"/E and checks that hold",
       {"/E", "t.bin", "/C0", "A"},
       kStart,
       {{"t.bin", "A123456789"}},
       {},
       0},
      {"/E and a check that fails",
       {"/E", "t.bin", "/CA", "A"},
       kStart,
       {},
       {kUnexpected + "0", kExpectedUsageBox},
       6},
      {"/E and the last of two failed checks",
       {"/E", "t.bin", "/CA", "/C$zz", "A"},
       kStart,
       {},
       {kUnexpected + "0", "Wrong source specified!\n/C$zz", kExpectedUsageBox},
       2},
      {"/E and a missing target's check",
       {"/E", "nofile", "/C0"},
       kStart,
       {},
       {"Wrong file specified!\nnofile", kExpectedUsageBox},
       3},
      {"/E and a check past the end",
       {"/E", "t.bin", "/O11", "/C0"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox},
       5},
      {"/E and checks alone",
       {"/E", "t.bin", "/C0"},
       kStart,
       {},
       {kExpectedUsageBox},
       1},
      {"/E and checks that hold, then a source that fails",
       {"/E", "t.bin", "/C0", "/O11", "A"},
       kStart,
       {},
       {"Offset bigger then file size!\n11", kExpectedUsageBox},
       5},
      {"/E- at the end after a failed check",
       {"/E", "t.bin", "/Cx", "/E-"},
       kStart,
       {},
       {kUnexpected + "0", kExpectedUsageBox},
       0},
  };
  ExpectRuns(cases);
}

// Builds the case's folder, performs the run in one of two ways, and brings both into one
// ProcessResult so that the checks below are shared. The checks are EXPECT rather than ASSERT, so
// a failing case does not hide the ones after it.
void ExpectRuns(std::span<const RunCase> cases) {
  // stem() drops only the last extension and leaves the letters as they are. That agrees with the
  // program's caption as long as the built file has at most one "." and is already spelled with
  // lower case after its first letter. Other names need their caption written out, as in the
  // renaming test.
  const std::string program_title = fs::path(kProgram).stem().string();
  for (const RunCase& c : cases) {
    for (bool in_process : {false, true}) {
      // Names the case and the pass in every failure reported inside this scope; without it,
      // failures from the shared checks could not be told apart.
      SCOPED_TRACE(std::string(c.name) +
                   (in_process ? ", in process" : ", as a program"));
      // Made anew for each pass. If the two shared a folder, the second would start from files the
      // first had already patched.
      ScratchDir dir;
      for (const auto& [name, content] : c.before) {
        // Names must not be empty, since back() needs a last character. The content of a folder
        // entry is ignored.
        if (name.back() == '/') {
          fs::create_directory(dir / name);
        } else {
          WriteWholeFile(dir / name, content);
        }
      }
      ProcessResult result;
      std::string title = program_title;
      if (in_process) {
        // Declared outside the block below because its exit code, box log and counters are read
        // after that block has ended.
        TestPlatform os(c.arguments);
        {
          // Whatever the run would print itself, beside the boxes the test
          // platform records, is stray.
          CurrentDir here(dir.Path());
          ::testing::internal::CaptureStdout();
          ::testing::internal::CaptureStderr();
          // The arguments name files relative to the current folder, so this call has to come
          // while `here` is alive.
          RunVelkor(os);
          // Fetching the text also ends the capture. GoogleTest allows one capture of each stream
          // at a time, so both must be fetched here before the next case starts its own. How the
          // two streams were interleaved is lost, which does not matter as the text is only
          // compared with the empty string.
          result.stray_output = ::testing::internal::GetCapturedStderr();
          result.stray_output += ::testing::internal::GetCapturedStdout();
        }
        result.exit_code = os.exit_code;
        result.boxes = os.BoxLog();
        title = "velkor";
        // Only this pass can check the two counters, since a separate process takes its open files
        // with it when it exits. The first covers the time a box waits for the user, the second a
        // file still open once the run has returned.
        EXPECT_EQ(os.boxes_with_open_files, 0);
        EXPECT_EQ(os.open_files, 0);
      } else {
        // The scratch folder is passed as the folder to run in, so the same relative names work as
        // in the other pass.
        result = RunProgram(kProgram, c.arguments, dir.Path().string());
      }
      EXPECT_EQ(result.exit_code, c.exit_code);
      EXPECT_EQ(result.boxes, ExpectedBoxes(title, c.boxes));
      EXPECT_EQ(result.stray_output, "");
      // Starts from all the files there were, so a file the case does not mention, such as d.bin,
      // is also checked for being unchanged.
      Files after = With(c.before, c.changed);
      // Filled in the map's sorted order, with the "/" of folders kept, to match the form of the
      // listing it is compared with.
      std::vector<std::string> names;
      for (const auto& [name, content] : after) {
        names.push_back(name);
        // A folder has no content to read; its presence is covered by the list of names.
        if (name.back() != '/') {
          // Compared as std::string, so zero bytes count like any others, as the case with binary
          // bytes needs. The name is added because the trace gives only the case and the pass.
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
  // The second name has two dots and capitals throughout: cutting at the last "." would give
  // "PATCH.ME", and keeping the case would give "PATCH". The first shows that a leading capital
  // stays.
  struct Case {
    const char* file_name;
    const char* caption;
  } cases[] = {{"My.Tool", "My"}, {"PATCH.ME.NOW", "Patch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    ScratchDir dir;
    // copy_file also carries over the permissions, so the copy can still be started where a file
    // needs the right to be executed.
    fs::copy_file(kProgram, dir / c.file_name);
    WriteWholeFile(dir / "t.bin", "0123456789");
    // The copy is started by its full path, as its folder is only the one it runs in. "$zz" is a
    // source that fails, which brings up both a failure box and the usage box, so the caption is
    // checked on each kind.
    ProcessResult result = RunProgram((dir / c.file_name).string(),
                                      {"t.bin", "$zz"}, dir.Path().string());
    // Zero in spite of the failure, because /E was not given.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes,
              ExpectedBoxes(c.caption, {"Wrong source specified!\n$zz",
                                        kExpectedUsageBox}));
    EXPECT_EQ(result.stray_output, "");
    // The only source failed, so nothing may have been written.
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "0123456789");
  }
}

}  // namespace
}  // namespace velkor
