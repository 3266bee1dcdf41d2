#include "patch.h"

#include <gtest/gtest.h>

#include <algorithm>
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
               ? std::string(velkor::Run.DataBuffer.get(),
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
        EXPECT_EQ(velkor::Run.DataBuffer.get()[count], '\0');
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

// A block device keeps a cache apart from its disk's, its partitions' and
// its backing file's: a device written is synced before it is closed (a
// failed sync fails the write), and a device read as a source has its
// cache dropped first.  A regular file costs neither.
TEST_F(EngineTest, DeviceWrittenIsSyncedAndDeviceReadIsDroppedFirst) {
  struct Case {
    const char* name;
    bool devices;
    int failing_sync;
    Failure code;
    std::string after;
    std::string detail;
    int syncs;
    int dropped;
  } cases[] = {
      {"regular files", false, -1, Failure::kNone, "01src56789", "", 0, 0},
      {"devices", true, -1, Failure::kNone, "01src56789", "", 1, 1},
      {"devices, the sync fails", true, 0, Failure::kWriteFailed, "01src56789",
       "2", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRunState(os_);
    os_.as_block_devices = c.devices;
    os_.failing_sync = c.failing_sync;
    os_.syncs = 0;
    os_.calls.dropped = 0;
    const fs::path target = dir_ / "t.bin";
    WriteWholeFile(target, "0123456789");
    WriteWholeFile(dir_ / "s.bin", "src");
    const std::int64_t count = DecodeSource("@" + (dir_ / "s.bin").string());
    ASSERT_EQ(Data(), "src");
    std::uint64_t offset = 2;
    EXPECT_EQ(
        PatchFile(target.string(), offset, velkor::Run.DataBuffer.get(), count),
        c.code);
    EXPECT_EQ(ReadWholeFile(target), c.after);
    EXPECT_EQ(velkor::Run.ErrorDetail, c.detail);
    EXPECT_EQ(offset, c.code == Failure::kNone ? 5u : 2u);
    EXPECT_EQ(os_.syncs, c.syncs);
    EXPECT_EQ(os_.calls.dropped, c.dropped);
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

// The open itself tells that the target exists: one that vanishes or turns
// into a folder just before it is reported as no file, by name.
TEST_F(EngineTest, TargetThatChangesJustBeforeTheOpen) {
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
    EXPECT_EQ(PatchFile(target.string(), offset, "A", 1), Failure::kWrongFile);
    EXPECT_EQ(velkor::Run.ErrorDetail, target.string());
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

// A check reads the target, and a file source past its first MiB, in
// pieces, through short reads and across the pieces' edges; it names the
// first byte that differs or is missing, writes nothing, and closes what it
// opened whatever happens.
TEST_F(EngineTest, CheckFileTable) {
  const std::string big = Pattern(2 * 1048576 + 3, 4);
  std::string differs = big;
  differs[1048576 + 65536] ^= 0x40;
  CurrentDir here(dir_.Path());
  const std::int64_t kSize = static_cast<std::int64_t>(big.size());
  struct Case {
    const char* name;
    std::string target;
    std::string source;
    std::uint64_t offset;
    std::int64_t end;  // the size the run gives the target by then
    std::int64_t read_chunk = -1;
    std::int64_t fail_read_after = -1;
    Failure result = Failure::kNone;
    std::string detail = "";  // after a failure
  } cases[] = {
      {"text that is there", "0123456789", "345", 3, 10},
      {"one byte at a time", "0123456789", "$3435363738", 4, 10, 1},
      {"a byte that differs", "0123456789", "34x", 3, 10, -1, -1,
       Failure::kUnexpectedBytes, "5"},
      {"bytes past the end of the file", "0123456789", "89AB", 8, 12, -1, -1,
       Failure::kUnexpectedBytes, "10"},
      {"an offset past the end the run gives", "0123456789", "A", 13, 12, -1,
       -1, Failure::kOffsetBeyondEnd, "13"},
      {"a missing target", "0123456789", "A", 0, kMissingFile, -1, -1,
       Failure::kWrongFile, "t.bin"},
      {"a target that cannot be opened", "0123456789", "A", 0, kUnopenableFile,
       -1, -1, Failure::kOffsetBeyondEnd, "0"},
      {"the target's read fails part way", "0123456789", "0123", 0, 10, -1, 2,
       Failure::kUnexpectedBytes, "2"},
      {"a large file source that is there", big, "@big", 0, kSize},
      {"a large file source in short reads", big, "@big", 0, kSize, 4093},
      {"a large file source that differs past its first MiB", differs, "@big",
       0, kSize, 4093, -1, Failure::kUnexpectedBytes, "1114112"},
      {"a large file source longer than the target", big.substr(0, 1500000),
       "@big", 0, 1500000, -1, -1, Failure::kUnexpectedBytes, "1500000"},
      // The source's first MiB and the target's are read, then the source's
      // rest fails: the source is wrong, as one whose first MiB fails is.
      {"a large file source whose rest cannot be read", big, "@big", 0, kSize,
       -1, 2 * 1048576 + 10, Failure::kWrongSource, "as it was"},
  };
  WriteWholeFile(dir_ / "big", big);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "t.bin", c.target);
    TestPlatform os;
    os.read_chunk = c.read_chunk;
    os.fail_read_after = c.fail_read_after;
    ResetRunState(os);
    velkor::Run.ErrorDetail = "as it was";
    ASSERT_GT(DecodeSource(c.source), 0);
    EXPECT_EQ(CheckFile("t.bin", c.offset, c.end, velkor::Run.DataBuffer.get(),
                        velkor::Run.DataLength),
              c.result);
    if (c.result != Failure::kNone) {
      EXPECT_EQ(velkor::Run.ErrorDetail, c.detail);
    }
    EXPECT_EQ(os.open_files, 0);
    EXPECT_TRUE(ReadWholeFile(dir_ / "t.bin") == c.target);
    ResizeBuffer(0);
  }
  ResetRunState(os_);
}

// A file source longer than one MiB is copied into the target rather than
// loaded; the bytes, the offset and the failures are those of reading it
// whole, but for a read that fails after the first MiB, which fails the
// write.
TEST_F(EngineTest, LargeFileSourceIsCopiedWithTheBytesOfReadingItWhole) {
  const std::string big = Pattern(3 * 1048576 + 7);
  const std::string just_over = Pattern(1048577, 2);
  WriteWholeFile(dir_ / "big", big);
  WriteWholeFile(dir_ / "just_over", just_over);
  CurrentDir here(dir_.Path());
  struct Case {
    const char* name;
    std::string source;
    const std::string& bytes;
    std::int64_t read_chunk;
    std::int64_t fail_read_after;
    std::int64_t fail_write_after;
    Failure code;
    std::uint64_t offset = 5;
  } cases[] = {
      // At offset 0 nothing of the rest lands on bytes still to be read, so
      // the system copies it forward (where it can: Linux does, Windows
      // copies through the buffer).
      {"copied by the system", "@big", big, -1, -1, -1, Failure::kNone, 0},
      {"one byte past a MiB", "@just_over", just_over, -1, -1, -1,
       Failure::kNone},
      {"short reads", "@big", big, 4093, -1, -1, Failure::kNone},
      {"read fails within the first MiB", "@big", big, -1, 1000000, -1,
       Failure::kWrongSource},
      {"read fails after the first MiB", "@big", big, -1, 1572864, -1,
       Failure::kWriteFailed},
      {"read fails at the first byte after it", "@big", big, -1, 1048576, -1,
       Failure::kWriteFailed},
      {"write fails after the first MiB", "@big", big, -1, -1, 1310720,
       Failure::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "t.bin", "0123456789");
    TestPlatform os;
    os.read_chunk = c.read_chunk;
    os.fail_read_after = c.fail_read_after;
    os.fail_write_after = c.fail_write_after;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    EXPECT_EQ(Process("t.bin", c.source, offset), c.code);
    std::string after = ReadWholeFile(dir_ / "t.bin");
    if (c.code == Failure::kNone) {
      EXPECT_EQ(offset, c.offset + c.bytes.size());
      EXPECT_TRUE(after == std::string("01234").substr(0, c.offset) + c.bytes)
          << after.size();
      // The rest went by the system's copy, or through the buffer where
      // the system has none, or where a read fault left it none.
      EXPECT_EQ(os.calls.system_copied + os.calls.read_at,
                std::ssize(c.bytes) - 1048576);
      if (c.offset == 0 && c.read_chunk < 0) {
        EXPECT_TRUE(os.calls.read_at == 0 || os.calls.system_refused == 1)
            << os.calls.read_at << " bytes through the buffer";
      }
      // No more than one MiB of the source is ever held in memory.
      EXPECT_EQ(velkor::Run.DataLength, 1048576);
    } else {
      EXPECT_EQ(offset, 5u);
      if (c.code == Failure::kWriteFailed) {
        EXPECT_EQ(velkor::Run.ErrorDetail, "5");
      }
      // What landed before the failure is the source's bytes at their
      // places, and nothing that was not read.
      ASSERT_GE(after.size(), 10u);
      EXPECT_EQ(after.substr(0, 5), "01234");
      EXPECT_EQ(StrayBytes(after, "0123456789", 5, c.bytes), "");
    }
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
  ResetRunState(os_);
}

// Where a file being read cannot be opened for writing (as on Windows), a
// large source that is the target itself still gives the bytes of reading it
// whole, and another large source is copied as usual.
TEST_F(EngineTest, LargeSourceThatIsTheTargetWhereReadersKeepWritersOut) {
  const std::string content = Pattern(2621443);  // 2.5 MiB and 3 bytes
  const std::string other = Pattern(1048580, 3);
  CurrentDir here(dir_.Path());
  WriteWholeFile("other", other);
  struct Case {
    std::string source;
    std::uint64_t offset;
    std::string after;
  } cases[] = {
      {"@t.bin", 5, content.substr(0, 5) + content},
      {"@t.bin", 0, content},
      {"@t.bin", 2621443, content + content},
      {"@other", 7, content.substr(0, 7) + other + content.substr(1048587)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " at " + std::to_string(c.offset));
    WriteWholeFile("t.bin", content);
    TestPlatform os;
    os.share_like_windows = true;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    EXPECT_EQ(Process("t.bin", c.source, offset), Failure::kNone);
    EXPECT_EQ(offset, c.offset + (c.source == "@other" ? other.size()
                                                       : content.size()));
    EXPECT_TRUE(ReadWholeFile("t.bin") == c.after);
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
  ResetRunState(os_);
}

// Each source opens its target anew: a target removed, replaced, turned into
// a folder or cut short between two sources is seen as it is now.
TEST_F(EngineTest, TargetIsOpenedAnewForEachSource) {
  CurrentDir here(dir_.Path());
  struct Case {
    const char* name;
    std::function<void()> change;
    Failure code;
    std::string detail;
    std::string after;  // "t.bin" afterwards
  } cases[] = {
      {"unchanged", [] {}, Failure::kNone, "", "AB23456789"},
      {"removed", [] { fs::remove("t.bin"); }, Failure::kWrongFile, "t.bin",
       "<missing>"},
      {"replaced",
       [] {
         WriteWholeFile("new", "abcdefghij");
         fs::rename("new", "t.bin");
       },
       Failure::kNone, "", "aBcdefghij"},
      {"turned into a folder",
       [] {
         fs::remove("t.bin");
         fs::create_directory("t.bin");
       },
       Failure::kWrongFile, "t.bin", "<missing>"},
      {"cut short", [] { fs::resize_file("t.bin", 0); },
       Failure::kOffsetBeyondEnd, "1", ""},
      {"grown", [] { fs::resize_file("t.bin", 12); }, Failure::kNone, "",
       std::string("AB23456789\0\0", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("t.bin");
    WriteWholeFile("t.bin", "0123456789");
    fs::path old_target = dir_ / "t.bin";
    std::uint64_t offset = 0;
    ASSERT_EQ(PatchFile("t.bin", offset, "A", 1), Failure::kNone);
    c.change();
    EXPECT_EQ(PatchFile("t.bin", offset, "B", 1), c.code);
    EXPECT_EQ(velkor::Run.ErrorDetail, c.detail);
    EXPECT_EQ(offset, c.code == Failure::kNone ? 2u : 1u);
    if (!fs::is_directory("t.bin")) {
      EXPECT_EQ(ReadWholeFile("t.bin"), c.after);
    }
    ResizeBuffer(0);
    EXPECT_EQ(os_.open_files, 0);
  }
}

// What memmove would leave in `file` after moving `size` bytes from `from`
// to `to` within it, the file growing with zeros where the move runs past
// its end.
std::string Memmove(std::string file, std::size_t from, std::size_t to,
                    std::size_t size) {
  std::string moved = file.substr(from, size);
  if (file.size() < to + size) file.resize(to + size);
  file.replace(to, size, moved);
  return file;
}

// A large source that is the target itself, by its own name or through a
// view that keeps positions (a bind mount, overlayfs, FUSE), gives what
// reading it whole first would, wherever it lands: the copy is the copy of
// a memmove, whether the system copies, clones or refuses both.  A view at
// shifted positions (a loop device with an offset, a partition) that the
// system can tell is refused as a wrong source, before any byte is written.
TEST(MemoryEngine, CopyIsAMemmoveThroughAliases) {
  const std::size_t mib = 1048576;
  const std::size_t size = 3 * mib + 4099;
  const std::string content = Pattern(size, 31);
  const std::size_t offsets[] = {0,       1,       4095,     4096,
                                 mib - 1, mib,     mib + 1,  2 * mib - 3,
                                 2 * mib, 3 * mib, size - 1, size};
  struct Mode {
    const char* name;
    bool system_copies;
    bool clones;
  } modes[] = {{"system copies", true, false},
               {"through the buffer", false, false},
               {"clones", true, true}};
  for (const Mode& mode : modes) {
    for (const char* source : {"@alias", "@disk"}) {
      for (std::size_t offset : offsets) {
        SCOPED_TRACE(std::string(mode.name) + ", " + source + " at " +
                     std::to_string(offset));
        MemoryPlatform os;
        os.system_copies = mode.system_copies;
        os.clones = mode.clones;
        os.AddFile("disk", content);
        os.AddView("alias", "disk", 0);
        ResetRunState(os);
        std::uint64_t at = offset;
        ASSERT_EQ(Process("disk", source, at), Failure::kNone);
        EXPECT_EQ(at, offset + size);
        EXPECT_TRUE(os.Content("disk") == Memmove(content, 0, offset, size));
        ResizeBuffer(0);
        EXPECT_EQ(os.open_files, 0);
      }
    }
  }
  for (std::size_t shift : {std::size_t{1}, std::size_t{4096}, mib, 2 * mib}) {
    for (std::size_t offset : {std::size_t{0}, std::size_t{4096}, mib, size}) {
      SCOPED_TRACE("shifted by " + std::to_string(shift) + ", at " +
                   std::to_string(offset));
      MemoryPlatform os;
      const std::string disk = Pattern(size + shift, 32);
      os.AddFile("disk", disk);
      os.AddView("part", "disk", static_cast<std::int64_t>(shift));
      ResetRunState(os);
      std::uint64_t at = offset;
      EXPECT_EQ(Process("disk", "@part", at), Failure::kWrongSource);
      EXPECT_EQ(at, offset);
      EXPECT_TRUE(os.Content("disk") == disk);
      ResizeBuffer(0);
      EXPECT_EQ(os.open_files, 0);
    }
  }
}

// Under /U, the rest of a file source copied in parts, each way the engine
// copies it: every part begins and ends where a sector of the target
// begins, or where the source's bytes begin or end.  A power cut keeps or
// loses whole sectors, so each sector is then as it was before the copy or
// after it, which is what a take-back recognises.
TEST(MemoryEngine, CopyInPartsIsCutWhereSectorsBegin) {
  // Logs each request that writes, not the writes it is made of here; clones
  // only whole 4 KiB blocks, at any place (a part of one only where the
  // source ends, at or past the target's end).
  class Logged : public MemoryPlatform {
   public:
    bool WriteAt(FileHandle file, std::int64_t position, const void* data,
                 std::size_t size) override {
      Log(position, static_cast<std::int64_t>(size));
      ++inside_;
      const bool done = MemoryPlatform::WriteAt(file, position, data, size);
      --inside_;
      return done;
    }
    std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                            FileHandle to, std::int64_t to_position,
                            std::int64_t size) override {
      ++inside_;
      const std::int64_t n = MemoryPlatform::SystemCopy(from, from_position, to,
                                                        to_position, size);
      --inside_;
      if (n > 0) Log(to_position, n);
      return n;
    }
    bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                    std::int64_t to_position, std::int64_t size) override {
      if (size % 4096 != 0 && (from_position + size != SeekEnd(from) ||
                               to_position + size < SeekEnd(to))) {
        return false;
      }
      ++inside_;
      const bool done = MemoryPlatform::CloneRange(from, from_position, to,
                                                   to_position, size);
      --inside_;
      if (done) Log(to_position, size);
      return done;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;

   private:
    void Log(std::int64_t position, std::int64_t size) {
      if (inside_ == 0) parts.emplace_back(position, position + size);
    }
    int inside_ = 0;
  };
  const std::int64_t mib = 1048576;
  // The rest is 2 MiB and 100 bytes: no whole block at its end.
  const std::string source = Pattern(3 * mib + 100, 35);
  const std::string target = Pattern(8 * mib, 36);
  struct Case {
    const char* name;
    std::int64_t offset;
    bool system_copies;
    bool clones;
  } cases[] = {
      {"forward through the buffer", 3 * mib + 7, false, false},
      {"forward, the whole blocks cloned first", 3 * mib + 7, false, true},
      {"from the top down through the buffer", 7, false, false},
      {"from the top down by the system", mib + 7, true, false},
      {"from the top down, the whole blocks cloned last", 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged os;
    os.system_copies = c.system_copies;
    os.clones = c.clones;
    os.AddFile("src", source);
    os.AddFile("t", target);
    ResetRunState(os);
    velkor::Run.UndoRecord = "rec";
    std::uint64_t at = static_cast<std::uint64_t>(c.offset);
    ASSERT_EQ(Process("t", "@src", at), Failure::kNone);
    std::string expected = target;
    expected.replace(static_cast<std::size_t>(c.offset), source.size(), source);
    EXPECT_TRUE(os.Content("t") == expected);
    const std::int64_t ends[] = {c.offset, c.offset + mib,
                                 c.offset + std::ssize(source)};
    EXPECT_GT(os.parts.size(), 2u);
    for (const auto& [low, high] : os.parts) {
      for (std::int64_t edge : {low, high}) {
        EXPECT_TRUE(edge % 512 == 0 || std::count(ends, ends + 3, edge))
            << "a part [" << low << ", " << high << ")";
      }
    }
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
}

// A source that shrinks or grows while its rest is copied, in each
// direction and by each way of copying.  Growth adds nothing: the bytes it
// had when opened land.  Shrinking gives the bytes it still has where the
// copy reads them, and the offset moves past those: copied forward, nothing
// lands past them; copied from the top down, the pieces above its new end
// that were copied before it shrank stay, with zeros where nothing landed
// between them and the bytes it still has.
TEST(MemoryEngine, SourceThatChangesSizeDuringItsCopy) {
  const std::size_t mib = 1048576;
  const std::string content = Pattern(3 * mib, 33);
  const std::string big_target = Pattern(5 * mib, 34);
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t offset;
    bool system_copies;
    int change_at;  // the copy's request before which the source changes
    bool shrinks;   // to 1.5 MiB, else grows by 10 bytes
    std::string after;
    std::uint64_t copied;
  } cases[] = {
      // The system copies the half MiB left of the rest, then says it ends.
      {"forward by the system, shrinks", "0123456789", 0, true, 0, true,
       content.substr(0, 3 * mib / 2), 3 * mib / 2},
      // The rest's first MiB was read before the source shrank.
      {"forward through the buffer, shrinks", "0123456789", 0, false, 2, true,
       content.substr(0, 2 * mib), 2 * mib},
      {"forward, grows", "0123456789", 0, false, 1, false, content, 3 * mib},
      // The top MiB of the rest landed first; then the MiB below it could
      // give only its half that the source still has.
      {"down through the buffer, shrinks", "0123456789", 4, false, 1, true,
       "0123" + content.substr(0, 3 * mib / 2) + std::string(mib / 2, '\0') +
           content.substr(2 * mib),
       3 * mib / 2},
      {"down through the buffer, grows", "0123456789", 4, false, 1, false,
       "0123" + content, 3 * mib},
      // Pieces of 1 MiB + 1 from the top: the first landed whole, the
      // second found the source's end.
      {"down by the system, shrinks", big_target, mib + 1, true, 1, true,
       big_target.substr(0, mib + 1) + content.substr(0, 3 * mib / 2) +
           big_target.substr(2 * mib + 1 + mib / 2, mib / 2 - 1) +
           content.substr(2 * mib - 1, mib + 1) +
           big_target.substr(4 * mib + 1),
       3 * mib / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPlatform os;
    os.system_copies = c.system_copies;
    os.AddFile("src", content);
    os.AddFile("t", c.target);
    os.change_at_request = c.change_at;
    os.change_during_copy = [&os, &c, &content] {
      if (c.shrinks) {
        os.Resize("src", static_cast<std::int64_t>(3 * mib / 2));
      } else {
        os.AddFile("src", content + "0123456789");
      }
    };
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    EXPECT_EQ(Process("t", "@src", offset), Failure::kNone);
    EXPECT_EQ(offset, c.offset + c.copied);
    const std::string& after = os.Content("t");
    EXPECT_TRUE(after == c.after)
        << after.size() << " bytes, expected " << c.after.size()
        << "; the first that differs: "
        << std::mismatch(after.begin(), after.end(), c.after.begin(),
                         c.after.end())
                   .first -
               after.begin();
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
}

}  // namespace
}  // namespace velkor
