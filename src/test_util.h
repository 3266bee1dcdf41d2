// Helpers shared by the tests: scratch folders, whole files and a platform
// that records what a run shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "state.h"

namespace velkor {

/// The texts a user reads, written out here rather than taken from the
/// program, so that a changed word in the program fails the tests.  The usage
/// text has no line feed after its last line.
inline const std::string kExpectedUsage =
    "Syntax:\n"
    "  Velkor { /F<Filename> [/S] [/O<Offset>] <Source> }\n"
    "  Velkor [/S] <Filename> [/O<Offset>] <Source>\n"
    "\n"
    "  - <Filename>:  File in which to performe the replacement\n"
    "  - <Offset>:  <DecNr> | $<HexNr> | 0<OctNr>\n"
    "  - <Source>:  <String> | $<HexString> | @<Filename>";
inline const std::string kExpectedWrongSource = "Wrong source specified!";
inline const std::string kExpectedWrongFile = "Wrong file specified!";
inline const std::string kExpectedWriteFailed = "Couldn't write to file!";
inline const std::string kExpectedOffsetBeyondEnd =
    "Offset bigger then file size!";
inline const std::string kExpectedUnexpectedBytes = "Unexpected bytes in file!";
/// The text of the usage box at the end of a run: the usage text and, after
/// a line feed, its empty detail line.
inline const std::string kExpectedUsageBox = kExpectedUsage + "\n";

/// Boxes as a run logs them, in order: each "title: text" and a line feed,
/// as the test platform's BoxLog, the Linux program's standard error and the
/// Windows tests' log of the boxes they closed show them.
std::string ExpectedBoxes(const std::string& title,
                          const std::vector<std::string>& texts);

/// The expected text above for failure `code`; empty for kNone.
const std::string& ExpectedMessage(Failure code);

/// A fresh folder under the system's temporary folder, removed with all it
/// holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  /// The folder itself.
  const std::filesystem::path& Path() const { return path_; }
  /// `name` inside the folder.
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

/// Makes `dir` the working folder until the object goes.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir);
  ~CurrentDir();

 private:
  std::filesystem::path previous_;
};

/// Creates or replaces `path` with exactly `content`.
void WriteWholeFile(const std::filesystem::path& path,
                    const std::string& content);

/// Writes a stand-in box helper into `folder`, where a velkor copied there
/// looks first: `velkor-dialog`, a shell script of `body` that only its owner
/// may run.  velkor takes its box as shown only when the script sends the
/// byte "!" back on its standard input and then exits 0; kStandInShowsBox
/// sends it.
void WriteStandInDialog(const std::filesystem::path& folder,
                        const std::string& body);

/// Shell lines that play a box shown: the text read to its end, then the
/// byte "!" sent back on standard input, the socket from velkor.
inline const std::string kStandInShowsBox = "cat >/dev/null\nprintf '!' >&0\n";

/// The content of `path`; "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

/// Every name in `dir` and below, relative to it, sorted; folders end in "/".
std::vector<std::string> ListTree(const std::filesystem::path& dir);

/// `size` bytes that differ from one offset to the next, so that a byte out of
/// place shows; `seed` picks one of many such runs.
std::string Pattern(std::size_t size, unsigned seed = 1);

/// After a copy of `source` to offset `at` that failed part way: empty when
/// every byte of `after` from `at` on is the source's byte for that place,
/// the byte `before` held there, or, past the end of `before`, a zero where
/// the copy had not reached; else names the first byte that is none of them.
std::string StrayBytes(const std::string& after, const std::string& before,
                       std::size_t at, const std::string& source);

/// Allocations through new (std::nothrow) T[] still to fail, as they do when
/// memory runs out: the test programs define that operator new[] themselves.
extern int failing_allocations;

/// True when failing_allocations takes effect: false where another allocator
/// has replaced the program's own (valgrind's).
bool AllocationsCanFail();

/// DecodeSource then PatchFile on the run state, as the driver does for each
/// source, without reporting.  Returns the failure, kNone on success.
Failure Process(const std::string& target, const std::string& source,
                std::uint64_t& offset);

/// A platform that passes file services to the system's own, records every
/// message box and the end of the process instead of showing or doing them,
/// and fails on demand.
class TestPlatform : public Platform {
 public:
  explicit TestPlatform(std::vector<std::string> arguments = {});

  std::vector<std::string> Arguments() override { return arguments; }
  std::string ExecutableName() override { return "velkor"; }
  bool FileExists(const std::string& name) override;
  bool LookUp(const std::string& name, FileId& id, std::int64_t& size) override;
  FileHandle OpenRead(const std::string& name) override;
  FileHandle OpenReadShared(const std::string& name) override;
  FileHandle OpenWrite(const std::string& name) override;
  FileHandle OpenReadWrite(const std::string& name) override;
  std::int64_t SeekEnd(FileHandle file) override;
  std::int64_t SizeAndKind(FileHandle file, bool& block_device) override;
  bool DropCached(FileHandle file) override;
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
  void Close(FileHandle file) override;
  FileHandle CreateNew(const std::string& name) override;
  bool SyncFile(FileHandle file) override;
  bool SyncFolderOf(const std::string& name) override;
  bool SetSize(FileHandle file, std::int64_t size) override;
  bool RemoveFile(const std::string& name, const FileId& id) override;
  std::int64_t NextData(FileHandle file, std::int64_t from) override;
  std::int64_t NextHole(FileHandle file, std::int64_t from) override;
  bool PunchHole(FileHandle file, std::int64_t position,
                 std::int64_t size) override;
  std::string FullName(const std::string& name) override;
  std::string NameToUtf8(const std::string& name) override;
  std::string NameFromUtf8(const std::string& name) override;
  void ShowMessage(const std::string& title, const std::string& text) override;
  void EndProcess(int code) override;
  bool FileState(FileHandle file, std::int64_t& size,
                 std::int64_t& changed) override {
    return system_->FileState(file, size, changed);
  }
  /// birth_time where set (0 or more), else the system's.
  std::int64_t BirthTime(FileHandle file) override {
    return birth_time >= 0 ? birth_time : system_->BirthTime(file);
  }
  std::int64_t birth_time = -1;
  /// open_file_limit, and whether it stands raised.
  std::int64_t RaiseOpenFileLimit() override {
    limit_raised = true;
    return open_file_limit;
  }
  void RestoreOpenFileLimit() override { limit_raised = false; }

  /// Each box as "title: text", as the system platform writes it without a
  /// display, in the order shown.
  std::string BoxLog() const;

  std::vector<std::string> arguments;
  std::vector<std::string> boxes;  // "title: text" each
  int exit_code = -1;              // -1 until EndProcess
  int open_files = 0;              // opened and not yet closed
  /// What the copy of a large source asked the system for, and got: the
  /// path it took.
  struct Calls {
    int clones_shared = 0;
    int clones_refused = 0;
    std::int64_t system_copied = 0;  // bytes SystemCopy copied
    int system_refused = 0;          // answers kCopyNotHere
    int system_claimed_end = 0;      // answers kCopyClaimsEnd
    int system_failed = 0;           // answers kCopyFailed
    std::int64_t read_at = 0;        // bytes read through ReadAt
    int storage_asked = 0;           // SharesStorageShifted
    int dropped = 0;                 // DropCached
  } calls;
  /// Message boxes shown while a file of the run was open: a box may wait
  /// for the user for any time, and no file may stay open meanwhile.
  int boxes_with_open_files = 0;

  // Faults.  Negative means none.
  std::int64_t read_chunk = -1;       // most bytes one read returns
  std::int64_t fail_read_after = -1;  // bytes read before reads fail
  /// Bytes written before writes fail; writes into a file the run made (a
  /// record) are neither counted nor failed.
  std::int64_t fail_write_after = -1;
  /// After the write that fail_write_after fails, writes go through again,
  /// as over bytes a full disk already holds.
  bool write_fault_once = false;
  bool fail_open_write = false;
  /// Shares files as Windows does: while OpenRead has a file open, it cannot
  /// be opened for writing, and the other way round.
  bool share_like_windows = false;
  bool fail_seek_end = false;
  /// Every file is told to be a block device, whatever it is.
  bool as_block_devices = false;
  /// The system's copy answers kCopyClaimsEnd to this many more requests
  /// without copying, as some file systems do before a source's end.
  int claims_end_early = 0;
  /// The system's copy answers kCopyNotHere, as between file systems.
  bool system_copy_refused = false;
  /// Clones are refused, as on file systems without shared blocks.
  bool clones_refused = false;
  /// Clones into a file the run made (a record) give its bytes as a file
  /// system that shares blocks would, whatever the system's own does; every
  /// other clone is refused, as where the target lies on another one.
  bool clones_into_record_only = false;
  /// Runs once, before the copy's request (ReadAt or SystemCopy) counted from
  /// 0 that `change_at_request` names.
  std::function<void()> change_during_copy;
  int change_at_request = -1;
  /// Runs before the next OpenWrite opens its file.
  std::function<void()> before_open_write;
  /// Runs before the next OpenReadWrite opens its file: a take-back opens
  /// its targets so once it has checked them.
  std::function<void()> before_open_read_write;
  /// What SharesStorageShifted answers, in turn, in place of the system's:
  /// storage pointed elsewhere between two questions, as a loop device held
  /// open may be.
  std::vector<bool> storage_answers;
  /// How many files a run that holds its targets may have open (-1: no
  /// limit); raised while such a run holds them.
  std::int64_t open_file_limit = -1;
  bool limit_raised = false;
  /// Runs after every write that succeeded, but those into a file the run
  /// made (a record).
  std::function<void()> after_write;
  /// Runs before every SeekEnd: a source takes its target's size just
  /// before it writes.
  std::function<void()> before_seek_end;
  /// The one sync (of a file or a folder, counted from 0) that fails, as
  /// after an I/O error the system reports late; negative: none.  `syncs`
  /// counts them.
  int failing_sync = -1;
  int syncs = 0;
  /// Runs once, after the next sync (of a file or a folder) is made.
  std::function<void()> after_sync;
  /// Bytes written (WriteAt, and the system's copy and clone) so far.
  std::int64_t bytes_written = 0;
  /// Runs while the next message box is shown, before it is closed.
  std::function<void()> while_box_shown;

 private:
  std::unique_ptr<Platform> system_;
  // Whether `name` is the file of one of `handles`.
  bool AnyIs(const std::vector<FileHandle>& handles, const std::string& name);
  std::vector<FileHandle> unshared_reads_;
  std::vector<FileHandle> writes_;
  std::vector<FileHandle> created_;
  // Counts the copy's requests; runs change_during_copy at its one.
  void CountRequest();
  void AfterSync();
  int requests_ = 0;
  // Cuts `size` to what fail_read_after and read_chunk allow; false when a
  // read must fail.
  bool ReadBudget(std::size_t& size) const;
  std::int64_t read_so_far_ = 0;
  std::int64_t written_so_far_ = 0;
};

/// A platform whose files are strings in memory, for the engine's copy on
/// its own: a name may be a view of another file's bytes from a shift on
/// (byte i of the view is byte i + shift of the file), as a bind mount or
/// overlayfs is at shift 0 and a loop device with an offset or a partition
/// is further on.  Nothing but the name tells a view from its file.  The
/// system's copy copies forward in pages of 4 KiB, refusing one file's
/// overlapping ranges as Linux does; a clone copies whole ranges between
/// two files that are not views, or refuses.  No message box is shown.
class MemoryPlatform : public Platform {
 public:
  /// Makes file `name` hold `content`.
  void AddFile(const std::string& name, const std::string& content);
  /// Makes `name` a view of file `of` from byte `shift` on.
  void AddView(const std::string& name, const std::string& of,
               std::int64_t shift);
  /// The bytes of file `name`.
  const std::string& Content(const std::string& name) const;
  /// Cuts file `name` to `size` bytes, or grows it with zeros.
  void Resize(const std::string& name, std::int64_t size);

  std::vector<std::string> Arguments() override { return {}; }
  std::string ExecutableName() override { return "velkor"; }
  bool FileExists(const std::string& name) override;
  bool LookUp(const std::string& name, FileId& id, std::int64_t& size) override;
  FileHandle OpenRead(const std::string& name) override { return Open(name); }
  FileHandle OpenReadShared(const std::string& name) override {
    return Open(name);
  }
  FileHandle OpenWrite(const std::string& name) override { return Open(name); }
  FileHandle OpenReadWrite(const std::string& name) override {
    return Open(name);
  }
  std::int64_t SeekEnd(FileHandle file) override;
  bool SeekTo(FileHandle file, std::int64_t position) override;
  std::int64_t Read(FileHandle file, void* data, std::size_t size) override;
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override;
  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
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
  void Close(FileHandle file) override;
  FileHandle CreateNew(const std::string& name) override;
  bool SyncFile(FileHandle) override { return true; }
  bool SyncFolderOf(const std::string&) override { return true; }
  bool SetSize(FileHandle file, std::int64_t size) override;
  bool RemoveFile(const std::string& name, const FileId& id) override;
  std::int64_t NextData(FileHandle, std::int64_t from) override { return from; }
  std::int64_t NextHole(FileHandle file, std::int64_t) override {
    return SeekEnd(file);
  }
  bool PunchHole(FileHandle, std::int64_t, std::int64_t) override {
    return false;
  }
  std::string FullName(const std::string& name) override {
    return name.starts_with('/') ? name : "/" + name;
  }
  std::string NameToUtf8(const std::string& name) override { return name; }
  std::string NameFromUtf8(const std::string& name) override { return name; }
  void ShowMessage(const std::string&, const std::string&) override {}
  void EndProcess(int) override {}

  bool system_copies = true;  // false: SystemCopy answers kCopyNotHere
  bool clones = false;        // false: CloneRange refuses
  /// SharesStorageShifted answers true for ranges of a view and its file
  /// (or of two views of one file) that overlap in the file at different
  /// shifts; false: such views go untold, as a network block device does.
  bool tells_shifted = true;
  /// Runs once, before the copy's request (ReadAt or SystemCopy) counted
  /// from 0 that `change_at_request` names.
  std::function<void()> change_during_copy;
  int change_at_request = -1;
  int open_files = 0;
  int clones_shared = 0;
  std::int64_t system_copied = 0;  // bytes
  std::int64_t read_at = 0;        // bytes

 private:
  struct View {
    std::string file;
    std::int64_t shift;
  };
  struct Handle {
    std::string name;
    std::int64_t position;
  };
  FileHandle Open(const std::string& name);
  const View& ViewOf(FileHandle file) const;
  void CountRequest();
  std::map<std::string, std::string> files_;
  std::map<std::string, View> views_;  // every name, files as views at 0
  std::map<FileHandle, Handle> handles_;
  FileHandle next_handle_ = 100;
  int requests_ = 0;
};

}  // namespace velkor
