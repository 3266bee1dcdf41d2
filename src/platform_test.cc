// The system's own platform, as the engine uses it: what its positioned
// writes and reads do with the handle's own position.
#include "platform.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_util.h"

namespace velkor {
namespace {

// The engine takes a target's size by moving to its end, then writes at the
// offset: a write whose position the system refuses must write nothing, not
// land where the handle stands.
TEST(SystemPlatform, WriteAtLandsAtItsPositionOrNowhere) {
  struct Case {
    const char* name;
    std::int64_t position;
    bool written;
    std::string after;
  } cases[] = {
      {"inside", 2, true, "01AB456789"},
      {"at the end", 10, true, "0123456789AB"},
      {"a position the system refuses", -1, false, "0123456789"},
  };
  ScratchDir dir;
  const std::string name = (dir / "t.bin").string();
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(name, "0123456789");
    {
      File target(*os, os->OpenWrite(name));
      ASSERT_TRUE(target.IsOpen());
      ASSERT_EQ(os->SeekEnd(target.Handle()), 10);
      EXPECT_EQ(os->WriteAt(target.Handle(), c.position, "AB", 2), c.written);
    }
    EXPECT_EQ(ReadWholeFile(name), c.after);
  }
}

// A check reads its bytes where they are, whatever the handle's own position:
// inside the file, short at its end, nothing past it, a failure at a position
// the system refuses.
TEST(SystemPlatform, ReadAtReadsAtItsPosition) {
  struct Case {
    const char* name;
    std::int64_t position;
    std::int64_t got;
    std::string bytes;
  } cases[] = {
      {"inside", 2, 4, "2345"},
      {"short at the end", 8, 2, "89"},
      {"at the end", 10, 0, ""},
      {"past the end", 50, 0, ""},
      {"a position the system refuses", -1, -1, ""},
  };
  ScratchDir dir;
  const std::string name = (dir / "t.bin").string();
  WriteWholeFile(name, "0123456789");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  File file(*os, os->OpenReadShared(name));
  ASSERT_TRUE(file.IsOpen());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle stands at the end, as after taking a size.
    ASSERT_EQ(os->SeekEnd(file.Handle()), 10);
    char data[4] = {};
    const std::int64_t got = os->ReadAt(file.Handle(), c.position, data, 4);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(std::string(data, got > 0 ? got : 0), c.bytes);
  }
}

// A file is known by what the system says it is: one file under another
// spelling of its name (and a hard link) has one identity, whatever access
// it was opened with, and another file has another.
TEST(SystemPlatform, IdentifyTellsFilesNotNames) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  WriteWholeFile(dir / "u.bin", "0123456789");
  std::filesystem::create_hard_link(dir / "t.bin", dir / "link.bin");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  File t(*os, os->OpenReadShared((dir / "t.bin").string()));
  File again(*os, os->OpenWrite((dir / "." / "t.bin").string()));
  File link(*os, os->OpenReadWrite((dir / "link.bin").string()));
  File u(*os, os->OpenReadShared((dir / "u.bin").string()));
  ASSERT_TRUE(t.IsOpen() && again.IsOpen() && link.IsOpen() && u.IsOpen());
  FileId id_t, id_again, id_link, id_u;
  ASSERT_TRUE(os->Identify(t.Handle(), id_t));
  ASSERT_TRUE(os->Identify(again.Handle(), id_again));
  ASSERT_TRUE(os->Identify(link.Handle(), id_link));
  ASSERT_TRUE(os->Identify(u.Handle(), id_u));
  EXPECT_TRUE(id_t == id_again);
  EXPECT_TRUE(id_t == id_link);
  EXPECT_FALSE(id_t == id_u);
}

}  // namespace
}  // namespace velkor
