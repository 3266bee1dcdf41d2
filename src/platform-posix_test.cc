// The POSIX platform where the kernel's answers need a second look: a copy
// that the kernel reports finished before the end of its source.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "patch.h"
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

}  // namespace
}  // namespace velkor
