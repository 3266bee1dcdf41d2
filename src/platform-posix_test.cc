// The POSIX platform where the kernel's answers need a second look: a copy
// that the kernel reports finished before the end of its source; and the
// calls of the undo record on real files: new files, sizes, removal by
// identity, holes.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "patch.h"
#include "platform.h"
#include "state.h"
#include "test_util.h"

namespace {

// Calls of copy_file_range still to answer 0 without copying, as some kernels
// and file systems do before the end of a source.
int early_ends = 0;

}  // namespace

// This program's own copy_file_range takes the place of the C library's
// for the platform code linked into it.
extern "C" ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at,
                                   size_t size, unsigned int flags) {
  if (early_ends > 0) {
    --early_ends;
    return 0;
  }
  return ::syscall(SYS_copy_file_range, in, in_at, out, out_at, size, flags);
}

namespace velkor {
namespace {

// An end the kernel's copy reports early is checked by a read: the whole
// source lands, copied forward and from the top down.
TEST(PosixPlatform, KernelCopyThatEndsEarlyIsCarriedOn) {
  ScratchDir dir;
  CurrentDir here(dir.Path());
  const std::string content = Pattern(3 * 1048576 + 7, 21);
  const std::string big_target = Pattern(2 * 1048576, 22);
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t offset;
    int early_ends;
  } cases[] = {
      {"forward, the first answer 0", "0123456789", 0, 1},
      {"forward, every answer 0", "0123456789", 0, 1000},
      {"from the top down, the first answer 0", big_target, 1048577, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile("src", content);
    WriteWholeFile("t.bin", c.target);
    TestPlatform os;
    ResetRunState(os);
    early_ends = c.early_ends;
    std::uint64_t offset = c.offset;
    EXPECT_EQ(Process("t.bin", "@src", offset), Failure::kNone);
    early_ends = 0;
    EXPECT_EQ(offset, c.offset + content.size());
    EXPECT_TRUE(ReadWholeFile("t.bin") ==
                c.target.substr(0, c.offset) + content);
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
}

// A new file is made only where no name is, not even a link to nowhere;
// sizes cut and extend; a file is removed only while it is the one named.
TEST(PosixPlatform, NewFilesSizesAndRemoval) {
  ScratchDir dir;
  CurrentDir here(dir.Path());
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  WriteWholeFile("there", "mine");
  std::filesystem::create_symlink("nowhere", "link");
  EXPECT_EQ(os->CreateNew("there"), kNoFile);
  EXPECT_EQ(os->CreateNew("link"), kNoFile);
  EXPECT_FALSE(std::filesystem::exists("nowhere"));
  EXPECT_EQ(os->CreateNew("no-folder/new"), kNoFile);
  EXPECT_EQ(ReadWholeFile("there"), "mine");

  FileHandle made = os->CreateNew("new");
  ASSERT_NE(made, kNoFile);
  FileId id;
  ASSERT_TRUE(os->Identify(made, id));
  EXPECT_TRUE(os->WriteAt(made, 0, "0123456789", 10));
  EXPECT_TRUE(os->SetSize(made, 4));
  EXPECT_TRUE(os->SetSize(made, 6));
  EXPECT_TRUE(os->SyncFile(made));
  os->Close(made);
  EXPECT_TRUE(os->SyncFolderOf("new"));
  EXPECT_EQ(ReadWholeFile("new"), std::string("0123\0\0", 6));

  // Another file under the name is left alone.
  std::filesystem::rename("new", "old");
  WriteWholeFile("new", "other");
  EXPECT_FALSE(os->RemoveFile("new", id));
  EXPECT_EQ(ReadWholeFile("new"), "other");
  EXPECT_TRUE(os->RemoveFile("old", id));
  EXPECT_FALSE(std::filesystem::exists("old"));

  EXPECT_EQ(os->FullName("a/b.bin"), dir.Path().string() + "/a/b.bin");
  EXPECT_EQ(os->FullName("/x/y"), "/x/y");
}

// Data and holes of a sparse file on the scratch file system, and a hole
// punched back.
TEST(PosixPlatform, DataHolesAndPunchedHoles) {
  ScratchDir dir;
  CurrentDir here(dir.Path());
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  constexpr std::int64_t kMiB = 1 << 20;
  WriteWholeFile("sparse", "");
  FileHandle file = os->OpenReadWrite("sparse");
  ASSERT_NE(file, kNoFile);
  ASSERT_TRUE(os->SetSize(file, 4 * kMiB));
  const std::string data = Pattern(64 << 10, 3);
  ASSERT_TRUE(os->WriteAt(file, kMiB, data.data(), data.size()));
  if (os->NextData(file, 0) != kMiB) {
    os->Close(file);
    GTEST_SKIP() << "the scratch file system keeps no holes here";
  }
  EXPECT_EQ(os->NextHole(file, 0), 0);
  EXPECT_EQ(os->NextHole(file, kMiB), kMiB + (64 << 10));
  EXPECT_EQ(os->NextData(file, kMiB + (64 << 10)), 4 * kMiB);
  EXPECT_EQ(os->NextHole(file, 3 * kMiB), 3 * kMiB);

  ASSERT_TRUE(os->PunchHole(file, kMiB, 64 << 10));
  EXPECT_EQ(os->NextData(file, 0), 4 * kMiB);
  EXPECT_EQ(os->SeekEnd(file), 4 * kMiB);
  std::string back(64 << 10, 'x');
  EXPECT_EQ(os->ReadAt(file, kMiB, back.data(), back.size()),
            static_cast<std::int64_t>(back.size()));
  EXPECT_EQ(back, std::string(64 << 10, '\0'));
  os->Close(file);
}

}  // namespace
}  // namespace velkor
