// The dialog on a real X server, driven from outside with xdotool the way a
// user would.  The tests that need a display skip where none is set; ctest
// runs them under xvfb-run.
#include <gtest/gtest.h>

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

// Gives `window` the keyboard focus and presses `key` there.
void Press(const std::string& window, const std::string& key) {
  Output("xdotool windowfocus --sync " + window + " key " + key);
}

// Checks that the box is centred on the screen, to the pixel that an odd
// difference in size leaves over.
void ExpectCentred(const Geometry& box) {
  int screen_width = 0, screen_height = 0;
  std::istringstream(Output("xdotool getdisplaygeometry")) >> screen_width >>
      screen_height;
  ASSERT_GT(screen_width, 0);
  EXPECT_GT(box.width, 0);
  EXPECT_NEAR(2 * box.x + box.width, screen_width, 1);
  EXPECT_NEAR(2 * box.y + box.height, screen_height, 1);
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

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !display[0]) GTEST_SKIP() << "no X display";
    display_ = display;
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

// The helper on its own: the caption is the title it is given, "@" and "&"
// show as typed (see the screenshot), and it reports the box shown once it
// is closed.
TEST_F(DialogTest, HelperShowsTextAsTypedAndReportsItShown) {
  ScratchDir dir;
  auto run = std::async(std::launch::async, [&] {
    return RunProgram(kDialog,
                      {"Caption & @title", "@-> $&@ a&b &&c\n@@x @ end@"},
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

TEST(Dialog, HelperWithoutADisplayExitsQuietly) {
  ScratchDir dir;
  ProcessResult result = RunProgram(kDialog, {"velkor", "text"},
                                    dir.Path().string(), 30, ":2147483");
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
