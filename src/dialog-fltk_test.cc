// The dialog on a real X server, driven from outside with xdotool the way a
// user would.  The tests that need a display skip where none is set; ctest
// runs them under xvfb-run.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "dialog.h"
#include "test_process.h"
#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kProgram = VELKOR_EXE;
const std::string kDialog = VELKOR_DIALOG_EXE;
const fs::path kBuildDir = VELKOR_BUILD_DIR;

// Runs a shell command and returns its standard output.
std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "re");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  pclose(pipe);
  return output;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry WindowGeometry(const std::string& window) {
  std::istringstream lines(
      Output("xdotool getwindowgeometry --shell " + window));
  Geometry geometry;
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") geometry.x = value;
    if (key == "Y") geometry.y = value;
    if (key == "WIDTH") geometry.width = value;
    if (key == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

// The visible top-level window captioned exactly `title` whose size is not
// `other` (a box that follows one of another size), waiting up to 20 seconds
// for it.  Empty when none appears.
std::string WaitForBox(const std::string& title, Geometry other = {}) {
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < deadline) {
    std::istringstream ids(Output("xdotool search --onlyvisible --name '^" +
                                  title + "$' 2>/dev/null"));
    for (std::string id; ids >> id;) {
      Geometry geometry = WindowGeometry(id);
      if (geometry.width > 0 &&
          (geometry.width != other.width || geometry.height != other.height)) {
        return id;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return "";
}

// Waits up to 20 seconds until no visible window is captioned `title`: the
// X server may still show the box of a helper that has just ended, which the
// next WaitForBox would take for a new one.
void WaitForNoBox(const std::string& title) {
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < deadline &&
         !Output("xdotool search --onlyvisible --name '^" + title +
                 "$' 2>/dev/null")
              .empty()) {
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Gives `window` the keyboard focus and presses `key` there.
void Press(const std::string& window, const std::string& key) {
  Output("xdotool windowfocus --sync " + window + " key " + key);
}

// The screen's size, as X reports it.
Geometry ScreenGeometry() {
  Geometry screen;
  std::istringstream(Output("xdotool getdisplaygeometry")) >> screen.width >>
      screen.height;
  return screen;
}

// Checks that the box is centred on the screen, to the pixel that an odd
// difference in size leaves over.
void ExpectCentred(const Geometry& box) {
  Geometry screen = ScreenGeometry();
  ASSERT_GT(screen.width, 0);
  EXPECT_GT(box.width, 0);
  EXPECT_NEAR(2 * box.x + box.width, screen.width, 1);
  EXPECT_NEAR(2 * box.y + box.height, screen.height, 1);
}

// Saves a picture of the whole screen as `name` in the build folder, for a
// person to look at: the text of a box can only be checked by eye.  The wait
// lets the box finish drawing.
void SaveScreenshot(const std::string& name) {
  std::this_thread::sleep_for(milliseconds(500));
  fs::path png = kBuildDir / name;
  fs::remove(png);
  Output("xwd -root -silent | convert xwd:- png:'" + png.string() + "'");
  EXPECT_TRUE(fs::exists(png)) << png;
}

// Checks that the box lies wholly on the screen, OK button and all.
void ExpectOnScreen(const Geometry& box) {
  Geometry screen = ScreenGeometry();
  ASSERT_GT(screen.width, 0);
  EXPECT_GE(box.x, 0);
  EXPECT_GE(box.y, 0);
  EXPECT_LE(box.x + box.width, screen.width);
  EXPECT_LE(box.y + box.height, screen.height);
}

// `text` with every run of white space made one space and none at either end,
// so that what OCR reads compares with the text whatever the line breaks.
std::string Normalised(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Reads `window` as a person would: a picture of the window alone, saved as
// `name` in the build folder, enlarged three times (tesseract misreads the
// box's small font at its own size) and read by tesseract as one block of
// lines, top to bottom.  `part`, a rectangle of the window, limits the
// reading to it (tesseract takes half a minute over a box as high as the
// screen).  Returns the text read, Normalised.  The wait lets the box finish
// drawing.
std::string ReadBox(const std::string& window, const std::string& name,
                    const Geometry& part = {}) {
  std::this_thread::sleep_for(milliseconds(500));
  fs::path png = kBuildDir / name;
  fs::remove(png);
  Output("xwd -silent -id " + window + " | convert xwd:- png:'" + png.string() +
         "'");
  EXPECT_TRUE(fs::exists(png)) << png;
  std::string crop;
  if (part.width > 0) {
    crop = " -crop " + std::to_string(part.width) + "x" +
           std::to_string(part.height) + "+" + std::to_string(part.x) + "+" +
           std::to_string(part.y) + " +repage";
  }
  return Normalised(Output("convert '" + png.string() + "'" + crop +
                           " -resize 300% png:- | tesseract stdin stdout "
                           "--psm 6 2>/dev/null"));
}

// `unit` repeated and cut to `length` characters, after `start`.
std::string Repeated(const std::string& start, const std::string& unit,
                     std::size_t length) {
  std::string text = start;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !display[0]) GTEST_SKIP() << "no X display";
    display_ = display;
    WaitForNoBox("velkor");  // the last box of the test before
  }

  std::string display_;
};

// A failing run shows its failure box, then, once that is closed with
// Return, the usage box, which Escape closes; the run waits for each and
// writes the good sources around the failure.
TEST_F(DialogTest, FailureAndUsageBoxesOfARun) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  auto run = std::async(std::launch::async, [&] {
    return RunProgram(kProgram, {"t.bin", "AB", "@nofile", "/O5", "$5859"},
                      dir.Path().string(), 60, display_);
  });

  std::string failure = WaitForBox("velkor");
  ASSERT_NE(failure, "");
  Geometry failure_box = WindowGeometry(failure);
  ExpectCentred(failure_box);
  // The detail starts with "@", which FLTK would otherwise draw as a symbol.
  SaveScreenshot("dialog-failure-box.png");
  EXPECT_EQ(run.wait_for(milliseconds(0)), std::future_status::timeout);
  Press(failure, "Return");

  std::string usage = WaitForBox("velkor", failure_box);
  ASSERT_NE(usage, "");
  Geometry usage_box = WindowGeometry(usage);
  ExpectCentred(usage_box);
  EXPECT_GT(usage_box.height, failure_box.height);  // seven lines, not two
  SaveScreenshot("dialog-usage-box.png");
  EXPECT_EQ(run.wait_for(milliseconds(0)), std::future_status::timeout);
  Press(usage, "Escape");

  ProcessResult result = run.get();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");  // shown as dialogs, not on standard error
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB234XY789");
}

// What the box of a failure shows, read off the screen: the message line,
// then the detail as typed, an "@" at its start included (FLTK's labels would
// take it for a symbol) and a byte that is no UTF-8, and a detail too long
// for one line wrapped at its spaces.  The usage box follows each.
TEST_F(DialogTest, FailureBoxShowsItsTextAsTyped) {
  const std::string wrapped =
      Repeated("@the", " quick brown fox jumps over the lazy dog", 600);
  struct Case {
    std::vector<std::string> arguments;
    std::string seen;
    std::string picture;
  } cases[] = {
      {{"t.bin", "/O11", "Z"},
       "Offset bigger then file size! 11",
       "dialog-text-offset.png"},
      {{"t.bin", "@nofile"},
       "Wrong source specified! @nofile",
       "dialog-text-at.png"},
      // A byte that is no UTF-8 shows as its CP1252 character, as labels
      // draw it, and nothing after the text's end (tesseract reads the
      // "\xc3\xbf" as "y").
      {{"t.bin", "@na\xffve"},
       "Wrong source specified! @nayve OK",
       "dialog-text-byte.png"},
      // Past the end of the first line.
      {{"t.bin", wrapped},
       "Wrong source specified! " + wrapped.substr(0, 250),
       "dialog-text-wrapped.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    auto run = std::async(std::launch::async, [&] {
      return RunProgram(kProgram, c.arguments, dir.Path().string(), 60,
                        display_);
    });
    std::string failure = WaitForBox("velkor");
    ASSERT_NE(failure, "");
    Geometry failure_box = WindowGeometry(failure);
    std::string seen = ReadBox(failure, c.picture);
    EXPECT_NE(seen.find(c.seen), std::string::npos) << seen;
    Press(failure, "Return");
    std::string usage = WaitForBox("velkor", failure_box);
    ASSERT_NE(usage, "");
    Press(usage, "Escape");
    ProcessResult result = run.get();
    WaitForNoBox("velkor");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "0123456789");
  }
}

// A detail of any length, up to the longest argument the system passes, is
// shown on the desktop in a box that lies on the screen, centred, its lines
// no wider than about five eighths of the screen: wrapped at spaces, a word
// longer than a line broken, and a text taller than the screen scrolled
// (End shows its last line).  Return closes it and the usage box follows.
TEST_F(DialogTest, BoxOfAnyLengthFitsTheScreen) {
  const std::string words = " quick brown fox jumps over the lazy dog";
  struct Case {
    std::string detail;
    std::string start;  // what the box shows first
    std::string end;    // what End shows, where the text scrolls
  } cases[] = {
      {Repeated("@the", words, 200),
       "Wrong source specified! @the quick brown fox jumps", ""},
      {Repeated("$NO-SPACES-", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3000),
       "Wrong source specified! $NO-SPACES-ABCDEFGHIJKLMNOP", ""},
      {Repeated("$the", words, 131000 - 9) + " THE END.",
       "Wrong source specified! $the quick brown fox jumps", "THE END."},
      // The longest argument Linux passes (128 KiB with its final NUL): with
      // the message the text is longer than any one argument can be.
      {Repeated("$NO-SPACES-", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 131071),
       "Wrong source specified! $NO-SPACES-ABCDEFGHIJKLMNOP", ""},
  };
  Geometry screen = ScreenGeometry();
  ASSERT_GT(screen.width, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.size());
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    auto run = std::async(std::launch::async, [&] {
      return RunProgram(kProgram, {"t.bin", c.detail}, dir.Path().string(), 60,
                        display_);
    });
    std::string failure = WaitForBox("velkor");
    ASSERT_NE(failure, "");
    Geometry failure_box = WindowGeometry(failure);
    ExpectOnScreen(failure_box);
    ExpectCentred(failure_box);
    EXPECT_LE(failure_box.width, screen.width * 7 / 10);
    EXPECT_GE(failure_box.width, screen.width / 2);
    const std::string name = "dialog-long-" + std::to_string(c.detail.size());
    // The first lines, and the last above the OK button, left of where a
    // scrollbar would be.
    const Geometry top{0, 0, failure_box.width - 32, 100};
    const Geometry bottom{0, failure_box.height - 160, failure_box.width - 32,
                          100};
    std::string seen = ReadBox(failure, name + ".png", top);
    EXPECT_NE(seen.find(c.start), std::string::npos) << seen;
    if (!c.end.empty()) {
      seen = ReadBox(failure, name + ".png", bottom);
      EXPECT_EQ(seen.find(c.end), std::string::npos) << seen;
      Press(failure, "End");
      seen = ReadBox(failure, name + "-end.png", bottom);
      EXPECT_NE(seen.find(c.end), std::string::npos) << seen;
    }
    Press(failure, "Return");
    std::string usage = WaitForBox("velkor", failure_box);
    ASSERT_NE(usage, "");
    ExpectOnScreen(WindowGeometry(usage));
    Press(usage, "Return");
    ProcessResult result = run.get();
    WaitForNoBox("velkor");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "");  // on the desktop, not on standard error
    EXPECT_EQ(result.stray_output, "");
  }
}

// The helper on its own, given the text on its standard input as velkor
// gives it: the caption is the title it is given, "@" and "&" show as typed
// (see the screenshot), and it reports the box shown once it is closed.
TEST_F(DialogTest, HelperShowsTextAsTypedAndReportsItShown) {
  ScratchDir dir;
  WriteWholeFile(dir / "text", "@-> $&@ a&b &&c\n@@x @ end@");
  auto run = std::async(std::launch::async, [&] {
    return RunProgram(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$1\" <text", kDialog, "Caption & @title"},
        dir.Path().string(), 60, display_);
  });
  std::string box = WaitForBox("Caption & @title");
  ASSERT_NE(box, "");
  ExpectCentred(WindowGeometry(box));
  SaveScreenshot("dialog-literal-text.png");
  Press(box, "Return");
  ProcessResult result = run.get();
  EXPECT_EQ(result.exit_code, kDialogShown);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(result.stray_output, "");
}

// A helper that starts but does not report a box shown, whether it fails,
// is killed or closes its input unread, sends every box to standard error:
// the run goes on to its end and exits 0.
TEST_F(DialogTest, FailingHelperFallsBackToStandardError) {
  const char* helpers[] = {
      "exit 1",
      "kill -KILL $$",
      "exec 0<&-; sleep 0.2; exit 3",
  };
  for (const char* helper : helpers) {
    SCOPED_TRACE(helper);
    ScratchDir dir;
    fs::copy_file(kProgram, dir / "velkor");
    WriteWholeFile(dir / "velkor-dialog",
                   std::string("#!/bin/sh\n") + helper + "\n");
    fs::permissions(dir / "velkor-dialog", fs::perms::owner_all);
    WriteWholeFile(dir / "t.bin", "0123456789");
    const std::string detail = Repeated("$zz", "z", 131000);
    ProcessResult result =
        RunProgram((dir / "velkor").string(), {"t.bin", detail, "AB"},
                   dir.Path().string(), 30, display_);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "velkor: Wrong source specified!\n" + detail +
                                "\nvelkor: " + std::string(kUsageText) +
                                "\n\n");
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB23456789");
  }
}

TEST(Dialog, HelperWithoutADisplayExitsQuietly) {
  ScratchDir dir;
  ProcessResult result =
      RunProgram(kDialog, {"velkor"}, dir.Path().string(), 30, ":2147483");
  EXPECT_EQ(result.exit_code, kDialogNoDisplay);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(result.stray_output, "");
}

// A velkor with no helper beside it (and none installed) still reports on
// standard error while a display is there.
TEST_F(DialogTest, MissingHelperFallsBackToStandardError) {
  if (fs::exists(VELKOR_INSTALLED_DIALOG)) {
    GTEST_SKIP() << "a helper is installed at " << VELKOR_INSTALLED_DIALOG;
  }
  ScratchDir dir;
  fs::copy_file(kProgram, dir / "velkor");
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result = RunProgram((dir / "velkor").string(), {"t.bin", "$zz"},
                                    dir.Path().string(), 30, display_);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "velkor: Wrong source specified!\n$zz\nvelkor: " +
                              kExpectedUsage + "\n\n");
  EXPECT_EQ(result.stray_output, "");
}

}  // namespace
}  // namespace velkor
