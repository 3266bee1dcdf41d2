// The patch engine on what only POSIX systems allow: a source that is
// written, linked and resized while it is open for reading (Windows refuses
// all three).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "patch.h"
#include "state.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// The source is the target itself, by its own name or through a link, and
// the write lands before, on or after the bytes still to be read: the
// result is what reading it whole first gives.
TEST(PosixEngine, LargeSourceThatIsTheTargetItself) {
  ScratchDir dir_;
  const std::string content = Pattern(2621443, 7);  // 2.5 MiB and 3 bytes
  CurrentDir here(dir_.Path());
  WriteWholeFile("t.bin", content);
  fs::create_hard_link("t.bin", "hard");
  fs::create_symlink("t.bin", "sym");
  struct Case {
    std::string source;
    std::uint64_t offset;
    std::int64_t read_chunk;
  } cases[] = {
      {"@t.bin", 0, -1},       {"@t.bin", 5, -1},       {"@t.bin", 5, 4093},
      {"@hard", 1048577, -1},  {"@sym", 2621442, -1},   {"@sym", 2621443, -1},
      {"@hard", 2621443, 999}, {"@t.bin", 3000000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " at " + std::to_string(c.offset));
    WriteWholeFile("t.bin", content);
    TestPlatform os;
    os.read_chunk = c.read_chunk;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    Failure code = Process("t.bin", c.source, offset);
    std::string after = ReadWholeFile("t.bin");
    if (c.offset > content.size()) {
      EXPECT_EQ(code, Failure::kOffsetBeyondEnd);
      EXPECT_TRUE(after == content);
    } else {
      EXPECT_EQ(code, Failure::kNone);
      EXPECT_EQ(offset, c.offset + content.size());
      EXPECT_TRUE(after == content.substr(0, c.offset) + content)
          << after.size();
    }
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
}

// Only the size a source had when it was opened is copied, and only bytes
// read from it: a source that grows adds nothing, one that shrinks gives the
// bytes it still has.  The change comes between the source's first MiB and
// its copy; the target is written above the source (copied from the top
// down) and past its end (copied forward).
TEST(PosixEngine, LargeSourceThatChangesSizeBeforeItIsCopied) {
  ScratchDir dir_;
  TestPlatform os_;
  ResetRunState(os_);
  const std::string content = Pattern(3 * 1048576, 7);
  const std::string far_target = Pattern(3 * 1048576 + 10, 9);
  CurrentDir here(dir_.Path());
  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t copied;
  } changes[] = {
      {"grows", [] { WriteWholeFile("src", Pattern(3 * 1048576, 7) + "more"); },
       3 * 1048576},
      {"shrinks", [] { fs::resize_file("src", 1572864); }, 1572864},
      {"shrinks into its first MiB", [] { fs::resize_file("src", 100); },
       1048576},
  };
  for (const std::string& target : {std::string("0123456789"), far_target}) {
    for (const Case& c : changes) {
      SCOPED_TRACE(std::string(c.name) + ", target of " +
                   std::to_string(target.size()) + " bytes");
      WriteWholeFile("src", content);
      WriteWholeFile("t.bin", target);
      std::uint64_t offset = target.size() - 8;
      ASSERT_EQ(DecodeSource("@src"), std::int64_t{3 * 1048576});
      c.change();
      EXPECT_EQ(PatchFile("t.bin", offset, velkor::Run.DataBuffer.get(),
                          velkor::Run.DataLength),
                Failure::kNone);
      EXPECT_EQ(offset, target.size() - 8 + c.copied);
      EXPECT_TRUE(ReadWholeFile("t.bin") ==
                  target.substr(0, target.size() - 8) +
                      content.substr(0, c.copied));
    }
  }
  ResizeBuffer(0);
  EXPECT_EQ(os_.open_files, 0);
}

// A large file source that shrinks between its first MiB and its check is
// compared as far as it still goes, as it would be written.
TEST(PosixEngine, CheckOfALargeFileSourceThatShrinks) {
  ScratchDir dir;
  const std::string big = Pattern(3 * 1048576, 6);
  CurrentDir here(dir.Path());
  WriteWholeFile("big", big);
  WriteWholeFile("t.bin", big.substr(0, 1048576 + 100));
  TestPlatform os;
  ResetRunState(os);
  ASSERT_EQ(DecodeSource("@big"), static_cast<std::int64_t>(big.size()));
  fs::resize_file("big", 1048576 + 50);
  EXPECT_EQ(CheckFile("t.bin", 0, 1048576 + 100, velkor::Run.DataBuffer.get(),
                      velkor::Run.DataLength),
            Failure::kNone);
  ResizeBuffer(0);
  EXPECT_EQ(os.open_files, 0);
}

}  // namespace
}  // namespace velkor
