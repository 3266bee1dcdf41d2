// Runs that keep their way back: the record, the rollback of a run that
// fails part way, the restore and what it refuses, and power cut at every
// system call of a run.
#include "undo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

using Files = std::map<std::string, std::string>;

std::string Box(const std::string& text) { return "velkor: " + text + "\n"; }

// Whether another program can write a file while velkor holds it open:
// for reading, as a source (Windows shuts writers out then), or for
// writing, as a target, where it renames its own file over the name
// (Windows refuses that while the file is open).
bool OthersWriteWhileHeld(bool as_source) {
  ScratchDir dir;
  const std::string name = (dir / "f").string();
  WriteWholeFile(dir / "f", "a");
  WriteWholeFile(dir / "g", "b");
  std::unique_ptr<Platform> os = NewSystemPlatform(0, nullptr);
  File held(*os, as_source ? os->OpenRead(name) : os->OpenReadWrite(name));
  if (as_source) {
    std::ofstream out(dir / "f", std::ios::binary | std::ios::app);
    out << "b";
    out.close();
    return out.good() && ReadWholeFile(dir / "f") == "ab";
  }
  std::error_code error;
  std::filesystem::rename(dir / "g", dir / "f", error);
  return !error;
}

// Runs velkor in-process in a scratch folder on the test platform.
struct Runner {
  ScratchDir dir;
  void Put(const Files& files) {
    for (const auto& [name, content] : files)
      WriteWholeFile(dir / name, content);
  }
  std::string Get(const std::string& name) { return ReadWholeFile(dir / name); }
  bool Has(const std::string& name) {
    return std::filesystem::exists(dir / name);
  }
  // The exit code; `os` is set up by `prepare`.
  int Start(std::vector<std::string> arguments,
            const std::function<void(TestPlatform&)>& prepare = nullptr) {
    TestPlatform os(std::move(arguments));
    if (prepare) prepare(os);
    {
      CurrentDir here(dir.Path());
      RunVelkor(os);
    }
    EXPECT_EQ(os.open_files, 0);
    EXPECT_EQ(os.boxes_with_open_files, 0);
    boxes = os.BoxLog();
    read_at = os.calls.read_at;
    storage_asked = os.calls.storage_asked;
    syncs = os.syncs;
    return os.exit_code;
  }
  std::string boxes;
  int syncs = 0;             // files and folders the last run synced
  std::int64_t read_at = 0;  // bytes the last run read through ReadAt
  int storage_asked = 0;     // times the last run asked about shared storage
};

// A run that fails part way puts back every byte and size it changed,
// leaves no record, and only then shows its failures.
TEST(UndoRun, FailureDuringTheWritesIsRolledBack) {
  const std::string big = Pattern(3 << 20, 7);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::int64_t fail_write_after;
    int failing_sync;
    std::string boxes;
  } cases[] = {
      {"second source fails part way",
       {"/E", "/Urec", "t.bin", "ABC", "/O8", "WXYZ"},
       5,
       -1,
       Box("Couldn't write to file!\n8") + Box(kExpectedUsageBox)},
      {"a large file source past the end fails in its copy",
       {"/E", "/Urec", "t.bin", "/O4", "@big"},
       (2 << 20) + 100,
       -1,
       Box("Couldn't write to file!\n4") + Box(kExpectedUsageBox)},
      {"two targets, the second fails",
       {"/E", "/Urec", "t.bin", "AB", "/Fd.bin", "/O1", "XY"},
       3,
       -1,
       Box("Couldn't write to file!\n1") + Box(kExpectedUsageBox)},
      {"the sync of a target fails",
       {"/E", "/Urec", "t.bin", "AB", "/Fd.bin", "/O1", "XY"},
       -1,
       2,
       Box("Couldn't write to file!\nt.bin") + Box(kExpectedUsageBox)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    const Files before = {
        {"t.bin", "0123456789"}, {"d.bin", "abc"}, {"big", big}};
    r.Put(before);
    const int code = r.Start(c.arguments, [&](TestPlatform& os) {
      os.fail_write_after = c.fail_write_after;
      os.write_fault_once = true;
      os.failing_sync = c.failing_sync;
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(r.boxes, c.boxes);
    for (const auto& [name, content] : before) {
      EXPECT_TRUE(r.Get(name) == content) << name;
    }
    EXPECT_FALSE(r.Has("rec"));
  }
}

// Under /U every write must put down the bytes the plan fingerprinted: a
// file source changed between the plan and its copy stops the run as a
// wrong source, and the run is rolled back, whether the bytes go through the
// system's copy or through memory, in blocks written whole or in part.
TEST(UndoRun, WriteOtherThanPlannedIsRolledBack) {
  struct Case {
    const char* name;
    bool system_copies;
    std::vector<std::string> arguments;
    std::string changed;      // the file changed once the record is made
    std::string offset;       // where the failing source lands
    std::size_t at = 150000;  // the byte changed
    // A source whose bytes the record holds, cloned there, while clones
    // into the target are refused: compared with the record's bytes.
    bool held_in_record = false;
  } cases[] = {
      {"through the system's copy",
       true,
       {"/E", "/Urec", "t.bin", "/O3", "@src", "/O5", "AB"},
       "src",
       "3"},
      {"through memory",
       false,
       {"/E", "/Urec", "t.bin", "/O3", "@src"},
       "src",
       "3"},
      // The last 3,000 bytes of its rest first, then the rest below them:
      // the block of 64 KiB at 524,288 of the rest is written in two parts
      // below the target's old end, and the changed byte lies in its
      // second.
      {"within the target, in blocks written in part",
       false,
       {"/E", "/Urec", "t.bin", "/O1024", "@t.bin"},
       "t.bin",
       "1024",
       1572964},
      // Its first MiB from memory, the rest by the system's copy.
      {"held in the record, in its first MiB",
       true,
       {"/E", "/Urec", "t.bin", "/O3", "@big"},
       "big",
       "3",
       150000,
       true},
      {"held in the record, through the system's copy",
       true,
       {"/E", "/Urec", "t.bin", "/O3", "@big"},
       "big",
       "3",
       (5 << 19) + 7,
       true},
      {"held in the record, through memory",
       false,
       {"/E", "/Urec", "t.bin", "/O3", "@big"},
       "big",
       "3",
       (5 << 19) + 7,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    const std::string target =
        Pattern(c.held_in_record ? 4 << 20 : (3 << 19) + 12288 + 3000, 4);
    r.Put({{"t.bin", target},
           {"src", Pattern(200 << 10, 9)},
           {"big", Pattern(3 << 20, 10)}});
    const int code = r.Start(c.arguments, [&](TestPlatform& os) {
      os.system_copy_refused = !c.system_copies;
      os.clones_into_record_only = c.held_in_record;
      // Once the record is on the storage, before the argument pass.
      os.after_sync = [&r, &c] {
        std::string bytes = r.Get(c.changed);
        bytes[c.at] ^= 0x20;
        WriteWholeFile(r.dir / c.changed, bytes);
      };
    });
    // The source is not what the plan read: told as a wrong source.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(r.boxes, Box("Wrong source specified!\n@" + c.changed) +
                           Box(kExpectedUsageBox));
    // Even the byte changed in the target goes back: it lies in a place
    // the run writes.
    EXPECT_TRUE(r.Get("t.bin") == target);
    EXPECT_FALSE(r.Has("rec"));
  }
}

// The record fingerprints a write's bytes as the pieces bring them, the guard
// each block whole: both must give one hash for the same bytes, wherever
// the parts are cut.
// A large source is read for the record once, for the prints it must match
// below its target's old end; past that end a take-back accepts any bytes,
// so nothing there is read for it.  A change there after the record is made
// still makes the source other than the plan read (its change time): the
// run departs, as a wrong source, and is taken back.
TEST(UndoRun, LargeSourceIsReadOnceForTheRecord) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string source = Pattern(4 * kMiB, 7);
  struct Case {
    const char* name;
    std::string target;
    std::string offset;
    bool change_past_the_end;
    // Bytes the run may read beyond those it reads without /U.
    std::int64_t more;
  } cases[] = {
      // The plan's first MiB, as the copy reads it, and the record's few
      // bytes.
      {"grown onto a small file", Pattern(1000, 3), "/O500", true,
       kMiB + (4 << 10)},
      // The plan's first MiB, the old bytes, and the source once for the
      // record; the guard hashes what the system's copy will take.
      {"over the file's own bytes", Pattern(8 * kMiB, 3), "/O0", false,
       kMiB + 4 * kMiB + 4 * kMiB + 4 * kMiB + (256 << 10)},
  };
  for (const Case& c : cases) {
    for (bool system_copies : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (system_copies
                                              ? ", through the system's copy"
                                              : ", through memory"));
      Runner r;
      r.Put({{"t.bin", c.target}, {"src", source}});
      const std::vector<std::string> arguments = {"/S", "/E", "t.bin", c.offset,
                                                  "@src"};
      std::vector<std::string> undo = arguments;
      undo.insert(undo.begin() + 2, "/Urec");
      const auto prepare = [&](TestPlatform& os) {
        os.system_copy_refused = !system_copies;
      };
      ASSERT_EQ(r.Start(arguments, prepare), 0);
      const std::int64_t without = r.read_at;
      r.Put({{"t.bin", c.target}});
      ASSERT_EQ(r.Start(undo,
                        [&](TestPlatform& os) {
                          prepare(os);
                          if (!c.change_past_the_end) return;
                          // Once the record is on the storage, before the
                          // writes.
                          os.after_sync = [&r] {
                            std::string bytes = r.Get("src");
                            bytes[3 << 20] ^= 0x20;
                            WriteWholeFile(r.dir / "src", bytes);
                          };
                        }),
                c.change_past_the_end ? 2 : 0);
      EXPECT_LE(r.read_at, without + c.more);
      if (c.change_past_the_end) {
        EXPECT_TRUE(r.Get("t.bin") == c.target);
        EXPECT_FALSE(r.Has("rec"));
        continue;
      }
      std::string expected = c.target;
      const std::size_t at = c.offset == "/O0" ? 0 : 500;
      expected.replace(at, source.size(), source);
      EXPECT_TRUE(r.Get("t.bin") == expected);
      EXPECT_EQ(r.Start({"/S", "/E", "/Rrec"}), 0);
      EXPECT_TRUE(r.Get("t.bin") == c.target);
    }
  }
}

// The storage under a large source and its target is asked about in the
// plan and again just before the copy, since a loop device held open can be
// pointed elsewhere in between: an answer other than the plan's is a
// departure, told as a wrong source, and nothing of that source is written.
TEST(PlannedRun, StorageIsAskedAgainJustBeforeTheCopy) {
  const std::string kWrongBig = Box("Wrong source specified!\n@big");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<bool> answers;
    int asked;
    bool copied;
    std::string boxes;
  } cases[] = {
      {"without a plan", {"/E", "t.bin", "@big"}, {}, 1, true, ""},
      {"kept to take back", {"/E", "/Urec", "t.bin", "@big"}, {}, 2, true, ""},
      {"with a check", {"/E", "t.bin", "/Cabc", "@big"}, {}, 2, true, ""},
      {"shared at a shift once the plan is made, with a check",
       {"/E", "t.bin", "/Cabc", "@big"},
       {false, true},
       2,
       false,
       kWrongBig + Box(kExpectedUsageBox)},
      {"shared at a shift once the plan is made, kept to take back",
       {"/E", "/Urec", "t.bin", "@big"},
       {false, true},
       2,
       false,
       kWrongBig + Box(kExpectedUsageBox)},
      {"apart once the plan refused it, with a check",
       {"/E", "t.bin", "/Cabc", "ABC", "@big"},
       {true, false},
       2,
       false,
       kWrongBig + Box(kExpectedUsageBox)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    const std::string big = Pattern((1 << 20) + 5000, 3);
    const std::string before = "abc" + Pattern(100, 4);
    r.Put({{"t.bin", before}, {"big", big}});
    const int status = r.Start(
        c.arguments, [&](TestPlatform& os) { os.storage_answers = c.answers; });
    EXPECT_EQ(r.storage_asked, c.asked);
    EXPECT_EQ(r.boxes, c.boxes);
    if (c.copied) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(r.Get("t.bin") == big);
    } else {
      EXPECT_EQ(status, 2);
      const std::string after = r.Get("t.bin");
      EXPECT_TRUE(after == before || after == "ABC" + before.substr(3));
      EXPECT_FALSE(r.Has("rec"));  // taken back, and so not kept
    }
  }
}

// Another program renames its own file over a target's name while the run
// holds the target: the run writes and takes back only the file it found
// (kept here under a second name to read it), never the one that now has
// the name, and fails with "Wrong file specified!".  Without /U the run's
// bytes stay where they landed; with it every byte is put back.
TEST(HeldRun, TargetRenamedOverIsNeverWritten) {
  if (!OthersWriteWhileHeld(false)) {
    GTEST_SKIP() << "no other program renames over a file velkor holds here";
  }
  enum When { kAfterPlan, kBetweenWrites, kAfterLastWrite };
  const std::string kOther = "another program's!\n";
  const std::string kBefore = "0123456789" + Pattern(990, 5);
  const std::string kRenamed =
      Box("Wrong file specified!\nt.bin") + Box(kExpectedUsageBox);
  const std::string kWritten = "ABC" + kBefore.substr(3);
  struct Case {
    const char* name;
    const char* way;  // "/C01": checked only; "/Urec": kept to take back
    When when;
    bool later_write_fails;
    std::string kept_after;  // the file the run found, at the end
    std::string c_after;
    std::string boxes;
  } cases[] = {
      {"after the plan", "/C01", kAfterPlan, false, kWritten, "XYZ", kRenamed},
      {"between the writes", "/C01", kBetweenWrites, false, kWritten, "XYZ",
       kRenamed},
      {"after the last write", "/C01", kAfterLastWrite, false, kWritten, "XYZ",
       kRenamed},
      {"after the plan, kept to take back", "/Urec", kAfterPlan, false, kBefore,
       "cc", kRenamed},
      {"between the writes, kept to take back", "/Urec", kBetweenWrites, false,
       kBefore, "cc", kRenamed},
      {"after the last write, kept to take back", "/Urec", kAfterLastWrite,
       false, kBefore, "cc", kRenamed},
      {"and a later write fails, kept to take back", "/Urec", kBetweenWrites,
       true, kBefore, "cc", Box("Couldn't write to file!\n0") + kRenamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"t.bin", kBefore}, {"c.bin", "cc"}, {"other.txt", kOther}});
    bool moved = false;
    auto move = [&] {
      if (moved) return;
      moved = true;
      std::filesystem::create_hard_link(r.dir / "t.bin", r.dir / "kept.bin");
      std::filesystem::rename(r.dir / "other.txt", r.dir / "t.bin");
    };
    int writes = 0;
    const int status =
        r.Start({"/E", "t.bin", c.way, "ABC", "/Fc.bin", "/O0", "XYZ"},
                [&](TestPlatform& os) {
                  if (c.later_write_fails) {
                    os.fail_write_after = 4;
                    os.write_fault_once = true;  // the take-back writes again
                  }
                  os.before_seek_end = [&] {
                    if (c.when == kAfterPlan && !velkor::Run.Planning) move();
                  };
                  os.after_write = [&] {
                    ++writes;
                    if ((c.when == kBetweenWrites && writes == 1) ||
                        (c.when == kAfterLastWrite && writes == 2)) {
                      move();
                    }
                  };
                });
    ASSERT_TRUE(moved);
    EXPECT_EQ(r.Get("t.bin"), kOther);
    EXPECT_TRUE(r.Get("kept.bin") == c.kept_after);
    EXPECT_EQ(r.Get("c.bin"), c.c_after);
    EXPECT_EQ(r.boxes, c.boxes);
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(r.Has("rec"));
  }
}

// A source that is not what the plan read when its bytes land (shorter,
// longer, other bytes) departs from the plan: the run fails with "Wrong
// source specified!" and writes no later source; under /U it is taken back.
TEST(HeldRun, SourceOtherThanPlannedIsWrongSource) {
  if (!OthersWriteWhileHeld(true)) {
    GTEST_SKIP() << "no other program writes a source velkor reads here";
  }
  const std::string kBefore = "0123456789";
  const std::string kWrong =
      Box("Wrong source specified!\n@s.bin") + Box(kExpectedUsageBox);
  struct Case {
    const char* name;
    const char* way;
    std::string source_then;
    std::string target_after;
    std::string boxes;
    int status;
  } cases[] = {
      {"shorter", "/C01", "abc", "abc3456789", kWrong, 2},
      {"longer", "/C01", "abcdefgh", kBefore, kWrong, 2},
      {"other bytes", "/C01", "abcxyz", kBefore, kWrong, 2},
      {"other bytes, kept to take back", "/Urec", "abcxyz", kBefore, kWrong, 2},
      {"longer, kept to take back", "/Urec", "abcdefgh", kBefore, kWrong, 2},
      // The record cannot read what the plan read: nothing is written.
      {"shorter, kept to take back", "/Urec", "abc", kBefore,
       Box("Wrong file specified!\nrec") + Box(kExpectedUsageBox), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"t.bin", kBefore}, {"s.bin", "abcdef"}});
    bool changed = false;
    const int status =
        r.Start({"/E", "t.bin", c.way, "@s.bin", "XY"}, [&](TestPlatform& os) {
          // Once the plan has read the source, before the writes.
          os.before_seek_end = [&] {
            if (changed || velkor::Run.Planning) return;
            changed = true;
            WriteWholeFile(r.dir / "s.bin", c.source_then);
          };
        });
    ASSERT_TRUE(changed);
    EXPECT_EQ(r.Get("t.bin"), c.target_after);
    EXPECT_EQ(r.boxes, c.boxes);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(r.Has("rec"));
  }
}

// A run that holds its targets needs a file open for each: where the limit
// leaves too few (16 are kept free for the rest), it fails whole before any
// write, naming the first target it could not hold, with the limit set
// back before any box shows.  One file under two names takes one.
TEST(HeldRun, TooFewFilesToHoldTheTargetsFailsWhole) {
  const std::string kCantHold =
      Box("Wrong file specified!\nc.bin") + Box(kExpectedUsageBox);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::int64_t limit;
    std::string boxes;
    int status;
  } cases[] = {
      {"checked",
       {"a.bin", "/C0", "X", "/Fb.bin", "Y", "/Fc.bin", "Z"},
       18,
       kCantHold,
       3},
      {"kept to take back",
       {"/Urec", "a.bin", "X", "/Fb.bin", "Y", "/Fc.bin", "Z"},
       18,
       kCantHold,
       3},
      {"three names of two files",
       {"/Urec", "a.bin", "X", "/Fb.bin", "Y", "/F./a.bin", "Z"},
       18,
       "",
       0},
      {"room for all three",
       {"/Urec", "a.bin", "X", "/Fb.bin", "Y", "/Fc.bin", "Z"},
       19,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"a.bin", "0123"}, {"b.bin", "0123"}, {"c.bin", "0123"}});
    bool raised_at_a_box = false;
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "/E");
    const int status = r.Start(arguments, [&](TestPlatform& os) {
      os.open_file_limit = c.limit;
      os.while_box_shown = [&] { raised_at_a_box = os.limit_raised; };
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(r.boxes, c.boxes);
    EXPECT_FALSE(raised_at_a_box);
    if (c.status != 0) {
      for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_EQ(r.Get(name), "0123") << name;
      }
    }
  }
}

// A target the run holds can be a later source, even where the system opens
// no file for reading with writers shut out while the run holds it for
// writing (as Windows does): the source gives the bytes the run left there.
TEST(HeldRun, HeldTargetIsAlsoASource) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string target_after;
    std::string other_after;
  } cases[] = {
      {"into itself, checked",
       {"t.bin", "/C0", "/O2", "@t.bin"},
       "010123456789",
       "xy"},
      {"into itself, kept to take back",
       {"/Urec", "t.bin", "/O2", "@t.bin"},
       "010123456789",
       "xy"},
      {"into another target after a write",
       {"/Urec", "t.bin", "ABC", "/Fother.bin", "/O0", "@t.bin"},
       "ABC3456789",
       "ABC3456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"t.bin", "0123456789"}, {"other.bin", "xy"}});
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "/E");
    const int status = r.Start(
        arguments, [](TestPlatform& os) { os.share_like_windows = true; });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r.boxes, "");
    EXPECT_EQ(r.Get("t.bin"), c.target_after);
    EXPECT_EQ(r.Get("other.bin"), c.other_after);
  }
}

// A check against a file is held to the bytes it compared: a change another
// program makes to them while the rest of the plan runs is not taken as
// the state to expect, and the run writes nothing (6, at the start of the
// place changed that the run writes).  A change to checked bytes the run
// does not write stops nothing.
TEST(HeldRun, FileCheckIsHeldToTheBytesItCompared) {
  const std::string kBefore = Pattern(200 << 10, 6);
  struct Case {
    const char* name;
    std::size_t changed_at;
    std::string boxes;
    int status;
  } cases[] = {
      {"a byte the run writes", 1,
       Box("Unexpected bytes in file!\n0") + Box(kExpectedUsageBox), 6},
      {"a byte of another block", 150000, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"t.bin", kBefore}, {"c.bin", kBefore}, {"other.bin", "xy"}});
    std::string changed = kBefore;
    changed[c.changed_at] ^= 0x20;
    const int status =
        r.Start({"/E", "t.bin", "/C@c.bin", "ABC", "/Fother.bin", "/O0", "XY"},
                [&](TestPlatform& os) {
                  // In the plan, after the check, at the last source.
                  os.before_seek_end = [&] {
                    if (velkor::Run.Planning && velkor::Run.Step == 3) {
                      WriteWholeFile(r.dir / "t.bin", changed);
                    }
                  };
                });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(r.boxes, c.boxes);
    if (c.status == 0) {
      EXPECT_TRUE(r.Get("t.bin") == "ABC" + changed.substr(3));
      EXPECT_EQ(r.Get("other.bin"), "XY");
    } else {
      EXPECT_TRUE(r.Get("t.bin") == changed);
      EXPECT_EQ(r.Get("other.bin"), "xy");
    }
  }
}

// A large source changed by another program while the run copies its rest
// (after the first MiB is written) is not what the plan read: its change
// time gives it away before the copy, through the system's copy or through
// memory, and the run fails as a wrong source, taken back under /U.  A
// target copied into itself changes only by the run's own writes, which
// is no departure.
TEST(HeldRun, SourceChangedDuringItsCopyIsWrongSource) {
  if (!OthersWriteWhileHeld(true)) {
    GTEST_SKIP() << "no other program writes a source velkor reads here";
  }
  const std::string source = Pattern((5 << 19) + 77, 8);
  const std::string target = "AB" + Pattern(3 << 20, 9);
  const std::string kWrong =
      Box("Wrong source specified!\n@src") + Box(kExpectedUsageBox);
  for (const char* way : {"/CAB", "/Urec"}) {
    for (bool system_copies : {true, false}) {
      SCOPED_TRACE(std::string(way) +
                   (system_copies ? ", the system's copy" : ", memory"));
      Runner r;
      r.Put({{"t.bin", target}, {"src", source}});
      bool changed = false;
      const int status =
          r.Start({"/E", "t.bin", way, "@src"}, [&](TestPlatform& os) {
            os.system_copy_refused = !system_copies;
            os.after_write = [&] {
              if (changed || velkor::Run.Planning) return;
              changed = true;
              std::string bytes = r.Get("src");
              bytes[2 << 20] ^= 0x20;
              WriteWholeFile(r.dir / "src", bytes);
            };
          });
      ASSERT_TRUE(changed);
      EXPECT_EQ(status, 2);
      EXPECT_EQ(r.boxes, kWrong);
      if (std::string(way) == "/Urec") {
        EXPECT_TRUE(r.Get("t.bin") == target);
        EXPECT_FALSE(r.Has("rec"));
      } else {
        // What was written stays: the first MiB.
        EXPECT_TRUE(r.Get("t.bin") ==
                    source.substr(0, 1 << 20) + target.substr(1 << 20));
      }
    }
  }
  for (bool system_copies : {true, false}) {
    SCOPED_TRACE(system_copies ? "into itself, the system's copy"
                               : "into itself, memory");
    Runner r;
    r.Put({{"t.bin", target}});
    EXPECT_EQ(r.Start({"/E", "/Urec", "t.bin", "/O1000", "@t.bin"},
                      [&](TestPlatform& os) {
                        os.system_copy_refused = !system_copies;
                      }),
              0);
    EXPECT_TRUE(r.Get("t.bin") == target.substr(0, 1000) + target);
  }
}

// A run that leaves every target as it found it leaves no record; one that
// changes a byte, or only a size, keeps it.
TEST(UndoRun, RunThatChangesNothingLeavesNoRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool kept;
  } cases[] = {
      {"the bytes already there", {"t.bin", "/O2", "23"}, false},
      {"a write undone by a later one", {"t.bin", "AB", "/O0", "01"}, false},
      {"one byte changed", {"t.bin", "/O2", "24"}, true},
      {"grown by bytes it had nowhere", {"t.bin", "/O10", "0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"t.bin", "0123456789"}});
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"/S", "/E", "/Urec"});
    EXPECT_EQ(r.Start(arguments), 0);
    EXPECT_EQ(r.Has("rec"), c.kept);
  }
}

// What the plan sees stops the run before the record and before any write.
TEST(UndoRun, FailureThePlanSeesWritesNothing) {
  Runner r;
  r.Put({{"t.bin", "0123456789"}});
  EXPECT_EQ(r.Start({"/E", "/Urec", "t.bin", "AB", "/O20", "X"}), 5);
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
  EXPECT_FALSE(r.Has("rec"));
  EXPECT_EQ(r.boxes,
            Box("Offset bigger then file size!\n20") + Box(kExpectedUsageBox));
}

TEST(UndoRun, ExistingRecordIsRefusedAndNothingWritten) {
  Runner r;
  r.Put({{"t.bin", "0123456789"}, {"rec", "mine"}});
  EXPECT_EQ(r.Start({"/E", "/Urec", "t.bin", "AB"}), 3);
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
  EXPECT_EQ(r.Get("rec"), "mine");
  EXPECT_EQ(r.boxes,
            Box("Wrong file specified!\nrec") + Box(kExpectedUsageBox));
  // A record whose sync fails is no way back: nothing is written, and
  // nothing of it stays.
  EXPECT_EQ(r.Start({"/S", "/E", "/Unew", "t.bin", "AB"},
                    [](TestPlatform& os) { os.failing_sync = 0; }),
            3);
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
  EXPECT_FALSE(r.Has("new"));
}

// Nor is a record made through a link of that name to a file that does not
// exist yet.
TEST(UndoRun, RecordNamedByALinkIsRefused) {
  Runner r;
  r.Put({{"t.bin", "0123456789"}});
  std::error_code error;
  std::filesystem::create_symlink(r.dir / "elsewhere", r.dir / "link", error);
  // Wine's C runtime makes no symbolic links.
  if (error) GTEST_SKIP() << "no symbolic link here: " << error.message();
  EXPECT_EQ(r.Start({"/S", "/E", "/Ulink", "t.bin", "AB"}), 3);
  EXPECT_FALSE(r.Has("elsewhere"));
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
}

// `bytes` with a '!' at `at`.
std::string ChangedAt(std::string bytes, std::size_t at) {
  bytes[at] = '!';
  return bytes;
}

// A run taken back: every target as it was, its size too, however the run
// left it; twice changes nothing more; the record stays.
TEST(Restore, TakesBackRunsAndRefusesForeignChanges) {
  const std::string big = Pattern((1 << 20) + 5000, 3);
  struct Case {
    const char* name;
    std::vector<std::string> run;
    std::function<void(Runner&)> meanwhile;
    int code;
    std::string boxes;
    Files after;  // the targets after /R where they differ from before
  } cases[] = {
      {"several targets, one grown",
       {"/Urec", "t.bin", "AB", "/O9", "WXYZ", "/Fd.bin", "/O1", "@big"},
       nullptr,
       0,
       "",
       {}},
      {"a foreign change in a place the run wrote",
       {"/Urec", "t.bin", "/O1", "AB"},
       [](Runner& r) { WriteWholeFile(r.dir / "t.bin", "0AQ3456789"); },
       6,
       Box("Unexpected bytes in file!\n1") + Box(kExpectedUsageBox),
       {{"t.bin", "0AQ3456789"}}},
      // Beside the place, in its sector: another program's byte, kept.
      {"a foreign change beside a place in its sector",
       {"/Urec", "d.bin", "/O600", "Z"},
       [](Runner& r) {
         std::string d = r.Get("d.bin");
         d[700] = '!';
         WriteWholeFile(r.dir / "d.bin", d);
       },
       0,
       "",
       {{"d.bin", ChangedAt(Pattern(2000, 5), 700)}}},
      // In the sector of the old end, the bytes the run did not write prove
      // the file: one changed there, it is another file to /R.
      {"a foreign change beside a place in the sector of the old end",
       {"/Urec", "t.bin", "AB"},
       [](Runner& r) { WriteWholeFile(r.dir / "t.bin", "AB2345678Q"); },
       3,
       Box("Wrong file specified!\nt.bin") + Box(kExpectedUsageBox),
       {{"t.bin", "AB2345678Q"}}},
      {"the target grown beyond the run's end",
       {"/Urec", "t.bin", "AB"},
       [](Runner& r) { WriteWholeFile(r.dir / "t.bin", "AB23456789!"); },
       6,
       Box("Unexpected bytes in file!\n11") + Box(kExpectedUsageBox),
       {{"t.bin", "AB23456789!"}}},
      {"the target shortened below its size before the run",
       {"/Urec", "t.bin", "/O4", "XY"},
       [](Runner& r) { WriteWholeFile(r.dir / "t.bin", "0123XY67"); },
       6,
       Box("Unexpected bytes in file!\n8") + Box(kExpectedUsageBox),
       {{"t.bin", "0123XY67"}}},
      {"a change outside the recorded sectors stays",
       {"/Urec", "d.bin", "/O600", "Z"},
       [](Runner& r) {
         std::string d = r.Get("d.bin");
         d[5] = '!';
         WriteWholeFile(r.dir / "d.bin", d);
       },
       0,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    Files before = {
        {"t.bin", "0123456789"}, {"d.bin", Pattern(2000, 5)}, {"big", big}};
    r.Put(before);
    std::vector<std::string> run = c.run;
    run.insert(run.begin(), {"/S", "/E"});
    ASSERT_EQ(r.Start(run), 0);
    ASSERT_TRUE(r.Has("rec"));
    if (c.meanwhile) c.meanwhile(r);
    if (std::string(c.name).find("outside") != std::string::npos) {
      before["d.bin"][5] = '!';
    }
    Files expected = before;
    for (const auto& [name, content] : c.after) expected[name] = content;
    EXPECT_EQ(r.Start({"/E", "/Rrec"}), c.code);
    EXPECT_EQ(r.boxes, c.boxes);
    for (const auto& [name, content] : expected) {
      EXPECT_TRUE(r.Get(name) == content) << name;
    }
    // Again: the same answer, and nothing written.
    const auto stamp = std::filesystem::last_write_time(r.dir / "t.bin");
    EXPECT_EQ(r.Start({"/S", "/E", "/Rrec"}), c.code);
    EXPECT_EQ(std::filesystem::last_write_time(r.dir / "t.bin"), stamp);
    for (const auto& [name, content] : expected) {
      EXPECT_TRUE(r.Get(name) == content) << name;
    }
    EXPECT_TRUE(r.Has("rec"));
  }
}

// A take-back writes only to the file the run patched: the one the system
// knew, or one with the bytes the run left beside its places at the old
// end (a copy of the folder, a file from a backup); another file that took
// a target's name is refused and left alone, while the other targets are
// still taken back and the record stays for when the file is back.  The
// record finds its targets from its own folder, which may move with them.
TEST(Restore, WritesOnlyToTheFileTheRunPatched) {
  namespace fs = std::filesystem;
  const auto replace = [](Runner& r, const std::string& name,
                          const std::string& bytes) {
    WriteWholeFile(r.dir / "other", bytes);
    fs::rename(r.dir / "other", r.dir / name);
  };
  const std::string kGone = "(no such file)";
  struct Case {
    const char* name;
    std::vector<std::string> run;
    std::function<void(Runner&)> meanwhile;
    std::string record;  // as /R names it
    int code;
    std::string boxes;
    Files after;  // where they differ from before the run
  } cases[] = {
      {"an appending run's name taken by another file",
       {"/Urec", "t.bin", "/O10", " world"},
       [&](Runner& r) { replace(r, "t.bin", "NEW FILE by someone"); },
       "rec",
       3,
       Box("Wrong file specified!\nt.bin") + Box(kExpectedUsageBox),
       {{"t.bin", "NEW FILE by someone"}}},
      {"a name taken by a file of the size before the run",
       {"/Urec", "t.bin", "/O4", "XY"},
       [&](Runner& r) { replace(r, "t.bin", "0123XY6780"); },
       "rec",
       3,
       Box("Wrong file specified!\nt.bin") + Box(kExpectedUsageBox),
       {{"t.bin", "0123XY6780"}}},
      {"the run's bytes in a new file, as from a backup",
       {"/Urec", "t.bin", "/O10", " world"},
       [&](Runner& r) { replace(r, "t.bin", "0123456789 world"); },
       "rec",
       0,
       "",
       {}},
      {"a target empty before the run, its name taken",
       {"/Urec", "e.bin", "abc"},
       [&](Runner& r) { replace(r, "e.bin", "abc"); },
       "rec",
       3,
       Box("Wrong file specified!\ne.bin") + Box(kExpectedUsageBox),
       {{"e.bin", "abc"}}},
      {"one target missing among three",
       {"/Urec", "t.bin", "X", "/Fd.bin", "/O1", "Y", "/Fs/u.bin", "/O2", "Z"},
       [](Runner& r) { fs::remove(r.dir / "d.bin"); },
       "rec",
       3,
       Box("Wrong file specified!\nd.bin") + Box(kExpectedUsageBox),
       {{"d.bin", kGone}}},
      {"the folder of the record and its target moved",
       {"/Us/rec", "s/u.bin", "/O2", "Z"},
       [](Runner& r) { fs::rename(r.dir / "s", r.dir / "m"); },
       "m/rec",
       0,
       "",
       {{"s/u.bin", kGone}, {"m/u.bin", "uvwxyz"}}},
      {"the folder copied elsewhere, the first one gone",
       {"/Us/rec", "s/u.bin", "/O2", "Z"},
       [](Runner& r) {
         fs::copy(r.dir / "s", r.dir / "c");
         fs::remove_all(r.dir / "s");
       },
       "c/rec",
       0,
       "",
       {{"s/u.bin", kGone}, {"c/u.bin", "uvwxyz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    fs::create_directory(r.dir / "s");
    const Files before = {{"t.bin", "0123456789"},
                          {"d.bin", "abcdef"},
                          {"e.bin", ""},
                          {"s/u.bin", "uvwxyz"}};
    r.Put(before);
    std::vector<std::string> run = c.run;
    run.insert(run.begin(), {"/S", "/E"});
    ASSERT_EQ(r.Start(run), 0);
    c.meanwhile(r);
    EXPECT_EQ(r.Start({"/E", "/R" + c.record}), c.code);
    EXPECT_EQ(r.boxes, c.boxes);
    Files expected = before;
    for (const auto& [name, content] : c.after) expected[name] = content;
    for (const auto& [name, content] : expected) {
      EXPECT_EQ(r.Has(name) ? r.Get(name) : kGone, content) << name;
    }
    EXPECT_TRUE(r.Has(c.record));
  }
}

// A file number the system gives again to a new file proves nothing: a
// target empty before the run has no old bytes to prove it, only its
// identity, and a file under its name with its number but born after the
// run is refused.  Born when the run's file was, it is the run's file.
TEST(Restore, NumberGivenAgainToANewFileIsNoProof) {
  struct Case {
    const char* name;
    std::int64_t born;
    int code;
    std::string boxes;
    std::string after;
  } cases[] = {
      {"born after the run", 200, 3,
       Box("Wrong file specified!\ne.bin") + Box(kExpectedUsageBox), "abc"},
      {"born with the run's file", 100, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Put({{"e.bin", ""}});
    ASSERT_EQ(r.Start({"/S", "/E", "/Urec", "e.bin", "abc"},
                      [](TestPlatform& os) { os.birth_time = 100; }),
              0);
    EXPECT_EQ(r.Start({"/E", "/Rrec"},
                      [&](TestPlatform& os) { os.birth_time = c.born; }),
              c.code);
    EXPECT_EQ(r.boxes, c.boxes);
    EXPECT_EQ(r.Get("e.bin"), c.after);
  }
}

// The bytes /R checked are read again just before it writes them: a change
// made in between is another program's, kept, and stops the take-back.
// Every target /R proves is synced, and the record's folder, each time,
// whether it wrote or an earlier /R did; a failed sync is a failed write,
// and the next /R syncs again.
TEST(Restore, ChecksAgainAtTheWriteAndSyncsEveryTime) {
  Runner r;
  r.Put({{"t.bin", "0123456789"}, {"d.bin", "abcdef"}});
  ASSERT_EQ(r.Start({"/S", "/E", "/Urec", "t.bin", "/O2", "AB", "/Fd.bin",
                     "/O0", "XY"}),
            0);
  EXPECT_EQ(r.Start({"/E", "/Rrec"},
                    [&](TestPlatform& os) {
                      os.before_open_read_write = [&] {
                        WriteWholeFile(r.dir / "t.bin", "01A!456789");
                      };
                    }),
            6);
  EXPECT_EQ(r.boxes,
            Box("Unexpected bytes in file!\n2") + Box(kExpectedUsageBox));
  EXPECT_EQ(r.Get("t.bin"), "01A!456789");
  EXPECT_EQ(r.Get("d.bin"), "XYcdef");

  WriteWholeFile(r.dir / "t.bin", "01AB456789");
  EXPECT_EQ(
      r.Start({"/E", "/Rrec"}, [](TestPlatform& os) { os.failing_sync = 0; }),
      4);
  EXPECT_EQ(r.boxes,
            Box("Couldn't write to file!\nt.bin") + Box(kExpectedUsageBox));
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
  // Nothing left to write: still both targets and the folder.
  EXPECT_EQ(r.Start({"/E", "/Rrec"}), 0);
  EXPECT_EQ(r.syncs, 3);
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
  EXPECT_EQ(r.Get("d.bin"), "abcdef");
}

// A record cut short or changed in any one byte is refused, and nothing is
// written; so are the switches that cannot go with /R.
TEST(Restore, RefusesDamagedRecordsAndWrongSwitches) {
  Runner r;
  r.Put({{"t.bin", "0123456789"}});
  ASSERT_EQ(r.Start({"/S", "/E", "/Urec", "t.bin", "/O3", "AB"}), 0);
  const std::string record = r.Get("rec");
  ASSERT_EQ(r.Get("t.bin"), "012AB56789");
  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{8}, record.size() / 2, record.size() - 1}) {
    damaged.emplace_back("cut at " + std::to_string(cut),
                         record.substr(0, cut));
  }
  for (std::size_t at = 0; at < record.size(); ++at) {
    std::string d = record;
    d[at] ^= 0x01;
    damaged.emplace_back("byte " + std::to_string(at) + " changed", d);
  }
  damaged.emplace_back("a byte more", record + "x");
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    WriteWholeFile(r.dir / "bad", bytes);
    EXPECT_EQ(r.Start({"/E", "/Rbad"}), 2);
    EXPECT_EQ(r.boxes,
              Box("Wrong source specified!\n/Rbad") + Box(kExpectedUsageBox));
    ASSERT_EQ(r.Get("t.bin"), "012AB56789");
  }
  // A place of over a MiB keeps its old bytes apart from their pieces, and
  // a large source's bytes may be kept whole: copied or cloned there, each
  // is held to a checksum of its own, and so are the zeros that pad them to
  // their place.  Bytes changed across the record, and in its first pad.
  struct Large {
    const char* name;
    bool clones_into_record;
  } larges[] = {{"copied into the record", false},
                {"cloned into the record", true}};
  // The source's rest, past its first MiB, is over a MiB too.
  r.Put({{"src", Pattern(5 << 19, 6)}});
  for (const Large& l : larges) {
    SCOPED_TRACE(l.name);
    r.Put({{"l.bin", Pattern(3 << 20, 5)}});
    std::filesystem::remove(r.dir / "large");
    ASSERT_EQ(r.Start({"/S", "/E", "/Ularge", "l.bin", "/O1000", "@src"},
                      [&](TestPlatform& os) {
                        os.clones_refused = !l.clones_into_record;
                        os.clones_into_record_only = l.clones_into_record;
                      }),
              0);
    const std::string large = r.Get("large");
    const std::string patched = r.Get("l.bin");
    std::vector<std::size_t> places;
    for (std::size_t k = 1; k < 48; ++k)
      places.push_back(large.size() * k / 48);
    const std::size_t pad = large.find(std::string(64, '\0'));
    ASSERT_NE(pad, std::string::npos);
    places.push_back(pad + 32);
    for (std::size_t at : places) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of a large record changed");
      std::string d = large;
      d[at] ^= 0x01;
      WriteWholeFile(r.dir / "bad", d);
      EXPECT_EQ(r.Start({"/E", "/Rbad"}), 2);
      ASSERT_TRUE(r.Get("l.bin") == patched);
    }
    EXPECT_EQ(r.Start({"/E", "/Rlarge"}), 0);
    EXPECT_TRUE(r.Get("l.bin") == Pattern(3 << 20, 5));
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"/Rrec", "t.bin"},          {"/Rrec", "/O1"},
      {"/Rrec", "/Rrec"},          {"/R"},
      {"/Urec", "/Rrec"},          {"/U", "t.bin", "X"},
      {"/Ux", "/Uy", "t.bin", "X"}};
  for (const auto& arguments : wrong) {
    SCOPED_TRACE(arguments[0] + " " + arguments.back());
    std::vector<std::string> run = arguments;
    run.insert(run.begin(), {"/S", "/E"});
    EXPECT_EQ(r.Start(run), 2);
    EXPECT_EQ(r.Get("t.bin"), "012AB56789");
    EXPECT_FALSE(r.Has("x"));
  }
  // Success shows nothing, not even the usage text.
  EXPECT_EQ(r.Start({"/E", "/Rrec"}), 0);
  EXPECT_EQ(r.boxes, "");
  EXPECT_EQ(r.Get("t.bin"), "0123456789");
}

// Files in memory as a storage device keeps them across a power cut: what
// was synced stays, and of every sector written since, any state it passed
// through (or none); a new name stays only once its folder was synced.
// The run is cut right after its system call number `cut_at`.
class PowerCutPlatform : public Platform {
 public:
  struct Cut {};
  struct Node {
    std::string now;
    std::string durable;
    // Since the last sync: each sector's states, in order, and each size.
    std::map<std::int64_t, std::vector<std::string>> sectors;
    std::vector<std::int64_t> sizes;
    // A file keeps its identity across the cut, as an inode does.
    std::uint64_t inode = 0;
  };

  PowerCutPlatform(Files files, std::vector<std::string> arguments)
      : arguments_(std::move(arguments)) {
    for (auto& [name, content] : files) {
      nodes_.push_back(
          Node{content, std::move(content), {}, {}, InodeOf(name)});
      names_[name] = durable_names_[name] = nodes_.size() - 1;
    }
  }

  // The files as they are after the cut, for seed `seed`.
  Files AfterCut(unsigned seed) const {
    std::mt19937 random(seed);
    Files files;
    for (const auto& [name, index] : durable_names_) {
      const Node& node = nodes_[index];
      std::string bytes = node.durable;
      std::int64_t size = std::ssize(bytes);
      if (!node.sizes.empty()) {
        const std::size_t k = random() % (node.sizes.size() + 1);
        if (k > 0) size = node.sizes[k - 1];
      }
      for (const auto& [sector, states] : node.sectors) {
        const std::size_t k = random() % (states.size() + 1);
        if (k == 0) continue;
        const std::size_t at = static_cast<std::size_t>(sector * kSector);
        if (bytes.size() < at + kSector) bytes.resize(at + kSector);
        bytes.replace(at, kSector, states[k - 1]);
      }
      bytes.resize(static_cast<std::size_t>(size));
      files[name] = bytes;
    }
    return files;
  }

  // The file `name` now; nothing where there is none.
  const std::string* Now(const std::string& name) const {
    auto found = names_.find(name);
    return found == names_.end() ? nullptr : &nodes_[found->second].now;
  }

  int calls = 0;
  int cut_at = -1;
  bool clones = false;             // false: CloneRange refuses
  bool kernel_copies = false;      // false: SystemCopy declines
  std::int64_t kernel_copied = 0;  // bytes SystemCopy copied
  int ClonesInto(const std::string& name) const {
    auto found = clones_into_.find(names_.at(name));
    return found == clones_into_.end() ? 0 : found->second;
  }

  std::vector<std::string> Arguments() override { return arguments_; }
  std::string ExecutableName() override { return "velkor"; }
  bool FileExists(const std::string& name) override {
    return names_.count(name) != 0;
  }
  bool LookUp(const std::string& name, FileId& id,
              std::int64_t& size) override {
    auto found = names_.find(name);
    if (found == names_.end()) return false;
    id = FileId{7, 0, nodes_[found->second].inode};
    size = std::ssize(nodes_[found->second].now);
    return true;
  }
  FileHandle OpenRead(const std::string& name) override { return Open(name); }
  FileHandle OpenReadShared(const std::string& name) override {
    return Open(name);
  }
  FileHandle OpenWrite(const std::string& name) override { return Open(name); }
  FileHandle OpenReadWrite(const std::string& name) override {
    return Open(name);
  }
  std::int64_t SeekEnd(FileHandle file) override {
    if (!Call()) return -1;
    return std::ssize(Of(file).now);
  }
  bool SeekTo(FileHandle file, std::int64_t position) override {
    positions_[file] = position;
    return true;
  }
  std::int64_t Read(FileHandle file, void* data, std::size_t size) override {
    const std::int64_t n = ReadAt(file, positions_[file], data, size);
    if (n > 0) positions_[file] += n;
    return n;
  }
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override {
    if (!Call()) return -1;
    const std::string& bytes = Of(file).now;
    if (position >= std::ssize(bytes)) return 0;
    const std::size_t n =
        std::min(size, bytes.size() - static_cast<std::size_t>(position));
    std::memcpy(data, bytes.data() + position, n);
    return static_cast<std::int64_t>(n);
  }
  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override {
    if (size == 0) return true;
    if (!Call()) return false;
    Node& node = Of(file);
    const std::size_t end = static_cast<std::size_t>(position) + size;
    if (node.now.size() < end) node.now.resize(end);
    std::memcpy(node.now.data() + position, data, size);
    Dirty(node, position, static_cast<std::int64_t>(size));
    return AfterCall();
  }
  // As Linux copies between files (splice): the source's bytes pass in
  // pieces that end where a page of the source ends, each a call of its
  // own that lands before the next is read; ranges of one file that
  // overlap are refused.
  std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) override {
    if (!kernel_copies) return kCopyNotHere;
    if (!Call()) return kCopyFailed;
    if (handles_.at(from) == handles_.at(to) &&
        from_position < to_position + size &&
        to_position < from_position + size) {
      return kCopyNotHere;
    }
    const std::int64_t there = std::ssize(Of(from).now) - from_position;
    if (there <= 0) return kCopyClaimsEnd;
    size = std::min(size, there);
    constexpr std::int64_t kPage = 4096;
    for (std::int64_t done = 0; done < size;) {
      const std::int64_t page_end =
          (from_position + done) / kPage * kPage + kPage;
      const std::int64_t n = std::min(size, page_end - from_position) - done;
      const std::string bytes =
          Of(from).now.substr(static_cast<std::size_t>(from_position + done),
                              static_cast<std::size_t>(n));
      Node& node = Of(to);
      const std::size_t end = static_cast<std::size_t>(to_position + done + n);
      if (node.now.size() < end) node.now.resize(end);
      node.now.replace(static_cast<std::size_t>(to_position + done),
                       bytes.size(), bytes);
      Dirty(node, to_position + done, n);
      done += n;
      kernel_copied += n;
      AfterCall();
    }
    return size;
  }
  // As a file system that shares blocks: the range's bytes land as a write
  // of them would, whatever the blocks.
  bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t to_position, std::int64_t size) override {
    if (!clones) return false;
    if (!Call()) return false;
    const std::string bytes =
        Of(from).now.substr(static_cast<std::size_t>(from_position),
                            static_cast<std::size_t>(size));
    if (std::ssize(bytes) != size || handles_.at(from) == handles_.at(to)) {
      return false;
    }
    Node& node = Of(to);
    const std::size_t end = static_cast<std::size_t>(to_position + size);
    if (node.now.size() < end) node.now.resize(end);
    node.now.replace(static_cast<std::size_t>(to_position), bytes.size(),
                     bytes);
    Dirty(node, to_position, size);
    ++clones_into_[handles_.at(to)];
    return AfterCall();
  }
  bool SharesStorageShifted(FileHandle, std::int64_t, std::int64_t, FileHandle,
                            std::int64_t, std::int64_t) override {
    return false;
  }
  bool SameFile(FileHandle a, FileHandle b) override {
    return handles_.at(a) == handles_.at(b);
  }
  bool Identify(FileHandle file, FileId& id) override {
    id = FileId{7, 0, nodes_[handles_.at(file)].inode};
    return true;
  }
  void Close(FileHandle file) override { handles_.erase(file); }
  FileHandle CreateNew(const std::string& name) override {
    if (!Call() || names_.count(name)) return kNoFile;
    nodes_.push_back(Node{});
    nodes_.back().inode = InodeOf(name);
    names_[name] = nodes_.size() - 1;
    FileHandle file = next_++;
    handles_[file] = nodes_.size() - 1;
    return AfterCall() ? file : kNoFile;
  }
  bool SyncFile(FileHandle file) override {
    if (!Call()) return false;
    Node& node = Of(file);
    node.durable = node.now;
    node.sectors.clear();
    node.sizes.clear();
    return AfterCall();
  }
  bool SyncFolderOf(const std::string&) override {
    if (!Call()) return false;
    durable_names_ = names_;
    return AfterCall();
  }
  bool SetSize(FileHandle file, std::int64_t size) override {
    if (!Call()) return false;
    Node& node = Of(file);
    const std::int64_t old = std::ssize(node.now);
    node.now.resize(static_cast<std::size_t>(size));
    if (size > old) Dirty(node, old, size - old);
    node.sizes.push_back(size);
    return AfterCall();
  }
  bool RemoveFile(const std::string& name, const FileId&) override {
    if (!Call()) return false;
    names_.erase(name);
    return AfterCall();
  }
  std::int64_t NextData(FileHandle, std::int64_t from) override { return from; }
  std::int64_t NextHole(FileHandle file, std::int64_t) override {
    return std::ssize(Of(file).now);
  }
  bool PunchHole(FileHandle, std::int64_t, std::int64_t) override {
    return true;  // no holes here
  }
  std::string FullName(const std::string& name) override { return "/" + name; }
  std::string NameToUtf8(const std::string& name) override { return name; }
  std::string NameFromUtf8(const std::string& name) override {
    return name.starts_with('/') ? name.substr(1) : name;
  }
  void ShowMessage(const std::string&, const std::string&) override {}
  void EndProcess(int code) override { exit_code = code; }
  int exit_code = -1;

 private:
  // Counts a system call; false once the power is gone.
  bool Call() { return !dead_; }
  // The power goes right after call number cut_at.
  bool AfterCall() {
    if (++calls == cut_at) {
      dead_ = true;
      throw Cut{};
    }
    return true;
  }
  FileHandle Open(const std::string& name) {
    if (!Call()) return kNoFile;
    auto found = names_.find(name);
    if (found == names_.end()) return kNoFile;
    FileHandle file = next_++;
    handles_[file] = found->second;
    positions_[file] = 0;
    return AfterCall() ? file : kNoFile;
  }
  Node& Of(FileHandle file) { return nodes_[handles_.at(file)]; }
  // The files of this table are never renamed: a name stands for its inode.
  static std::uint64_t InodeOf(const std::string& name) {
    return std::hash<std::string>{}(name);
  }
  void Dirty(Node& node, std::int64_t position, std::int64_t size) {
    for (std::int64_t s = position / kSector;
         s <= (position + size - 1) / kSector; ++s) {
      std::string sector =
          node.now.substr(static_cast<std::size_t>(s * kSector), kSector);
      sector.resize(kSector);
      node.sectors[s].push_back(sector);
    }
    node.sizes.push_back(std::ssize(node.now));
  }

  std::vector<std::string> arguments_;
  std::vector<Node> nodes_;
  std::map<std::string, std::size_t> names_;
  std::map<std::string, std::size_t> durable_names_;
  std::map<FileHandle, std::size_t> handles_;
  std::map<FileHandle, std::int64_t> positions_;
  FileHandle next_ = 10;
  bool dead_ = false;
  std::map<std::size_t, int> clones_into_;
};

// Cut at each system call in turn, with several choices of what the device
// kept: /R then gives every target its bytes before the run; where the cut
// came before the record was whole on the storage, the targets were never
// touched.
TEST(PowerCut, RestoreAfterEveryCut) {
  const std::string sparse = std::string(3000, '\0') + "end";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool clones = false;
    // The system's copy: declined, or made as Linux makes it; and whether
    // the run takes it.
    bool kernel_copies = false;
    bool kernel_copy_taken = false;
  } cases[] = {
      {"one target", {"t.bin", "/O700", "ABCDEF"}},
      {"several targets",
       {"t.bin", "AB", "/Fd.bin", "/O1", "XY", "/Ft.bin", "/O1020",
        "QQQQQQQQ"}},
      {"a target grown past its end", {"t.bin", "/O1500", "@d.bin"}},
      {"a file source past its first MiB", {"d.bin", "/O3", "@big"}},
      {"sources written over one another",
       {"t.bin", "/O510", "ABCDEFGH", "/O508", "@t.bin", "/O0", "$FFFF"}},
      {"a run with checks",
       {"s.bin", "/O3000", "/Cend", "/O0", "XY", "/O3000", "/C$656e64", "Z"}},
      {"a sparse target", {"s.bin", "/O1000", "hole"}},
      // A place of over a MiB: its old bytes apart from their fingerprints,
      // cloned there in whole blocks, or copied where clones are refused;
      // where cloned, so are the source's bytes past its first MiB, with a
      // text over them.
      {"a large place, cloned into the record",
       {"l.bin", "/O0", "@huge", "/O1057000", "XYZ"},
       true},
      {"a large place, copied into the record",
       {"l.bin", "/O1000", "@big", "/O5000", "XYZ"}},
      // A source's rest of over a MiB copied from the top down through
      // memory, in parts, with a text over it.
      {"a large place, a file source's rest copied in parts",
       {"l.bin", "/O1000", "@huge", "/O1058576", "XYZ"}},
      // Where the system would copy a source's rest: its pieces end where
      // the source's pages do, inside the target's sectors at a shift of
      // part of one, which no cut may leave half written; at a shift of
      // whole sectors they end where sectors do, and the system copies.
      {"a file source's rest copied forward at a shift of 396 bytes",
       {"l.bin", "/O9100", "@wide"},
       false,
       true},
      {"a file source's rest copied from the top down at a shift of 424 bytes",
       {"w.bin", "/O1049000", "@huge"},
       false,
       true},
      {"a file source's rest copied forward at a shift of whole sectors",
       {"l.bin", "/O9216", "@wide"},
       false,
       true,
       true},
  };
  const Files all = {{"t.bin", Pattern(1536, 2)},
                     {"d.bin", Pattern(700, 4)},
                     {"big", Pattern((1 << 20) + 1500, 6)},
                     {"huge", Pattern((2 << 20) + 1500, 7)},
                     {"l.bin", Pattern((2 << 20) + 3000, 8)},
                     {"wide", Pattern((1 << 20) + 9000, 9)},
                     {"w.bin", Pattern((2 << 20) + 20000, 10)},
                     {"s.bin", sparse}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the files the run names: every cut copies them all.
    Files before;
    for (const auto& file : all) {
      if (std::any_of(
              c.arguments.begin(), c.arguments.end(),
              [&](const std::string& a) { return a.ends_with(file.first); })) {
        before.insert(file);
      }
    }
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"/S", "/E", "/Urec"});
    // The whole run, to count its calls.
    PowerCutPlatform whole(before, arguments);
    whole.clones = c.clones;
    whole.kernel_copies = c.kernel_copies;
    RunVelkor(whole);
    ASSERT_EQ(whole.exit_code, 0);
    EXPECT_EQ(whole.ClonesInto("rec") > 0, c.clones);
    EXPECT_EQ(whole.kernel_copied > 0, c.kernel_copy_taken);
    const int total = whole.calls;
    ASSERT_TRUE(whole.Now("rec"));
    for (int cut = 1; cut <= total; ++cut) {
      SCOPED_TRACE("cut after call " + std::to_string(cut));
      PowerCutPlatform run(before, arguments);
      run.clones = c.clones;
      run.kernel_copies = c.kernel_copies;
      run.cut_at = cut;
      EXPECT_THROW(RunVelkor(run), PowerCutPlatform::Cut);
      for (unsigned seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Files after_cut = run.AfterCut(seed * 7919 + cut);
        const bool untouched =
            std::all_of(before.begin(), before.end(), [&](const auto& file) {
              return after_cut.at(file.first) == file.second;
            });
        PowerCutPlatform restore(std::move(after_cut), {"/S", "/E", "/Rrec"});
        restore.clones = c.clones;
        restore.kernel_copies = c.kernel_copies;
        RunVelkor(restore);
        for (const auto& [name, content] : before) {
          const std::string* restored = restore.Now(name);
          ASSERT_TRUE(restored && *restored == content)
              << name << ", /R exit code " << restore.exit_code;
        }
        // Without a whole record, /R refuses it, having found nothing to
        // put back.
        EXPECT_TRUE(restore.exit_code == 0 || restore.exit_code == 2)
            << restore.exit_code;
        if (restore.exit_code == 2) {
          EXPECT_TRUE(untouched);
        }
      }
    }
  }
}

// /R cut by a power cut at each of its own system calls, with several
// choices of what the device kept, then /R again: every target as before
// the run.  A take-back writes each sector whole, so whatever part of it
// reached the storage is a state the next one takes back.
TEST(PowerCut, RestoreCutPartWayIsTakenBackAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"several targets, one grown",
       {"t.bin", "AB", "/Fd.bin", "/O1", "XY", "/Ft.bin", "/O1020", "QQQQQQQQ",
        "/Fd.bin", "/O690", "@t.bin"}},
      {"sources written over one another",
       {"t.bin", "/O510", "ABCDEFGH", "/O508", "@t.bin", "/O0", "$FFFF"}},
      {"a large place, copied into the record",
       {"l.bin", "/O1000", "@big", "/O5000", "XYZ"}},
  };
  const Files all = {{"t.bin", Pattern(1536, 2)},
                     {"d.bin", Pattern(700, 4)},
                     {"big", Pattern((1 << 20) + 1500, 6)},
                     {"l.bin", Pattern((2 << 20) + 3000, 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files before;
    for (const auto& file : all) {
      if (std::any_of(
              c.arguments.begin(), c.arguments.end(),
              [&](const std::string& a) { return a.ends_with(file.first); })) {
        before.insert(file);
      }
    }
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"/S", "/E", "/Urec"});
    PowerCutPlatform run(before, arguments);
    RunVelkor(run);
    ASSERT_EQ(run.exit_code, 0);
    Files patched;
    for (const auto& file : before) patched[file.first] = *run.Now(file.first);
    patched["rec"] = *run.Now("rec");
    const std::vector<std::string> restore = {"/S", "/E", "/Rrec"};
    PowerCutPlatform whole(patched, restore);
    RunVelkor(whole);
    ASSERT_EQ(whole.exit_code, 0);
    for (int cut = 1; cut <= whole.calls; ++cut) {
      SCOPED_TRACE("/R cut after call " + std::to_string(cut));
      PowerCutPlatform first(patched, restore);
      first.cut_at = cut;
      EXPECT_THROW(RunVelkor(first), PowerCutPlatform::Cut);
      for (unsigned seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PowerCutPlatform again(first.AfterCut(seed * 7919 + cut), restore);
        RunVelkor(again);
        EXPECT_EQ(again.exit_code, 0);
        for (const auto& [name, content] : before) {
          const std::string* restored = again.Now(name);
          ASSERT_TRUE(restored && *restored == content) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor
