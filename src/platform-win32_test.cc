// The Win32 platform on its own: how it shares open files, that it never
// creates one, what it makes of the process's arguments, and a copy without
// the memory for its buffer.
#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "platform.h"
#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

TEST(Win32Platform, SharingOfOpenFiles) {
  ScratchDir dir;
  const std::string name = (dir / "t.bin").string();
  WriteWholeFile(name, "0123");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  {
    // A source is read with no one else writing to it, beside other readers.
    File source(*os, os->OpenRead(name));
    ASSERT_TRUE(source.IsOpen());
    File target(*os, os->OpenWrite(name));
    EXPECT_FALSE(target.IsOpen());
    File reader(*os, os->OpenRead(name));
    EXPECT_TRUE(reader.IsOpen());
  }
  {
    // A target stays open to other readers and writers...
    File target(*os, os->OpenWrite(name));
    ASSERT_TRUE(target.IsOpen());
    File second(*os, os->OpenWrite(name));
    EXPECT_TRUE(second.IsOpen());
    // ...but a source may not be read while it is being written.
    File source(*os, os->OpenRead(name));
    EXPECT_FALSE(source.IsOpen());
  }
  // Every handle above is closed again: the file can be read.
  File source(*os, os->OpenRead(name));
  EXPECT_TRUE(source.IsOpen());
}

// A source that is the target itself is read on beside the write, through
// a handle that shares the file with writers.
TEST(Win32Platform, SharedReadBesideTheWrite) {
  ScratchDir dir;
  const std::string name = (dir / "t.bin").string();
  WriteWholeFile(name, "0123");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  File target(*os, os->OpenWrite(name));
  ASSERT_TRUE(target.IsOpen());
  File source(*os, os->OpenReadShared(name));
  ASSERT_TRUE(source.IsOpen());
  EXPECT_TRUE(os->SameFile(source.Handle(), target.Handle()));
  EXPECT_TRUE(os->WriteAt(target.Handle(), 4, "45", 2));
  char bytes[6];
  EXPECT_EQ(os->ReadAt(source.Handle(), 0, bytes, sizeof bytes), 6);
  EXPECT_TRUE(os->WriteAt(target.Handle(), 6, bytes, sizeof bytes));
  EXPECT_EQ(ReadWholeFile(name), "012345012345");
}

TEST(Win32Platform, NeverCreatesAFile) {
  ScratchDir dir;
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  const std::string name = (dir / "nofile").string();
  EXPECT_FALSE(os->FileExists(name));
  EXPECT_EQ(os->OpenWrite(name), kNoFile);
  EXPECT_EQ(os->OpenRead(name), kNoFile);
  EXPECT_FALSE(os->FileExists(dir.Path().string()));
  EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{});
}

TEST(Win32Platform, SizeSeekReadAndWrite) {
  ScratchDir dir;
  const std::string name = (dir / "t.bin").string();
  WriteWholeFile(name, "0123456789");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  {
    File target(*os, os->OpenWrite(name));
    ASSERT_TRUE(target.IsOpen());
    EXPECT_EQ(os->SeekEnd(target.Handle()), 10);
    EXPECT_TRUE(os->WriteAt(target.Handle(), 8, "WXYZ", 4));
    EXPECT_EQ(os->SeekEnd(target.Handle()), 12);
  }
  File source(*os, os->OpenRead(name));
  ASSERT_TRUE(source.IsOpen());
  char bytes[16] = {};
  EXPECT_EQ(os->Read(source.Handle(), bytes, sizeof bytes), 12);
  EXPECT_EQ(std::string(bytes, 12), "01234567WXYZ");
  EXPECT_EQ(os->Read(source.Handle(), bytes, sizeof bytes), 0);
}

// A copy whose buffer cannot be had fails its own source, "Couldn't write
// to file!", and the run goes on: forward (the platform's buffer) and from
// the top down (the engine's).
TEST(Win32Platform, CopyWithoutMemoryFailsOneSource) {
  const std::string big = Pattern(3 * 1048576, 4);
  // The first MiB landed from the data buffer; X over its first byte.
  std::string first_mib = big.substr(0, 1048576);
  first_mib[0] = 'X';
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string box;
    std::string target_after;
  } cases[] = {
      {"forward",
       {"t.bin", "@big", "/O0", "X"},
       "Couldn't write to file!\n0",
       first_mib},
      {"from the top down",
       {"t.bin", "/O2", "@big", "/O0", "X"},
       "Couldn't write to file!\n2",
       "X123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    WriteWholeFile(dir / "big", big);
    TestPlatform os(c.arguments);
    {
      CurrentDir here(dir.Path());
      failing_allocations = 1;
      RunVelkor(os);
      failing_allocations = 0;
    }
    EXPECT_EQ(os.exit_code, 0);
    EXPECT_EQ(os.BoxLog(), ExpectedBoxes("velkor", {c.box, kExpectedUsageBox}));
    EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == c.target_after);
    EXPECT_EQ(os.open_files, 0);
  }
}

TEST(Win32Platform, ArgumentsAndExecutableName) {
  char program[] = "C:\\elsewhere\\Other.exe";
  char empty[] = "";
  char first[] = "t.bin";
  char second[] = "a b";
  char* argv[] = {program, empty, first, empty, second, nullptr};
  std::unique_ptr<Platform> os = NewSystemPlatform(5, argv);
  EXPECT_EQ(os->Arguments(), (std::vector<std::string>{"t.bin", "a b"}));
  // The name is the running module's, whatever argv[0] says.
  EXPECT_EQ(os->ExecutableName(), "velkor_tests.exe");
}

}  // namespace
}  // namespace velkor
