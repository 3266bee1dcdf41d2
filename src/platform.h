// The operating system as a run sees it: arguments, files, the message box
// and the end of the process.  Nothing above this header knows which system
// it runs on; platform-posix.cc and platform-win32.cc implement it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkor {

/// An open file of the platform: a POSIX descriptor or a Win32 handle.
using FileHandle = std::intptr_t;

/// The handle of a file that could not be opened.
inline constexpr FileHandle kNoFile = -1;

/// What the system says a file is, whatever names or links it was opened
/// by: the device and inode on POSIX; the volume serial number and file id
/// on Windows.  Two handles with equal identities are open on one file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

/// FileId.volume of a device on POSIX, which is known by the device number
/// it stands for (FileId.low), whatever node names it: a node and a copy
/// made with mknod are one file.  FileId.high is kBlockDevice or
/// kCharacterDevice.
inline constexpr std::uint64_t kDeviceVolume = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kBlockDevice = 'b';
inline constexpr std::uint64_t kCharacterDevice = 'c';

/// The unit a storage device writes whole, and the record fingerprints.
inline constexpr std::int64_t kSector = 512;

/// Platform::SystemCopy's answers besides a number of bytes copied.
inline constexpr std::int64_t kCopyClaimsEnd = 0;
inline constexpr std::int64_t kCopyFailed = -1;
inline constexpr std::int64_t kCopyNotHere = -2;

/// The services one run uses.  The system's own comes from
/// NewSystemPlatform(); tests put their own in its place to record message
/// boxes, keep the process alive at the end of a run or inject faults.
class Platform {
 public:
  virtual ~Platform() = default;

  /// The arguments after the program itself, in order, with empty ones
  /// dropped.
  virtual std::vector<std::string> Arguments() = 0;

  /// The executable's file name without its folder ("velkor", "Velkor.exe").
  virtual std::string ExecutableName() = 0;

  /// True when `name` resolves (links followed) to something that exists and
  /// is not a directory.
  virtual bool FileExists(const std::string& name) = 0;

  /// Like FileExists, and where it is true also sets `id` to the file's
  /// identity and `size` to its size (-1 when it has none or cannot be
  /// opened to take it), found by looking the name up rather than opening
  /// it where the system allows.
  virtual bool LookUp(const std::string& name, FileId& id,
                      std::int64_t& size) = 0;

  /// Opens an existing file for reading only, shared with no writer where the
  /// system allows it; never creates and never blocks on a FIFO or device.
  /// Returns kNoFile when it cannot.
  virtual FileHandle OpenRead(const std::string& name) = 0;

  /// Opens an existing file for reading only, like OpenRead, but shared with
  /// writers, this process's own among them: for reading on from a source
  /// that is being written as the target.  Returns kNoFile when it cannot.
  virtual FileHandle OpenReadShared(const std::string& name) = 0;

  /// Opens an existing file for writing only, shared with readers and writers;
  /// never creates, truncates or blocks.  Returns kNoFile when it cannot (a
  /// missing file, a directory, a file the process may not write).
  virtual FileHandle OpenWrite(const std::string& name) = 0;

  /// Opens an existing file for reading and writing, shared like OpenWrite;
  /// never creates, truncates or blocks.  For a target whose bytes are read
  /// again just before they are overwritten.  Returns kNoFile when it cannot.
  virtual FileHandle OpenReadWrite(const std::string& name) = 0;

  /// Moves to the end of the file and returns that position (its size), or -1
  /// when the file cannot seek.
  virtual std::int64_t SeekEnd(FileHandle file) = 0;

  /// The file's size as SeekEnd finds it (-1 where it cannot seek), the
  /// handle's position left undefined; sets `block_device` to whether the
  /// file is a block device, whose cache is its own, apart from those of
  /// the storage under it and the files over it: what it wrote is pushed to
  /// the storage before it is closed, and what it caches is dropped before
  /// it is read as a source.  The system's own answers a regular file by
  /// the one call that SeekEnd would have cost.
  virtual std::int64_t SizeAndKind(FileHandle file, bool& block_device) {
    block_device = false;
    return SeekEnd(file);
  }

  /// Drops the bytes the system keeps of block device `file` that are
  /// already on its storage, so that the next read takes them from there
  /// and sees what was written through another path (its backing file, its
  /// disk or a partition).  False where the system refuses.
  virtual bool DropCached(FileHandle file) {
    (void)file;
    return true;
  }

  /// Moves to `position` from the start; false when the system refuses.
  virtual bool SeekTo(FileHandle file, std::int64_t position) = 0;

  /// Reads at most `size` bytes; returns the number read, 0 at the end of the
  /// file, or -1 on failure.  An interrupted read is retried.
  virtual std::int64_t Read(FileHandle file, void* data, std::size_t size) = 0;

  /// Writes all `size` bytes at `position`, continuing after partial and
  /// interrupted writes; the handle's own position is left undefined.
  /// Returns false, having written nothing, when the system refuses the
  /// position, and false when it fails before every byte is written.
  virtual bool WriteAt(FileHandle file, std::int64_t position, const void* data,
                       std::size_t size) = 0;

  /// Reads at most `size` bytes at `position`, leaving the handle's own
  /// position undefined; returns the number read (fewer only where the file
  /// ends first, or the system hands out less at once), 0 at or past the end,
  /// or -1 on failure (also when the system refuses the position).  An
  /// interrupted read is retried.
  virtual std::int64_t ReadAt(FileHandle file, std::int64_t position,
                              void* data, std::size_t size) = 0;

  /// Asks the system to copy at most `size` bytes (1 or more) of `from`, at
  /// `from_position`, into `to` at `to_position` by itself, without passing
  /// them through this process; handle positions are left undefined.
  /// Returns the number copied (1 to `size`), kCopyClaimsEnd where the system
  /// copied nothing and so says `from` ends there (which some file systems
  /// say early: the caller confirms it by a read), kCopyNotHere where it
  /// cannot copy between these two files (another file system, a special
  /// file, no such service: the caller copies through memory), or
  /// kCopyFailed when a read or a write failed.  One call may copy in any
  /// order: callers never give it ranges that overlap by position.
  virtual std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                                  FileHandle to, std::int64_t to_position,
                                  std::int64_t size) = 0;

  /// Asks the file system to make the `size` bytes of `to` at `to_position`
  /// share the blocks of `from` at `from_position` (a clone, on file systems
  /// that copy on write): true when it shared the whole range, which then
  /// holds what the source's range held before the call, whatever the two
  /// files are.  False where the system refuses or fails, having shared
  /// nothing or a first part of the range (a file system that clones extent
  /// by extent may stop part way, whatever the error):
  /// no such service, another file system, ranges that overlap in one file,
  /// a range that does not fit the file system's blocks (a part of a block
  /// may be shared only at the source's end, landing at or past the end of
  /// `to`), a source that no longer reaches the end of the range.  After a
  /// refusal the caller copies by position, which overwrites whatever a
  /// failed request may have shared.
  virtual bool CloneRange(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) = 0;

  /// True where the system can tell that the bytes of `source` at
  /// [from, from + from_size) and those of `target` at [to, to + to_size),
  /// two different open files, are kept in one storage, overlap there, and
  /// lie at different shifts (a byte's place in the storage less its place
  /// in its file): a partition and its disk, a loop device and its backing
  /// file at an offset, a file and an image of its file system.  Then no
  /// copy by position is the copy of a memmove.  Also true where a storage
  /// under either cannot be told (a loop device whose backing file cannot be
  /// known), and where an overlayfs file's layer file cannot be proven (by
  /// the extents the overlay shows) while the other could hold it: a block
  /// device, or a file a loop device is backed by.  False where they keep
  /// the same bytes at the same shift (one device as both, a file and its
  /// view through overlayfs), where their ranges are apart (two partitions
  /// of one disk), where the system cannot show it (FUSE, a network block
  /// device or file system), and for two files of one file system, which
  /// stay two files even where they share blocks.
  virtual bool SharesStorageShifted(FileHandle source, std::int64_t from,
                                    std::int64_t from_size, FileHandle target,
                                    std::int64_t to, std::int64_t to_size) = 0;

  /// True when `a` and `b` are open on the same file, whatever names or links
  /// they were opened by.
  virtual bool SameFile(FileHandle a, FileHandle b) = 0;

  /// Sets `id` to the identity of the open file; false, leaving it as it
  /// was, when the system cannot tell.
  virtual bool Identify(FileHandle file, FileId& id) = 0;

  /// Closes a handle returned by OpenRead, OpenReadShared, OpenWrite,
  /// OpenReadWrite or CreateNew.
  virtual void Close(FileHandle file) = 0;

  /// Makes the new, empty file `name` and opens it for reading and writing,
  /// for its owner only (POSIX mode 0600; on Windows the folder's default
  /// access).  Never opens what is already there, not even through a link
  /// of that name.  Returns kNoFile when it cannot (the name exists, a missing
  /// folder, no permission).
  virtual FileHandle CreateNew(const std::string& name) = 0;

  /// Asks the system to put the file's bytes and size on its storage and
  /// returns once it says they are there; false when it reports a failure
  /// (never asked again, since a second request may report success for
  /// pages the first one lost; a request cut short by a signal is made
  /// again).
  virtual bool SyncFile(FileHandle file) = 0;

  /// Makes the entry of a file just created under `name` durable: on Linux
  /// the folder that holds it is synced; on Windows syncing the file itself
  /// commits its entry, and this does nothing more.  False on failure.
  virtual bool SyncFolderOf(const std::string& name) = 0;

  /// Gives the file `size` bytes, cutting it or extending it with zeros;
  /// false when the system refuses.
  virtual bool SetSize(FileHandle file, std::int64_t size) = 0;

  /// Removes the file `name` only while it is still the file `id`: a name
  /// that someone has since given to another file is left alone.  On Windows
  /// through the handle of the file found, once its identity is proven; on
  /// Linux by the name, right after its identity is proven (another program
  /// able to rename in that folder may still swap the name in between).
  /// False when nothing was removed.
  virtual bool RemoveFile(const std::string& name, const FileId& id) = 0;

  /// The first position at or after `from` that holds data, the file's size
  /// when only a hole follows, or -1 when the system cannot tell (then the
  /// file is taken as all data).
  virtual std::int64_t NextData(FileHandle file, std::int64_t from) = 0;

  /// The first position at or after `from` in a hole (the size counts as
  /// one), or -1 when the system cannot tell.
  virtual std::int64_t NextHole(FileHandle file, std::int64_t from) = 0;

  /// Frees the storage of the `size` bytes at `position`, which then read as
  /// zeros, leaving the file's size as it is.  The caller has written them
  /// as zeros first: where the system or the file system keeps no holes
  /// (Windows here; a file system that refuses the request) it does nothing
  /// and returns true.  False when the system failed it.
  virtual bool PunchHole(FileHandle file, std::int64_t position,
                         std::int64_t size) = 0;

  /// The absolute name of `name`, as UTF-8; empty when it cannot be made.
  virtual std::string FullName(const std::string& name) = 0;

  /// `name` as UTF-8 (on Windows from the ANSI code page; elsewhere as it
  /// is).
  virtual std::string NameToUtf8(const std::string& name) = 0;

  /// A UTF-8 name as this system's calls take names (on Windows the ANSI
  /// code page; elsewhere as it is).
  virtual std::string NameFromUtf8(const std::string& name) = 0;

  /// Shows `text` in a modal box captioned `title` and returns once the user
  /// has closed it (or once the text is on standard error, where no box can be
  /// shown or none appears within a bounded time).
  virtual void ShowMessage(const std::string& title,
                           const std::string& text) = 0;

  /// Ends the process with `code` through the normal shutdown.  Only a test
  /// platform returns from it.
  virtual void EndProcess(int code) = 0;

  /// When the system made the open file, in units and from an epoch of the
  /// system's: an inode number or a file index may be given to a new file
  /// once the old one is gone, its birth time is not.  -1 where the system
  /// does not keep it, or where its file identity never repeats (Windows:
  /// a file index carries a sequence number).
  virtual std::int64_t BirthTime(FileHandle) { return -1; }

  /// What the system says of an open file now: its size and the time of its
  /// last change (of bytes, size or attributes), in nanoseconds since an
  /// epoch of the system's.  False where it cannot tell; then nothing is
  /// compared.  A change time misses writes through an already dirty memory
  /// mapping, and files whose change time the system does not keep (devices,
  /// files under /proc and /sys, FAT and exFAT at their coarse grain).
  virtual bool FileState(FileHandle, std::int64_t& size,
                         std::int64_t& changed) {
    (void)size;
    (void)changed;
    return false;
  }

  /// For a run that holds its targets open: raises the process's limit of
  /// open files as far as the system lets it (on Linux the soft limit up to
  /// the hard one and the system's ceiling) and returns how many files the
  /// process may then have open, or -1 where no such limit applies.
  virtual std::int64_t RaiseOpenFileLimit() { return -1; }

  /// Sets the limit RaiseOpenFileLimit raised back to what it was, before a
  /// program is started: it inherits the limit.
  virtual void RestoreOpenFileLimit() {}
};

/// The platform of this process, given main()'s arguments.  Making it also
/// readies the process for a run, before it opens any file: a standard input,
/// output or error that the process was started without is opened on the
/// null device, so that no target, source or helper connection can take its
/// place (and a message meant for standard error can never land in a file);
/// and where the system would end a process whose write it refuses (standard
/// error without a reader, a file-size limit), the write fails instead, so
/// that a message is dropped and a source fails like any other.  A child
/// signal that the process was started with ignored gets its default back,
/// so that the end of a box is not lost.
std::unique_ptr<Platform> NewSystemPlatform(int argc, char** argv);

/// A file handle that is closed when it goes out of scope.
class File {
 public:
  File(Platform& os, FileHandle handle) : os_(os), handle_(handle) {}
  ~File() {
    if (handle_ != kNoFile) os_.Close(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// True when the open succeeded.
  bool IsOpen() const { return handle_ != kNoFile; }
  /// The handle, kNoFile when the open failed.
  FileHandle Handle() const { return handle_; }
  /// Closes the handle held, if any, and holds `handle` instead.
  void Reset(FileHandle handle) {
    if (handle_ != kNoFile) os_.Close(handle_);
    handle_ = handle;
  }
  /// Gives up the handle without closing it: the caller closes it.
  FileHandle Release() {
    FileHandle handle = handle_;
    handle_ = kNoFile;
    return handle;
  }

 private:
  Platform& os_;
  FileHandle handle_;
};

/// Reads up to `size` bytes of `file` at `position` through `os`, going on
/// after short reads; fewer only where the file ends or a read fails, which
/// sets `*failed` when given.  Returns the bytes read.
inline std::int64_t ReadUpTo(Platform& os, FileHandle file,
                             std::int64_t position, char* data,
                             std::int64_t size, bool* failed = nullptr) {
  std::int64_t done = 0;
  while (done < size) {
    const std::int64_t got = os.ReadAt(file, position + done, data + done,
                                       static_cast<std::size_t>(size - done));
    if (failed) *failed = got < 0;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

/// Opens `name` through `os` for reading, shared with writers, or with
/// `write` for reading and writing, and keeps it only while it is the file
/// `id`: a name is a way to a file the run knows, never the file itself.
/// kNoFile when it cannot be opened or leads to another file now.
inline FileHandle OpenAs(Platform& os, const std::string& name,
                         const FileId& id, bool write = false) {
  File file(os, write ? os.OpenReadWrite(name) : os.OpenReadShared(name));
  FileId now;
  if (!file.IsOpen() || !os.Identify(file.Handle(), now) || !(now == id)) {
    return kNoFile;
  }
  return file.Release();
}

}  // namespace velkor
