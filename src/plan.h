// The plan of a run that holds a check: the argument pass run first over a
// platform that writes nothing, and the argument pass after it held to what
// that pass recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "state.h"

namespace velkor {

/// A platform that passes every service to `system`: the base of the plan's
/// platforms, which change only what they must.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& system) : system_(system) {}

  std::vector<std::string> Arguments() override { return system_.Arguments(); }
  std::string ExecutableName() override { return system_.ExecutableName(); }
  bool FileExists(const std::string& name) override {
    return system_.FileExists(name);
  }
  bool LookUp(const std::string& name, FileId& id,
              std::int64_t& size) override {
    return system_.LookUp(name, id, size);
  }
  FileHandle OpenRead(const std::string& name) override {
    return system_.OpenRead(name);
  }
  FileHandle OpenReadShared(const std::string& name) override {
    return system_.OpenReadShared(name);
  }
  FileHandle OpenWrite(const std::string& name) override {
    return system_.OpenWrite(name);
  }
  FileHandle OpenReadWrite(const std::string& name) override {
    return system_.OpenReadWrite(name);
  }
  std::int64_t SeekEnd(FileHandle file) override {
    return system_.SeekEnd(file);
  }
  // A held target is synced after every step by the run; only what is
  // read beside the held targets is told apart.
  std::int64_t SizeAndKind(FileHandle file, bool& block_device) override;
  bool DropCached(FileHandle file) override { return system_.DropCached(file); }
  bool SeekTo(FileHandle file, std::int64_t position) override {
    return system_.SeekTo(file, position);
  }
  std::int64_t Read(FileHandle file, void* data, std::size_t size) override {
    return system_.Read(file, data, size);
  }
  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override {
    return system_.WriteAt(file, position, data, size);
  }
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override {
    return system_.ReadAt(file, position, data, size);
  }
  std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) override {
    return system_.SystemCopy(from, from_position, to, to_position, size);
  }
  bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t to_position, std::int64_t size) override {
    return system_.CloneRange(from, from_position, to, to_position, size);
  }
  bool SharesStorageShifted(FileHandle source, std::int64_t from,
                            std::int64_t from_size, FileHandle target,
                            std::int64_t to, std::int64_t to_size) override {
    return system_.SharesStorageShifted(source, from, from_size, target, to,
                                        to_size);
  }
  bool SameFile(FileHandle a, FileHandle b) override {
    return system_.SameFile(a, b);
  }
  bool Identify(FileHandle file, FileId& id) override {
    return system_.Identify(file, id);
  }
  void Close(FileHandle file) override { system_.Close(file); }
  FileHandle CreateNew(const std::string& name) override {
    return system_.CreateNew(name);
  }
  bool SyncFile(FileHandle file) override { return system_.SyncFile(file); }
  bool SyncFolderOf(const std::string& name) override {
    return system_.SyncFolderOf(name);
  }
  bool SetSize(FileHandle file, std::int64_t size) override {
    return system_.SetSize(file, size);
  }
  bool RemoveFile(const std::string& name, const FileId& id) override {
    return system_.RemoveFile(name, id);
  }
  std::int64_t NextData(FileHandle file, std::int64_t from) override {
    return system_.NextData(file, from);
  }
  std::int64_t NextHole(FileHandle file, std::int64_t from) override {
    return system_.NextHole(file, from);
  }
  bool PunchHole(FileHandle file, std::int64_t position,
                 std::int64_t size) override {
    return system_.PunchHole(file, position, size);
  }
  std::string FullName(const std::string& name) override {
    return system_.FullName(name);
  }
  std::string NameToUtf8(const std::string& name) override {
    return system_.NameToUtf8(name);
  }
  std::string NameFromUtf8(const std::string& name) override {
    return system_.NameFromUtf8(name);
  }
  void ShowMessage(const std::string& title, const std::string& text) override {
    system_.ShowMessage(title, text);
  }
  void EndProcess(int code) override { system_.EndProcess(code); }
  bool FileState(FileHandle file, std::int64_t& size,
                 std::int64_t& changed) override {
    return system_.FileState(file, size, changed);
  }
  std::int64_t BirthTime(FileHandle file) override {
    return system_.BirthTime(file);
  }
  std::int64_t RaiseOpenFileLimit() override {
    return system_.RaiseOpenFileLimit();
  }
  void RestoreOpenFileLimit() override { system_.RestoreOpenFileLimit(); }

 protected:
  Platform& system_;
};

/// The platform of the plan pass, over the system's own: it opens, sizes
/// and reads the real files as the argument pass does (it opens and holds
/// each target, HoldTarget, and asks whether storage is shared), but records
/// each write, copy and clone in Run.Plan.Writes instead of making it, and
/// answers later sizes and reads as if the writes of earlier steps had been
/// made.  Files are told apart by the system's identity, never by name.
/// Each open target is recorded as its step's in Run.Plan.Steps.
class PlanPlatform : public ForwardingPlatform {
 public:
  explicit PlanPlatform(Platform& system) : ForwardingPlatform(system) {}

  bool LookUp(const std::string& name, FileId& id, std::int64_t& size) override;
  FileHandle OpenRead(const std::string& name) override;
  FileHandle OpenReadShared(const std::string& name) override;
  FileHandle OpenWrite(const std::string& name) override;
  FileHandle OpenReadWrite(const std::string& name) override;
  std::int64_t SeekEnd(FileHandle file) override;
  bool SeekTo(FileHandle file, std::int64_t position) override;
  std::int64_t Read(FileHandle file, void* data, std::size_t size) override;
  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override;
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override;
  std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) override;
  bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t to_position, std::int64_t size) override;
  bool SharesStorageShifted(FileHandle source, std::int64_t from,
                            std::int64_t from_size, FileHandle target,
                            std::int64_t to, std::int64_t to_size) override;
  bool SameFile(FileHandle a, FileHandle b) override;
  bool Identify(FileHandle file, FileId& id) override;
  /// Held files stay open.
  void Close(FileHandle file) override;
  FileHandle CreateNew(const std::string& name) override;
  bool SyncFile(FileHandle file) override;
  bool SyncFolderOf(const std::string& name) override;
  bool SetSize(FileHandle file, std::int64_t size) override;
  bool RemoveFile(const std::string& name, const FileId& id) override;
  bool PunchHole(FileHandle file, std::int64_t position,
                 std::int64_t size) override;

  /// Reads `size` bytes of what the planned write `write` puts at its
  /// position plus `offset`, as the argument pass will write them (a file
  /// source as its step finds it).  Returns false when they cannot be read
  /// (a source gone or replaced since).
  bool ReadPlanned(const PlannedWrite& write, std::int64_t offset, char* data,
                   std::int64_t size);

 private:
  struct Opened {
    FileId id;
    std::string name;
    std::int64_t position = 0;
    // Its size and change time when opened, where the system tells them.
    bool stated = false;
    std::int64_t size = 0;
    std::int64_t changed = 0;
  };
  // Bytes a read of this step put in memory: a write of them is recorded as
  // a copy from the file, not as the bytes themselves, so that the plan of
  // a large file source holds no copy of it.
  struct ReadRecord {
    const char* data;
    std::int64_t size;
    Opened source;  // as it was when read
    std::int64_t position;
    int step;
  };
  FileHandle Track(const std::string& name, FileHandle file);
  // The size of `id` with every write of a step before `step` made, given
  // its real size.
  std::int64_t PlannedEnd(const FileId& id, int step, std::int64_t real_end);
  // Reads as ReadAt does, the file `id` (open as `file`) as it is with
  // every write of a step before `step` made.
  std::int64_t ViewRead(const FileId& id, FileHandle file, int step,
                        std::int64_t position, char* data, std::int64_t size);
  void NoteRead(FileHandle file, std::int64_t position, const void* data,
                std::int64_t size);
  void Record(PlannedWrite write);
  // Makes `write` one of the bytes of `source` at `from_position`.
  static void FromFile(const Opened& source, std::int64_t from_position,
                       PlannedWrite& write);
  // A write the system's copy or a clone makes from `source`.
  static PlannedWrite CopyOf(const Opened& source, std::int64_t from_position,
                             const FileId& to, std::int64_t to_position,
                             std::int64_t size);

  std::map<FileHandle, Opened> open_;
  // The size of each held target before the run, as first asked.
  std::map<FileHandle, std::int64_t> held_ends_;
  std::vector<ReadRecord> reads_;
  // Per file: the end its writes make by each step that wrote it, and the
  // indices of its writes in Run.Plan.Writes.
  std::map<FileId, std::vector<std::pair<int, std::int64_t>>> ends_;
  std::map<FileId, std::vector<std::size_t>> writes_of_;
  // Identities made up for files the system cannot identify: each its own.
  std::uint64_t unknown_ = 0;
};

/// The held file whose identity is `id`, or null.
HeldFile* FindHeld(const FileId& id);

/// The held file open as `file`, or null.
const HeldFile* HeldAs(FileHandle file);

/// Opens the target `name` through `system` and holds it until the run ends
/// (Run.Held): for reading and writing where the system allows it, else for
/// writing only, since a target may take writes and refuse reads.  A file
/// the run already holds, under any name, gives the handle it is held by,
/// and the new one is closed: one file, one handle.  Returns kNoFile when
/// the file cannot be opened for writing.
FileHandle HoldTarget(Platform& system, const std::string& name);

/// Opens `name` for reading as Platform::OpenRead does.  Where that fails
/// and the name leads to a file the run holds (Windows opens no file for
/// reading with writers denied while the run holds it for writing), the file
/// is opened shared with writers instead: a source that is a target of the
/// run reads its bytes as the run leaves them.
FileHandle OpenReadBesideHeld(Platform& system, const std::string& name);

/// True while the name `held` was opened by still leads to that file: false
/// once another program moved, removed or replaced it.  A file the system
/// could not identify is taken as still there.
bool StillNamed(Platform& system, const HeldFile& held);

/// Syncs every held block device through `system`: a device the run holds
/// open keeps what was written through it in its own cache, unseen by a
/// read of the storage under it (its backing file) until it goes down.
/// Returns the first that failed, or null.
const HeldFile* SyncHeldDevices(Platform& system);

/// Closes every held file through `system`; Run.Held is empty after.
void ReleaseHeld(Platform& system);

/// The checks of one file by their offsets, so that those a range overlaps
/// are found without going through every check of the run.
struct ChecksOfFile {
  /// The longest check's length.
  std::int64_t Longest = 0;
  /// (offset, index in Run.Plan.Checks), by offset.
  std::vector<std::pair<std::int64_t, std::size_t>> ByOffset;
};
using CheckIndex = std::map<FileId, ChecksOfFile>;

/// Run.Plan.Checks indexed by file.
CheckIndex IndexChecks();

/// The indices in Run.Plan.Checks of the checks of `id` in `index` whose
/// ranges overlap the `size` bytes at `position`, by offset.
std::vector<std::size_t> ChecksOver(const CheckIndex& index, const FileId& id,
                                    std::int64_t position, std::int64_t size);

/// After a plan whose checks all held: reads into each check's Held the
/// bytes of its range that the plan's writes touch: from its Bytes, or from
/// the file as it is before the run, through `system`.  Returns the offset of
/// the first such byte that cannot be read there (the file is gone, or another
/// one has its name), nothing when every one was read.
std::optional<std::uint64_t> HoldCheckedBytes(Platform& system);

/// The platform of the argument pass of a run that holds a check, over the
/// system's own: it lets through only writes that the plan recorded for the
/// step the run is at, into the file the plan opened for it, and none once
/// Run.Departed is set (which it sets at the first write that leaves the
/// plan).  Just before the first write of a step over the range of a check
/// of an earlier step, it reads again the bytes of that range that the run
/// writes (Held), through the handle the run holds the target by, and
/// compares them with what they held before
/// the run and the run's writes over them since; where they differ it sets
/// Run.Unexpected to the first differing offset and Run.Departed, and
/// refuses the write.
class GuardPlatform : public ForwardingPlatform {
 public:
  explicit GuardPlatform(Platform& system);

  FileHandle OpenRead(const std::string& name) override;
  /// Fails (-1) and departs where the file is a source of this step whose
  /// size or change time is not what the plan found.
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override;
  /// The handle the plan holds the step's target by: no name is opened
  /// again.  kNoFile where the plan opened no target for this step.
  FileHandle OpenWrite(const std::string& name) override;
  FileHandle OpenReadWrite(const std::string& name) override;
  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override;
  std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) override;
  bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t to_position, std::int64_t size) override;
  /// Asks the system again, since a loop device may be pointed elsewhere
  /// while held open: an answer other than the plan's for the same files
  /// and ranges departs from the plan, and the copy is refused (true).
  bool SharesStorageShifted(FileHandle source, std::int64_t from,
                            std::int64_t from_size, FileHandle target,
                            std::int64_t to, std::int64_t to_size) override;
  /// Held files stay open.
  void Close(FileHandle file) override;

 private:
  // Whether the write of `size` bytes at `position` into `file` may be
  // made: within the plan, and over check ranges still as expected.
  bool Admit(FileHandle file, std::int64_t position, std::int64_t size);
  // Under /U: whether the `size` bytes about to land at `position` of
  // `file`, which `read(offset, n, out)` gives, have the fingerprints the
  // plan took of them (blocks past the target's old end have none, and are
  // not read).  A fingerprinted block that one write covers only in part is
  // held until the write that completes it, and compared then.
  bool Fingerprinted(
      FileHandle file, std::int64_t position, std::int64_t size,
      const std::function<bool(std::int64_t, std::int64_t, char*)>& read);
  // Takes `size` bytes about to land at `position` of `id` into the
  // expected bytes of the checks they overlap.
  void Expect(const FileId& id, std::int64_t position, const char* data,
              std::int64_t size);
  // Reads the bytes of `from` at `from_position` that a copy of `size`
  // bytes to `position` of `to` will put over checked bytes.
  void ExpectCopy(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t position, std::int64_t size);

  // Whether the file source `from` of a copy or clone into `to` at
  // `position` is as the plan found it, or as the run's own last write to
  // it left it.
  bool SourceAsPlanned(FileHandle from, FileHandle to, std::int64_t position);
  // Whether `from`, the file `source`, has the size and change time the
  // plan found where it is a file source of this step, or the run's own
  // last write to it left.
  bool SourceUnchanged(FileHandle from, const FileId& source);
  // After a write into `file`: its state, where a later step copies from it.
  void NoteWritten(FileHandle file);

  std::map<FileHandle, FileId> targets_;
  CheckIndex index_;
  // The files some planned copy reads, and the size and change time the
  // run's last write into each left.
  std::vector<FileId> copied_from_;
  std::map<FileId, std::pair<std::int64_t, std::int64_t>> written_;
  // Per check of the plan: the bytes of its range that the run writes, as
  // they should be now, and the step at which they were last read again.
  std::vector<std::vector<HeldBytes>> expected_;
  std::vector<int> rechecked_at_;
  // Blocks of planned writes written in part so far: their bytes, and which
  // of them were written ('\1').
  struct Partial {
    std::string bytes;
    std::string written;
  };
  std::map<std::pair<const PlannedWrite*, std::int64_t>, Partial> partial_;
};

}  // namespace velkor
