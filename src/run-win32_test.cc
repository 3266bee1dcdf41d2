// Whole runs that only make sense on Windows: real command lines split by the
// program's own C runtime, boxes closed from the keyboard, and the shipped
// 32-bit Velkor.exe on files past 4 GiB.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "test_process.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = VELKOR_EXE;

// The failure box with `text`, then the usage box, as logged.
std::string FailureThenUsage(const std::string& text) {
  return ExpectedBoxes("Velkor", {text, kExpectedUsageBox});
}

std::string Quoted(const std::string& program) { return "\"" + program + "\""; }

TEST(Win32Run, CommandLinesAsTheRuntimeSplitsThem) {
  struct Case {
    const char* name;
    std::string arguments;  // the command line after the program
    std::string target_after;
    std::string boxes;
  } cases[] = {
      {"empty arguments are dropped", R"(t.bin "" A "")", "A123456789", ""},
      {"quoted argument with spaces", R"(t.bin "A B")", "A B3456789", ""},
      {"hexadecimal source", R"(t.bin /O1 $41422a)", "0AB*456789", ""},
      {"a star is a literal source, not the files it matches", R"(t.bin /O2 *)",
       "01*3456789", ""},
      {"a star as a file source names no file", R"(t.bin @*)", "0123456789",
       FailureThenUsage("Wrong source specified!\n@*")},
      {"escaped quote inside an argument", R"(t.bin a\"b "c\"d")",
       "a\"bc\"d6789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    WriteWholeFile(dir / "a b.bin", "xyz");
    WriteWholeFile(dir / "d.bin", "abc");
    ProcessResult result = RunCommandLine(Quoted(kProgram) + " " + c.arguments,
                                          dir.Path().string());
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), c.target_after);
    EXPECT_EQ(ReadWholeFile(dir / "d.bin"), "abc");
    EXPECT_EQ(ListTree(dir.Path()),
              (std::vector<std::string>{"a b.bin", "d.bin", "t.bin"}));
  }
  // The quoted name with a space was one argument, and the target.
  ScratchDir dir;
  WriteWholeFile(dir / "a b.bin", "xyz");
  ProcessResult result = RunCommandLine(
      Quoted(kProgram) + R"( "a b.bin" /O1 Q)", dir.Path().string());
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(ReadWholeFile(dir / "a b.bin"), "xQz");
}

// A user closes the boxes from the keyboard: Return on the first, Escape on
// the usage text.  A key that did not close its box stalls the run.
TEST(Win32Run, BoxesClosedWithReturnAndEscape) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result =
      RunCommandLine(Quoted(kProgram) + " t.bin $zz /O9 Z", dir.Path().string(),
                     30, {CloseBox::kReturnKey, CloseBox::kEscapeKey});
  EXPECT_EQ(result.stalled, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, FailureThenUsage("Wrong source specified!\n$zz"));
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "012345678Z");
}

// The exit status that /E turns on arrives as the process's exit code, as a
// script's `start /wait` or Start-Process reads it: a run that fails (after
// its boxes are closed) and one that succeeds.
void ExpectExitStatusOfE(const std::string& program, int timeout_seconds) {
  struct Case {
    const char* name;
    std::string arguments;
    int exit_code;
    std::string boxes;
    std::string target_after;
  } cases[] = {
      {"failure", "/E t.bin A /O11 Z", 5,
       FailureThenUsage("Offset bigger then file size!\n11"), "A123456789"},
      {"success", "/e t.bin /O2 $4142", 0, "", "01AB456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    ProcessResult result = RunCommandLine(Quoted(program) + " " + c.arguments,
                                          dir.Path().string(), timeout_seconds);
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), c.target_after);
  }
}

TEST(Win32Run, ExitStatusOfE) { ExpectExitStatusOfE(kProgram, 30); }

// Checks as a program started by the system: one that holds lets the patch
// after it in, one that fails leaves the file as it was and ends the run with
// its message, the usage box and, under /E, its code.
void ExpectChecks(const std::string& program, int timeout_seconds) {
  struct Case {
    const char* name;
    std::string arguments;
    int exit_code;
    std::string boxes;
    std::string target_after;
    std::string ok_after = "0123456789abcdefghij";
  } cases[] = {
      {"a check that holds", "/E t.bin /O2 /C$3233 AB", 0, "", "01AB456789"},
      {"a check that fails", "/E t.bin AB /O0 /c0x", 6,
       FailureThenUsage("Unexpected bytes in file!\n1"), "0123456789"},
      // One file under two spellings is one file: the check after them
      // stands where the offset does, past the byte the second one appends.
      {"one file under two cases",
       "/E /Ft.bin /O10 XYZ /FT.BIN /O12 Q /Fok.bin "
       "/Cd $FFFF",
       0, "", "0123456789XYQ", std::string("0123456789abc\xff\xff") + "fghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    WriteWholeFile(dir / "ok.bin", "0123456789abcdefghij");
    ProcessResult result = RunCommandLine(Quoted(program) + " " + c.arguments,
                                          dir.Path().string(), timeout_seconds);
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), c.target_after);
    EXPECT_TRUE(ReadWholeFile(dir / "ok.bin") == c.ok_after);
  }
}

TEST(Win32Run, Checks) { ExpectChecks(kProgram, 30); }

// A run kept with /U and taken back with /R as a program started by the
// system: the target as it was, grown part dropped, the record kept; and a
// restore refused after another program changed a written byte, with
// nothing written.
void ExpectUndoAndRestore(const std::string& program, int timeout_seconds) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  auto run = [&](const std::string& arguments) {
    ProcessResult result = RunCommandLine(Quoted(program) + " " + arguments,
                                          dir.Path().string(), timeout_seconds);
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.stray_output, "");
    return result;
  };
  ProcessResult result = run("/E /Urec t.bin AB /O8 WXYZ");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB234567WXYZ");
  ASSERT_TRUE(fs::exists(dir / "rec"));
  result = run("/E /Rrec");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "0123456789");
  EXPECT_TRUE(fs::exists(dir / "rec"));

  WriteWholeFile(dir / "u.bin", "0123456789");
  result = run("/E /Unext u.bin /O4 AB");
  EXPECT_EQ(result.exit_code, 0);
  WriteWholeFile(dir / "u.bin", "0123A!6789");
  result = run("/E /Rnext");
  EXPECT_EQ(result.exit_code, 6);
  // Reported where the place first differs from its bytes before the run.
  EXPECT_EQ(result.boxes, FailureThenUsage("Unexpected bytes in file!\n4"));
  EXPECT_EQ(ReadWholeFile(dir / "u.bin"), "0123A!6789");
}

TEST(Win32Run, UndoAndRestore) { ExpectUndoAndRestore(kProgram, 30); }

// A folder whose full path is longer than MAX_PATH (260 characters), as deep
// project and build trees have.
fs::path LongFolder(const fs::path& base) {
  fs::path deep = base;
  for (char letter = 'a'; deep.native().size() <= 300; ++letter) {
    deep /= std::string(40, letter);
  }
  fs::create_directories(deep);
  return deep;
}

// Names longer than MAX_PATH reach the file system whole: a target and a
// file source named by full path, and a missing target reported with its
// full name.  (Wine's CreateProcess starts no program from a path that long,
// so a program kept that deep is started by Wine's own loader instead:
// scripts/windows-checks.sh deep-program.)
TEST(Win32Run, PathsLongerThanMaxPath) {
  ScratchDir dir;
  const fs::path deep = LongFolder(dir.Path());
  const std::string target = (deep / "t.bin").string();
  const std::string source = (deep / "d.bin").string();
  const std::string missing = (deep / "nofile").string();
  ASSERT_GT(target.size(), 300u);
  struct Case {
    const char* name;
    std::string arguments;
    std::string target_after;
    std::string boxes;
  } cases[] = {
      {"target and file source", Quoted(target) + " /O2 @" + source + " X",
       "01abcX6789", ""},
      {"a missing target, named in full", Quoted(missing) + " Q", "0123456789",
       FailureThenUsage("Wrong file specified!\n" + missing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(deep / "t.bin", "0123456789");
    WriteWholeFile(deep / "d.bin", "abc");
    ProcessResult result = RunCommandLine(Quoted(kProgram) + " " + c.arguments,
                                          dir.Path().string());
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(deep / "t.bin"), c.target_after);
    EXPECT_EQ(ReadWholeFile(deep / "d.bin"), "abc");
  }
}

// What the system made of the program's manifest, seen while its first box
// (the usage text of a run without arguments) is up: the Common Controls
// library the process loaded.  The version 6 assembly comes from the
// side-by-side store (winsxs); without the manifest's dependency no
// comctl32 is loaded at all, user32 drawing the box alone.  (Wine reports
// every window per-monitor DPI aware, manifest or not, so the DPI settings
// are checked in the manifest itself, by velkor-rc_test.py.)
struct ManifestSeen {
  std::string common_controls;  // lower case; empty when none is loaded
  std::string failure;
};

// Started as every other run is (a start Wine fails with error 1359 is
// tried again), the modules listed while the first box is up.
ManifestSeen SeeManifest(const std::string& program, int seconds) {
  ManifestSeen seen;
  ScratchDir dir;
  bool looked = false;
  auto look = [&](unsigned long process_id, std::intptr_t) {
    if (looked) return;
    looked = true;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                   FALSE, process_id);
    HMODULE modules[512];
    DWORD needed = 0;
    if (!process || !::EnumProcessModulesEx(process, modules, sizeof modules,
                                            &needed, LIST_MODULES_ALL)) {
      seen.failure = "cannot list the modules (error " +
                     std::to_string(::GetLastError()) + ")";
    } else {
      for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
        char name[4096];
        DWORD n =
            ::GetModuleFileNameExA(process, modules[i], name, sizeof name);
        std::string path(name, n);
        for (char& c : path) c = static_cast<char>(std::tolower(c));
        if (path.ends_with("\\comctl32.dll")) seen.common_controls = path;
      }
    }
    if (process) ::CloseHandle(process);
  };
  ProcessResult result =
      RunCommandLine(Quoted(program), dir.Path().string(), seconds, {}, look);
  if (!looked) {
    seen.failure = "no box: " + result.stray_output + result.stalled;
  }
  return seen;
}

// The system reads the manifest: the box is drawn with Common Controls 6,
// from the side-by-side store.
void ExpectManifestTakesEffect(const std::string& program, int seconds) {
  ManifestSeen seen = SeeManifest(program, seconds);
  EXPECT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.common_controls.starts_with("c:\\windows\\winsxs\\"))
      << seen.common_controls;
  EXPECT_NE(seen.common_controls.find(
                "_microsoft.windows.common-controls_6595b64144ccf1df_6."),
            std::string::npos)
      << seen.common_controls;
}

TEST(Win32Run, ManifestTakesEffect) { ExpectManifestTakesEffect(kProgram, 30); }

// The shipped 32-bit Velkor.exe, named by VELKOR_EXE32 (ctest sets it).
// Where Wine's 32-bit side runs emulated each start takes seconds, so
// two runs cover what differs in 32 bits: sizes and offsets past 4 GiB, the
// sources, a failing run's boxes and silence; a third start shows the
// manifest read by the 32-bit side of the system, and two more the exit
// status of /E.
std::string Exe32() {
  const char* exe = std::getenv("VELKOR_EXE32");
  return exe ? exe : "";
}

// Run timeout once started, in seconds; starting is allowed for on top.
constexpr int kExe32Timeout = 60;

std::string ReadAt(const fs::path& path, std::int64_t offset,
                   std::size_t size) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  LARGE_INTEGER at;
  at.QuadPart = offset;
  std::string bytes(size, '?');
  DWORD got = 0;
  if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
      !::ReadFile(file, bytes.data(), static_cast<DWORD>(size), &got,
                  nullptr)) {
    got = 0;
  }
  ::CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

TEST(Win32Exe32, SourcesAndAFileOf5GiB) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ASSERT_TRUE(fs::exists(Exe32())) << Exe32() << " is not built";
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  WriteWholeFile(dir / "d.bin", "abc");
  const std::int64_t five_gib = std::int64_t{5} << 30;
  {
    // Sparse: only the size is set, nothing written.
    HANDLE file = ::CreateFileW((dir / "big").c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = five_gib;
    EXPECT_TRUE(::SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
    EXPECT_TRUE(::SetEndOfFile(file));
    ::CloseHandle(file);
  }
  // Text, hexadecimal and file sources back to back; then sources across
  // 4 GiB, where a 32-bit size or offset would wrap.
  ProcessResult result = RunCommandLine(
      Quoted(Exe32()) +
          R"( /Ft.bin "A B" $4445 "" @d.bin /Fbig /O$FFFFFFFF AB $4344 /O0 S)",
      dir.Path().string(), kExe32Timeout);
  EXPECT_EQ(result.stalled, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "A BDEabc89");
  EXPECT_EQ(ReadAt(dir / "big", 0xFFFFFFFE, 6), std::string("\0ABCD\0", 6));
  EXPECT_EQ(ReadAt(dir / "big", 0, 2), std::string("S\0", 2));
  EXPECT_EQ(fs::file_size(dir / "big"), static_cast<std::uintmax_t>(five_gib));
  EXPECT_EQ(ListTree(dir.Path()),
            (std::vector<std::string>{"big", "d.bin", "t.bin"}));
}

// A source that another program holds open: one that only reads it (a
// viewer, a scanner) leaves it to velkor; one that may write it keeps velkor
// out.  The other program is this test's own process.
void ExpectHeldSourceShared(const std::string& program) {
  struct Case {
    const char* name;
    DWORD access;
    std::string target_after;
    std::string boxes;
  } cases[] = {
      {"held for reading", GENERIC_READ, "abcX456789", ""},
      {"held for writing", GENERIC_WRITE, "X123456789",
       FailureThenUsage("Wrong source specified!\n@d.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    WriteWholeFile(dir / "d.bin", "abc");
    HANDLE held =
        ::CreateFileW((dir / "d.bin").c_str(), c.access,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ProcessResult result = RunCommandLine(Quoted(program) + " t.bin @d.bin X",
                                          dir.Path().string(), kExe32Timeout);
    ::CloseHandle(held);
    EXPECT_EQ(result.stalled, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), c.target_after);
    EXPECT_EQ(ReadWholeFile(dir / "d.bin"), "abc");
  }
}

TEST(Win32Run, SourceHeldByAnotherProgram) { ExpectHeldSourceShared(kProgram); }

TEST(Win32Exe32, SourceHeldByAnotherProgram) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ExpectHeldSourceShared(Exe32());
}

// The 32-bit program's manifest, read by the 32-bit side of the system.
TEST(Win32Exe32, ManifestTakesEffect) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  const char* emulated = std::getenv("VELKOR_WINE32_LOG");
  if (emulated && *emulated) {
    // The 64-bit side reads another process's list of modules from its
    // memory, which qemu keeps elsewhere.
    GTEST_SKIP() << "Wine's 32-bit side runs under qemu: the program's "
                    "modules cannot be listed from the 64-bit side";
  }
  // The harness allows for the start on top.
  ExpectManifestTakesEffect(Exe32(), 30);
}

TEST(Win32Exe32, FailingRunWithSilence) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  // $zz fails silently; once /S- has switched silence off, the missing file
  // source shows its box, and the usage text ends the run.
  ProcessResult result = RunCommandLine(
      Quoted(Exe32()) + " t.bin /S $zz /S- @nofile X", dir.Path().string(),
      kExe32Timeout, {CloseBox::kReturnKey, CloseBox::kEscapeKey});
  EXPECT_EQ(result.stalled, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, FailureThenUsage("Wrong source specified!\n@nofile"));
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "X123456789");
}

TEST(Win32Exe32, ExitStatusOfE) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ExpectExitStatusOfE(Exe32(), kExe32Timeout);
}

TEST(Win32Exe32, Checks) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ExpectChecks(Exe32(), kExe32Timeout);
}

TEST(Win32Exe32, UndoAndRestore) {
  ASSERT_NE(Exe32(), "") << "VELKOR_EXE32 names no program";
  ExpectUndoAndRestore(Exe32(), kExe32Timeout);
}

}  // namespace
}  // namespace velkor
