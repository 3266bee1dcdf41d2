#include "patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "state.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunState(os_); }
  void TearDown() override {
    ResizeBuffer(0);
    EXPECT_EQ(os_.open_files, 0);
  }
  std::string Data() const {
    return velkor::Run.DataBuffer
               ? std::string(velkor::Run.DataBuffer,
                             static_cast<std::size_t>(velkor::Run.DataLength))
               : "<absent>";
  }
  ScratchDir dir_;
  TestPlatform os_;
};

TEST_F(EngineTest, DecodeSourceTable) {
  WriteWholeFile(dir_ / "d.bin", std::string("a\0c", 3));
  WriteWholeFile(dir_ / "empty", "");
  fs::create_directory(dir_ / "sub");
  struct Case {
    std::string source;
    std::string bytes;  // empty: the source gives none
  } cases[] = {
      {"$414243", "ABC"},
      {"$41424", "AB"},  // a lone last digit is ignored
      {"$41zz42", "A"},
      {"$4g", ""},
      {"$zz", ""},
      {"$", ""},
      {"$4", ""},
      {"$DeadBeef", "\xde\xad\xbe\xef"},
      {"$deadbeef", "\xde\xad\xbe\xef"},
      {"$00ff", std::string("\0\xff", 2)},
      {"$ 41", ""},
      {"ABC", "ABC"},
      {"$", ""},
      {"@", ""},
      {"a", "a"},
      {"x$41", "x$41"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"@d.bin", std::string("a\0c", 3)},
      {"@empty", ""},
      {"@nofile", ""},
      {"@sub", ""},
      {"@@d.bin", ""},
      {"", ""},
  };
  CurrentDir here(dir_.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::int64_t count = DecodeSource(c.source);
    EXPECT_EQ(count, static_cast<std::int64_t>(c.bytes.size()));
    if (count > 0) {
      EXPECT_EQ(Data(), c.bytes);
      // Literal text keeps a terminating zero after the data.
      if (c.source[0] != '$' && c.source[0] != '@') {
        EXPECT_EQ(velkor::Run.DataBuffer[count], '\0');
      }
    }
  }
}

TEST_F(EngineTest, FileSourceReleasesThePreviousBytesFirst) {
  CurrentDir here(dir_.Path());
  ASSERT_EQ(DecodeSource("ABC"), 3);
  EXPECT_EQ(DecodeSource("@nofile"), 0);
  EXPECT_EQ(velkor::Run.DataBuffer, nullptr);
}

TEST_F(EngineTest, ResizeBufferKeepsContentsAndReleasesAtZero) {
  char* buffer = ResizeBuffer(3);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  std::memcpy(buffer, "xyz", 3);
  buffer = ResizeBuffer(100000);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  EXPECT_EQ(ResizeBuffer(0), nullptr);
  EXPECT_EQ(velkor::Run.DataBuffer, nullptr);
  EXPECT_EQ(ResizeBuffer(-5), nullptr);
  // A size no memory can hold fails like an empty one, without a crash.
  EXPECT_EQ(ResizeBuffer(INT64_MAX), nullptr);
}

TEST_F(EngineTest, PatchFileOnRealFiles) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::string data;
    Failure code;
    std::string after;  // target content afterwards
    std::string detail;
  } cases[] = {
      {"inside", 2, "AB", Failure::kNone, "01AB456789", ""},
      {"at the start", 0, "X", Failure::kNone, "X123456789", ""},
      {"append at the end", 10, "XY", Failure::kNone, "0123456789XY", ""},
      {"extend past the end", 8, "WXYZ", Failure::kNone, "01234567WXYZ", ""},
      {"beyond the end", 11, "Z", Failure::kOffsetBeyondEnd, "0123456789",
       "11"},
      {"far beyond", 0xFFFFFFFFull, "Z", Failure::kOffsetBeyondEnd,
       "0123456789", "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir_ / "t.bin";
    WriteWholeFile(target, "0123456789");
    std::uint64_t offset = c.offset;
    EXPECT_EQ(PatchFile(target.string(), offset, c.data.data(),
                        static_cast<std::int64_t>(c.data.size())),
              c.code);
    EXPECT_EQ(ReadWholeFile(target), c.after);
    EXPECT_EQ(velkor::Run.ErrorDetail, c.detail);
    EXPECT_EQ(offset,
              c.code == Failure::kNone ? c.offset + c.data.size() : c.offset);
  }
}

TEST_F(EngineTest, PatchFileNeedsAnExistingFileThatIsNotAFolder) {
  fs::create_directory(dir_ / "sub");
  std::uint64_t offset = 0;
  for (const char* name : {"nofile", "sub"}) {
    SCOPED_TRACE(name);
    std::string target = (dir_ / name).string();
    EXPECT_EQ(PatchFile(target, offset, "A", 1), Failure::kWrongFile);
    EXPECT_EQ(velkor::Run.ErrorDetail, target);
  }
  EXPECT_EQ(PatchFile((dir_ / "nofile").string(), offset, nullptr, 1),
            Failure::kWrongSource);
  EXPECT_EQ(ListTree(dir_.Path()), std::vector<std::string>{"sub/"});
}

TEST_F(EngineTest, TargetThatChangesBetweenTestAndOpen) {
  fs::path target = dir_ / "t.bin";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> tree_after;
  } cases[] = {
      {"vanishes", [&] { fs::remove(target); }, {}},
      {"turns into a folder",
       [&] {
         fs::remove(target);
         fs::create_directory(target);
       },
       {"t.bin/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    WriteWholeFile(target, "0123");
    os_.before_open_write = c.change;
    std::uint64_t offset = 1;
    EXPECT_EQ(PatchFile(target.string(), offset, "A", 1),
              Failure::kOffsetBeyondEnd);
    EXPECT_EQ(velkor::Run.ErrorDetail, "1");
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(ListTree(dir_.Path()), c.tree_after);
  }
}

TEST_F(EngineTest, WriteThatFailsPartWayKeepsTheOffset) {
  fs::path target = dir_ / "t.bin";
  WriteWholeFile(target, "0123456789");
  os_.fail_write_after = 2;
  std::uint64_t offset = 4;
  EXPECT_EQ(PatchFile(target.string(), offset, "ABCD", 4),
            Failure::kWriteFailed);
  EXPECT_EQ(velkor::Run.ErrorDetail, "4");
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(ReadWholeFile(target), "0123AB6789");
}

// The size check leaves the position at the end of the file, so a write after
// a refused seek would append instead of patching.
TEST_F(EngineTest, FailedSeekWritesNothing) {
  fs::path target = dir_ / "t.bin";
  WriteWholeFile(target, "0123456789");
  os_.fail_seek_to = true;
  std::uint64_t offset = 2;
  EXPECT_EQ(PatchFile(target.string(), offset, "AB", 2), Failure::kWriteFailed);
  EXPECT_EQ(velkor::Run.ErrorDetail, "2");
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(ReadWholeFile(target), "0123456789");
}

TEST_F(EngineTest, TargetWithoutASizeIsRefused) {
  fs::path target = dir_ / "t.bin";
  WriteWholeFile(target, "0123");
  std::uint64_t offset = 0;
  os_.fail_open_write = true;
  EXPECT_EQ(PatchFile(target.string(), offset, "A", 1),
            Failure::kOffsetBeyondEnd);
  os_.fail_open_write = false;
  os_.fail_seek_end = true;
  EXPECT_EQ(PatchFile(target.string(), offset, "A", 1),
            Failure::kOffsetBeyondEnd);
  EXPECT_EQ(velkor::Run.ErrorDetail, "0");
  EXPECT_EQ(ReadWholeFile(target), "0123");
}

TEST_F(EngineTest, FileSourceReadFaults) {
  std::string content(100000, 'q');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = char(i);
  WriteWholeFile(dir_ / "d.bin", content);
  CurrentDir here(dir_.Path());
  struct Case {
    const char* name;
    std::int64_t read_chunk;
    std::int64_t fail_read_after;
    std::string expected;  // "<absent>" when the source fails
  } cases[] = {
      {"short reads are continued", 4093, -1, content},
      {"one byte at a time", 1, -1, content},
      {"read fails at once", -1, 0, "<absent>"},
      {"read fails part way", 1000, 5000, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform os;
    os.read_chunk = c.read_chunk;
    os.fail_read_after = c.fail_read_after;
    ResetRunState(os);
    std::int64_t count = DecodeSource("@d.bin");
    EXPECT_EQ(Data(), c.expected);
    EXPECT_EQ(count, c.expected == "<absent>"
                         ? 0
                         : static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(os.open_files, 0);
    ResizeBuffer(0);
  }
  ResetRunState(os_);
}

}  // namespace
}  // namespace velkor
