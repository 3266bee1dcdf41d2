/*
 * The code here runs a patch job in two passes over one Platform. In the plan pass, PlanPlatform
 * records in Run.Plan the writes that are asked for, makes none of them, and answers reads as if
 * the writes of earlier steps had landed. In the second pass, GuardPlatform makes the real writes,
 * but refuses those that do not match the record and sets Run.Departed. Both passes share the open
 * targets in Run.Held and tell steps apart by Run.Step. HoldCheckedBytes must run between the two,
 * since GuardPlatform copies its results and indexes the finished plan when built; ReleaseHeld
 * closes the targets at the end.
 */
#include "plan.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "hash.h"

namespace velkor {

namespace {

// The most one piece of a comparison reads.
constexpr std::int64_t kRecheckPiece = std::int64_t{64} << 10;

// Ranges are half open, so ranges that only touch do not overlap: 0 with size 4 and 4 with size 2
// fail on 4 < 0 + 4. An empty range strictly inside the other does count as overlapping.
bool Overlap(std::int64_t a, std::int64_t a_size, std::int64_t b,
             std::int64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// Grows the list with default records up to `step`, so steps that open no target still have a
// place and the index stays the step number. `step` must not be negative, and the reference lasts
// only until the next call that grows the list.
PlannedStep& StepRecord(int step) {
  std::vector<PlannedStep>& steps = Run.Plan.Steps;
  if (steps.size() <= static_cast<std::size_t>(step)) {
    steps.resize(static_cast<std::size_t>(step) + 1);
  }
  return steps[static_cast<std::size_t>(step)];
}

// The writes of `step`: the plan records them in the order of the steps.
// (A pair of iterators rather than std::ranges::equal_range, whose subrange
// clang 14 cannot build with libstdc++ 12.)
struct StepWrites {
  std::vector<PlannedWrite>::const_iterator first, last;
  auto begin() const { return first; }
  auto end() const { return last; }
};

// A binary search, which holds only while Run.Plan.Writes is sorted by Step. PlanPlatform::Record
// stamps each write with Run.Step as it appends, so the steps have to be planned in ascending
// order. The iterators become invalid once another write is recorded.
StepWrites WritesOf(int step) {
  // std::equal_range compares an element with the step and the step with an element, so both
  // orders of arguments are needed.
  struct ByStep {
    bool operator()(const PlannedWrite& w, int s) const { return w.Step < s; }
    bool operator()(int s, const PlannedWrite& w) const { return s < w.Step; }
  };
  const std::vector<PlannedWrite>& writes = Run.Plan.Writes;
  const auto [first, last] =
      std::equal_range(writes.begin(), writes.end(), step, ByStep{});
  return {first, last};
}

// The lookup for the guard pass: unlike StepRecord it leaves the plan as it is and gives null for
// a step that has no record.
const PlannedStep* FindStep(int step) {
  const std::vector<PlannedStep>& steps = Run.Plan.Steps;
  if (step < 0 || static_cast<std::size_t>(step) >= steps.size()) {
    return nullptr;
  }
  return &steps[static_cast<std::size_t>(step)];
}

}  // namespace

// The files a run holds.

HeldFile* FindHeld(const FileId& id) {
  // The pointer returned points into Run.Held, so it is good only until HoldTarget adds another
  // file.
  for (HeldFile& held : Run.Held) {
    if (held.Id == id) return &held;
  }
  return nullptr;
}

// Tells a target held for the whole run from a file opened for the moment. The Close of both
// passes relies on this to leave held files open.
const HeldFile* HeldAs(FileHandle file) {
  if (file == kNoFile) return nullptr;
  for (const HeldFile& held : Run.Held) {
    if (held.Handle == file) return &held;
  }
  return nullptr;
}

FileHandle HoldTarget(Platform& system, const std::string& name) {
  // A name the run already opened gives the file it found then: the end of
  // the run proves each name still leads to it.
  for (const HeldFile& held : Run.Held) {
    if (held.Name == name) return held.Handle;
  }
  // Reading as well as writing is tried first, because GuardPlatform::Admit reads the target back
  // through this same handle. If only the open for writing works, Readable stays false and
  // HoldCheckedBytes opens the file by name instead.
  File file(system, system.OpenReadWrite(name));
  HeldFile held;
  held.Readable = file.IsOpen();
  if (!file.IsOpen()) file.Reset(system.OpenWrite(name));
  if (!file.IsOpen()) return kNoFile;
  held.Known = system.Identify(file.Handle(), held.Id);
  if (held.Known) {
    // A second name for a file already held shares the first handle, and the one just opened is
    // dropped. This comes before the limit below, so an alias takes up no further place.
    if (const HeldFile* already = FindHeld(held.Id)) return already->Handle;
  } else {
    // Taken as no other file: an identity no system gives.
    held.Id = FileId{~std::uint64_t{0}, ~std::uint64_t{1}, Run.Held.size()};
  }
  // Files kept free besides the held ones: the standard streams, a source
  // and its rest, the record, the checks' reads and the box helper's pipes.
  constexpr std::int64_t kKeptFree = 16;
  // A negative limit means there is none to keep. With a limit of 64, the file that finds 47 held
  // passes, as 47 + 16 = 63, and the one that finds 48 is refused, so 48 are held at most. Unheld
  // keeps the first name refused, not the last.
  if (Run.OpenFileLimit >= 0 &&
      std::ssize(Run.Held) + kKeptFree >= Run.OpenFileLimit) {
    // The run cannot hold all its targets: it fails whole, before any write.
    if (Run.Unheld.empty()) Run.Unheld = name;
    return kNoFile;
  }
  held.Name = name;
  // Ownership passes from the local File to Run.Held here, otherwise the handle would be closed on
  // return. From then on it is ReleaseHeld that closes it.
  held.Handle = file.Release();
  Run.Held.push_back(std::move(held));
  return Run.Held.back().Handle;
}

// The shared open is a second try, made only when the plain open fails while the run holds files,
// as it does where the run's own writing handle keeps readers out. Its result is kept only if the
// opened file proves to be a held one; another file that refused the plain open stays refused. The
// identity is taken from the handle, not the name, so a rename in between cannot mislead it.
FileHandle OpenReadBesideHeld(Platform& system, const std::string& name) {
  const FileHandle file = system.OpenRead(name);
  if (file != kNoFile || Run.Held.empty()) return file;
  File shared(system, system.OpenReadShared(name));
  FileId id;
  if (!shared.IsOpen() || !system.Identify(shared.Handle(), id) ||
      !FindHeld(id)) {
    return kNoFile;
  }
  return shared.Release();
}

std::int64_t ForwardingPlatform::SizeAndKind(FileHandle file,
                                             bool& block_device) {
  FileId id;
  // A device the run holds as a target is reported as no block device; SyncHeldDevices takes care
  // of those at their own time.
  block_device = !HeldAs(file) && system_.Identify(file, id) &&
                 id.volume == kDeviceVolume && id.high == kBlockDevice;
  // This is the object's own SeekEnd, not that of system_, so in the plan pass the size takes in
  // the writes recorded by earlier steps.
  return SeekEnd(file);
}

// A file without a known identity passes, since there is nothing to compare. Otherwise both a name
// that leads nowhere and a name that leads to another file fail.
bool StillNamed(Platform& system, const HeldFile& held) {
  FileId id;
  std::int64_t size = 0;
  return !held.Known || (system.LookUp(held.Name, id, size) && id == held.Id);
}

// Null means that all held block devices were synced. The loop stops at the first failure and
// returns that file, so devices after it have not been synced; regular files are passed over.
const HeldFile* SyncHeldDevices(Platform& system) {
  for (const HeldFile& held : Run.Held) {
    if (held.Id.volume == kDeviceVolume && held.Id.high == kBlockDevice &&
        !system.SyncFile(held.Handle)) {
      return &held;
    }
  }
  return nullptr;
}

// `system` has to be the platform beneath the two passes: their own Close ignores a held handle,
// so through them the files would stay open while the list is emptied.
void ReleaseHeld(Platform& system) {
  for (const HeldFile& held : Run.Held) system.Close(held.Handle);
  Run.Held.clear();
}

// The plan pass.

bool PlanPlatform::LookUp(const std::string& name, FileId& id,
                          std::int64_t& size) {
  if (!system_.LookUp(name, id, size)) return false;
  // The size is the one the file will have when the current step begins. A negative size is no
  // length to extend and is passed on as it came.
  if (size >= 0) size = PlannedEnd(id, Run.Step, size);
  return true;
}

// Ties a handle to the identity, name and state its file had when opened. Those go into the writes
// that take bytes from it, and GuardPlatform later compares the state with the real source. A
// handle value used again after a close simply gets new entries.
FileHandle PlanPlatform::Track(const std::string& name, FileHandle file) {
  if (file == kNoFile) return file;
  Opened& opened = open_[file];
  // A file the system cannot identify is taken as no other.
  if (const HeldFile* held = HeldAs(file)) {
    // The held identity is used as it stands, because a target the system cannot identify has a
    // made-up one: asking again would give this handle a new identity and cut it off from its own
    // recorded writes.
    opened.id = held->Id;
  } else if (!system_.Identify(file, opened.id)) {
    // The counter makes each such open a file of its own, even if the same name is opened twice.
    opened.id = FileId{~std::uint64_t{0}, ~std::uint64_t{0}, ++unknown_};
  }
  opened.name = name;
  opened.position = 0;
  opened.stated = system_.FileState(file, opened.size, opened.changed);
  return file;
}

FileHandle PlanPlatform::OpenRead(const std::string& name) {
  return Track(name, OpenReadBesideHeld(system_, name));
}
FileHandle PlanPlatform::OpenReadShared(const std::string& name) {
  return Track(name, system_.OpenReadShared(name));
}

// The open for writing is made, since only it tells whether the file takes
// writes (permissions, an immutable file, a read-only mount), and kept for
// the rest of the run.
FileHandle PlanPlatform::OpenWrite(const std::string& name) {
  FileHandle file = Track(name, HoldTarget(system_, name));
  if (file != kNoFile) {
    // The guard pass finds the target of a step through this record, not through the name. A
    // failed open records no target, so the same step finds nothing to write to later.
    PlannedStep& step = StepRecord(Run.Step);
    step.HasTarget = true;
    step.Target = open_[file].id;
    step.TargetName = name;
  }
  return file;
}

FileHandle PlanPlatform::OpenReadWrite(const std::string& name) {
  return OpenWrite(name);
}

// Gives the size of a file as `step` begins. With a real end of 80 and ends recorded as 100 by
// step 1 and 250 by step 3, step 1 sees 80, steps 2 and 3 see 100, and step 4 sees 250. The
// maximum is taken because a write inside the file does not shorten it.
std::int64_t PlanPlatform::PlannedEnd(const FileId& id, int step,
                                      std::int64_t real_end) {
  auto file = ends_.find(id);
  if (file == ends_.end()) return real_end;
  const std::vector<std::pair<int, std::int64_t>>& ends = file->second;
  // The last write of a step before `step` holds the end all of them made.
  auto after = std::lower_bound(
      ends.begin(), ends.end(), step,
      [](const auto& entry, int s) { return entry.first < s; });
  return after == ends.begin() ? real_end
                               : std::max(real_end, std::prev(after)->second);
}

std::int64_t PlanPlatform::SeekEnd(FileHandle file) {
  // A held target's own size stays as the plan first found it, since the
  // plan writes nothing: it is asked of the system once.
  const bool held = HeldAs(file) != nullptr;
  auto known = held ? held_ends_.find(file) : held_ends_.end();
  const std::int64_t real_end =
      known != held_ends_.end() ? known->second : system_.SeekEnd(file);
  // A failure is not kept, so the next call asks the system again.
  if (held && real_end >= 0) held_ends_[file] = real_end;
  if (real_end < 0) return -1;
  Opened& opened = open_[file];
  // The position is tracked here because Read works from it through ReadAt; a size taken from
  // held_ends_ moves no position in the system, and none is needed.
  opened.position = PlannedEnd(opened.id, Run.Step, real_end);
  return opened.position;
}

bool PlanPlatform::SeekTo(FileHandle file, std::int64_t position) {
  if (!system_.SeekTo(file, position)) return false;
  open_[file].position = position;
  return true;
}

// Gives the bytes the file will hold when `step` begins: first the real ones, then the recorded
// writes of earlier steps laid over them. A write that takes its bytes from a file calls this
// again for that source as of the write's own step. That step is smaller than `step`, so the
// recursion ends. The result is a byte count, which may be short, or -1 on failure.
std::int64_t PlanPlatform::ViewRead(const FileId& id, FileHandle file, int step,
                                    std::int64_t position, char* data,
                                    std::int64_t size) {
  std::int64_t got =
      system_.ReadAt(file, position, data, static_cast<std::size_t>(size));
  if (got < 0) return -1;
  // Indices are appended in the order of the steps, so the front one is the earliest write. If
  // even that is not before `step`, the real bytes are the answer.
  auto file_writes = writes_of_.find(id);
  if (file_writes == writes_of_.end() ||
      Run.Plan.Writes[file_writes->second.front()].Step >= step) {
    return got;
  }
  // Past the real end, the bytes are those the writes appended; a short
  // read before it stays short.
  const std::int64_t real_end = system_.SeekEnd(file);
  if (real_end < 0) return -1;
  if (position + got >= real_end) {
    const std::int64_t end = PlannedEnd(id, step, real_end);
    // Example: the real end is 10, the planned end 15, and 8 bytes are read at 8. The system gives
    // 2, the clamp gives min(15 - 8, 8) = 7, and 5 zeros are added for the writes below to fill.
    // The lower bound `got` keeps bytes already read from being dropped.
    const std::int64_t n = std::clamp<std::int64_t>(end - position, got, size);
    std::memset(data + got, 0, static_cast<std::size_t>(n - got));
    got = n;
  }
  // Writes are laid down in the order they were recorded, so where two cover the same byte the
  // later one wins, as it will on disk.
  for (std::size_t index : file_writes->second) {
    const PlannedWrite& w = Run.Plan.Writes[index];
    if (w.Step >= step) break;
    if (!Overlap(position, got, w.Position, w.Length)) continue;
    const std::int64_t low = std::max(position, w.Position);
    const std::int64_t high = std::min(position + got, w.Position + w.Length);
    // Only the part the two ranges share is filled, and `low` is carried over into the write's own
    // bytes. For a write at 100 that takes its bytes from 20 in its source, a read that begins at
    // 130 starts at 20 + 30 = 50.
    char* out = data + (low - position);
    if (!w.FromSource) {
      std::memcpy(out, w.Bytes.data() + (low - w.Position),
                  static_cast<std::size_t>(high - low));
      continue;
    }
    // The source as it was when its step began, opened again for the time
    // of this read.
    File source(system_, OpenAs(system_, w.SourceName, w.Source));
    if (!source.IsOpen()) return -1;
    for (std::int64_t done = 0; done < high - low;) {
      const std::int64_t n =
          ViewRead(w.Source, source.Handle(), w.Step,
                   w.SourcePosition + (low - w.Position) + done, out + done,
                   high - low - done);
      // Zero is a failure here as well: the plan counted on these bytes, so a source that ends
      // early has changed.
      if (n <= 0) return -1;
      done += n;
    }
  }
  return got;
}

// Gets back bytes of one recorded write, counted by `offset` from its start. It gives all of
// `size` or false; after false, `data` may be partly filled. Source bytes come through ViewRead as
// of the write's step, so a source patched in that step or later still gives its former content.
bool PlanPlatform::ReadPlanned(const PlannedWrite& write, std::int64_t offset,
                               char* data, std::int64_t size) {
  if (!write.FromSource) {
    if (offset < 0 || offset + size > std::ssize(write.Bytes)) return false;
    std::memcpy(data, write.Bytes.data() + offset,
                static_cast<std::size_t>(size));
    return true;
  }
  File source(system_, OpenAs(system_, write.SourceName, write.Source));
  if (!source.IsOpen()) return false;
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t n = ViewRead(write.Source, source.Handle(), write.Step,
                                    write.SourcePosition + offset + done,
                                    data + done, size - done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Remembers which stretch of memory holds which bytes of which file, so that WriteAt can record a
// reference to the source instead of the bytes. It goes by address alone, so a buffer must reach
// WriteAt unaltered within the step.
void PlanPlatform::NoteRead(FileHandle file, std::int64_t position,
                            const void* data, std::int64_t size) {
  if (size <= 0) return;
  const Opened& opened = open_[file];
  const char* bytes = static_cast<const char*>(data);
  // Records of other steps go, and so do those whose memory this read has just overwritten; a
  // stale one would name the wrong source for the next write from that buffer.
  std::erase_if(reads_, [&](const ReadRecord& r) {
    return r.step != Run.Step ||
           (r.data < bytes + size && bytes < r.data + r.size &&
            !(r.data + r.size == bytes && r.source.id == opened.id &&
              r.position + r.size == position));
  });
  // A read that goes on where the last ended, in memory and in the file,
  // extends it: a buffer filled in several reads is written in one.
  for (ReadRecord& r : reads_) {
    if (r.data + r.size == bytes && r.source.id == opened.id &&
        r.position + r.size == position) {
      // Example: 4096 bytes from file position 0 at the buffer's start, then 4096 from position
      // 4096 right behind them, become one record of 8192, which a single write of the whole
      // buffer can match.
      r.size += size;
      return;
    }
  }
  reads_.push_back(ReadRecord{bytes, size, opened, position, Run.Step});
}

std::int64_t PlanPlatform::Read(FileHandle file, void* data, std::size_t size) {
  Opened& opened = open_[file];
  const std::int64_t position = opened.position;
  const std::int64_t got =
      ViewRead(opened.id, file, Run.Step, position, static_cast<char*>(data),
               static_cast<std::int64_t>(size));
  if (got > 0) {
    // The position moves by what was really given; the end of the file or a failure leaves it
    // where it was.
    opened.position += got;
    NoteRead(file, position, data, got);
  }
  return got;
}

std::int64_t PlanPlatform::ReadAt(FileHandle file, std::int64_t position,
                                  void* data, std::size_t size) {
  const std::int64_t got =
      ViewRead(open_[file].id, file, Run.Step, position,
               static_cast<char*>(data), static_cast<std::int64_t>(size));
  if (got > 0) NoteRead(file, position, data, got);
  return got;
}

// The size and change mark are those noted when the source was opened, not those of now, so a
// change during the plan pass also shows up in the guard pass.
void PlanPlatform::FromFile(const Opened& source, std::int64_t from_position,
                            PlannedWrite& write) {
  write.FromSource = true;
  write.Source = source.id;
  write.SourceName = source.name;
  write.SourcePosition = from_position;
  write.SourceStated = source.stated;
  write.SourceSize = source.size;
  write.SourceChanged = source.changed;
}

// These bytes do not pass through memory, so no hash of them is left in Seen; the guard pass has
// to judge such a write by the identity and state of its source.
PlannedWrite PlanPlatform::CopyOf(const Opened& source,
                                  std::int64_t from_position, const FileId& to,
                                  std::int64_t to_position, std::int64_t size) {
  PlannedWrite write;
  write.File = to;
  write.Position = to_position;
  write.Length = size;
  write.Copied = true;
  FromFile(source, from_position, write);
  return write;
}

// Keeps three things in agreement: the list of writes, each file's indices into it, and each
// file's end after each step. The indices stay right only because writes are appended and not
// removed.
void PlanPlatform::Record(PlannedWrite write) {
  write.Step = Run.Step;
  std::vector<std::pair<int, std::int64_t>>& ends = ends_[write.File];
  // A running maximum: a write that ends at 100 in step 1 and one that ends at 10 in step 2 give
  // the ends 100 and 100. PlannedEnd can therefore look at a single entry.
  const std::int64_t end = std::max(write.Position + write.Length,
                                    ends.empty() ? 0 : ends.back().second);
  if (!ends.empty() && ends.back().first == write.Step) {
    ends.back().second = end;
  } else {
    ends.emplace_back(write.Step, end);
  }
  // The index is taken before the push, when the size of the list is still the place the write is
  // about to get.
  writes_of_[write.File].push_back(Run.Plan.Writes.size());
  Run.Plan.Writes.push_back(std::move(write));
}

bool PlanPlatform::WriteAt(FileHandle file, std::int64_t position,
                           const void* data, std::size_t size) {
  if (size == 0) return true;
  PlannedWrite write;
  write.File = open_[file].id;
  write.Position = position;
  write.Length = static_cast<std::int64_t>(size);
  const char* bytes = static_cast<const char*>(data);
  // Only a read that holds the whole range counts. A range that is partly read and partly
  // something else is stored by value.
  auto read = std::find_if(reads_.begin(), reads_.end(), [&](const auto& r) {
    return r.step == Run.Step && r.data <= bytes &&
           bytes + size <= r.data + r.size;
  });
  if (read != reads_.end()) {
    // If the bytes from file position 1000 lie at the start of a buffer, a write from 24 bytes
    // into that buffer has its source at 1024. The hash lets the guard pass notice that the source
    // gives other bytes later.
    FromFile(read->source, read->position + (bytes - read->data), write);
    write.Seen = Hash64(bytes, size);
  } else {
    // The bytes are copied because the caller may use its buffer again before the plan is carried
    // out.
    write.Bytes.assign(bytes, size);
  }
  Record(std::move(write));
  return true;
}

// Answers as a real copy would, from the planned size of the source. With an end of 100, a request
// for 50 bytes at 90 records and returns 10, and a request at 100 or beyond reports the end.
std::int64_t PlanPlatform::SystemCopy(FileHandle from,
                                      std::int64_t from_position, FileHandle to,
                                      std::int64_t to_position,
                                      std::int64_t size) {
  const std::int64_t real_end = system_.SeekEnd(from);
  if (real_end < 0) return kCopyNotHere;
  const Opened& source = open_[from];
  const std::int64_t there =
      PlannedEnd(source.id, Run.Step, real_end) - from_position;
  if (there <= 0) return kCopyClaimsEnd;
  const std::int64_t n = std::min(size, there);
  Record(CopyOf(source, from_position, open_[to].id, to_position, n));
  return n;
}

// Says yes whenever the source has the whole range. The system may still refuse the clone in the
// guard pass; a copy by other means then goes to the same recorded place, which Admit accepts.
bool PlanPlatform::CloneRange(FileHandle from, std::int64_t from_position,
                              FileHandle to, std::int64_t to_position,
                              std::int64_t size) {
  const std::int64_t real_end = system_.SeekEnd(from);
  const Opened& source = open_[from];
  if (real_end < 0 ||
      PlannedEnd(source.id, Run.Step, real_end) < from_position + size) {
    return false;
  }
  Record(CopyOf(source, from_position, open_[to].id, to_position, size));
  return true;
}

bool PlanPlatform::SharesStorageShifted(FileHandle source, std::int64_t from,
                                        std::int64_t from_size,
                                        FileHandle target, std::int64_t to,
                                        std::int64_t to_size) {
  const bool shifted = system_.SharesStorageShifted(source, from, from_size,
                                                    target, to, to_size);
  FileId source_id, target_id;
  if (system_.Identify(source, source_id) &&
      system_.Identify(target, target_id)) {
    // The answer is kept along with its question, so that GuardPlatform can ask again and notice
    // that the storage has changed. A file that cannot be identified could not be matched later,
    // so nothing is kept for it.
    Run.Plan.Storage.push_back(
        {source_id, from, from_size, target_id, to, to_size, shifted});
  }
  return shifted;
}

bool PlanPlatform::SameFile(FileHandle a, FileHandle b) {
  return open_[a].id == open_[b].id;
}
// Succeeds even where the system could not identify the file, and then gives the identity made up
// by Track.
bool PlanPlatform::Identify(FileHandle file, FileId& id) {
  id = open_[file].id;
  return true;
}
void PlanPlatform::Close(FileHandle file) {
  // A target stays open, and its entry in open_ with it, since later steps and the guard pass use
  // the same handle.
  if (HeldAs(file)) return;
  open_.erase(file);
  system_.Close(file);
}
// The plan makes, syncs, cuts and removes nothing.
FileHandle PlanPlatform::CreateNew(const std::string&) { return kNoFile; }
// The syncs report success because a failed sync fails the write that asked for it, and here
// nothing was written that could be lost.
bool PlanPlatform::SyncFile(FileHandle) { return true; }
bool PlanPlatform::SyncFolderOf(const std::string&) { return true; }
bool PlanPlatform::SetSize(FileHandle, std::int64_t) { return false; }
bool PlanPlatform::RemoveFile(const std::string&, const FileId&) {
  return false;
}
bool PlanPlatform::PunchHole(FileHandle, std::int64_t, std::int64_t) {
  return false;
}

// The argument pass held to the plan.

CheckIndex IndexChecks() {
  // Sorts each file's checks by offset and notes the longest, which is what lets ChecksOver search
  // instead of scanning them all. The entries are indices into Run.Plan.Checks, so that list must
  // not change while the index is in use.
  CheckIndex index;
  const std::vector<PlannedCheck>& checks = Run.Plan.Checks;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    ChecksOfFile& file = index[checks[i].File];
    file.Longest = std::max(file.Longest, checks[i].Length);
    file.ByOffset.emplace_back(checks[i].Offset, i);
  }
  for (auto& [id, file] : index) {
    std::sort(file.ByOffset.begin(), file.ByOffset.end());
  }
  return index;
}

// Example: with a longest check of 100, a write of 10 bytes at 1000 starts its search at offset
// 900 and stops at 1010. A check at 900 with length 100 ends where the write begins, and Overlap
// drops it.
std::vector<std::size_t> ChecksOver(const CheckIndex& index, const FileId& id,
                                    std::int64_t position, std::int64_t size) {
  std::vector<std::size_t> over;
  auto file = index.find(id);
  if (file == index.end()) return over;
  const auto& by_offset = file->second.ByOffset;
  // No check that starts a longest check's length before the range reaches
  // into it.
  auto at = std::lower_bound(
      by_offset.begin(), by_offset.end(),
      std::make_pair(position - file->second.Longest, std::size_t{0}));
  for (; at != by_offset.end() && at->first < position + size; ++at) {
    const PlannedCheck& c = Run.Plan.Checks[at->second];
    if (Overlap(position, size, c.Offset, c.Length)) over.push_back(at->second);
  }
  return over;
}

// For each check, stores in Held the expected bytes of just those places the run will write, so
// that GuardPlatform can compare them before it overwrites them. An empty result means success; an
// offset names a place that no longer holds what was checked, and the run must not go on to its
// writes.
std::optional<std::uint64_t> HoldCheckedBytes(Platform& system) {
  // The places the run writes in each check's range.
  const CheckIndex index = IndexChecks();
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> touched(
      Run.Plan.Checks.size());
  for (const PlannedWrite& w : Run.Plan.Writes) {
    for (std::size_t i : ChecksOver(index, w.File, w.Position, w.Length)) {
      const PlannedCheck& c = Run.Plan.Checks[i];
      touched[i].emplace_back(
          std::max(w.Position, c.Offset),
          std::min(w.Position + w.Length, c.Offset + c.Length));
    }
  }
  for (std::size_t i = 0; i < Run.Plan.Checks.size(); ++i) {
    PlannedCheck& c = Run.Plan.Checks[i];
    std::vector<std::pair<std::int64_t, std::int64_t>>& places = touched[i];
    if (places.empty()) continue;
    const auto merged = MergedRanges(std::move(places));
    // A check that carries its bytes needs no read. For bytes "abcdef" checked at 100 and a write
    // over 102 to 104, "cd" is held at 102.
    if (!c.Bytes.empty()) {
      for (const auto& [low, high] : merged) {
        c.Held.push_back(HeldBytes{
            low, c.Bytes.substr(static_cast<std::size_t>(low - c.Offset),
                                static_cast<std::size_t>(high - low))});
      }
      continue;
    }
    // Read through the handle the run holds the file by, else by name while
    // it is still the file checked.
    const HeldFile* holding = FindHeld(c.File);
    // A handle opened only for writing cannot serve here, so the file is then opened for reading
    // by name.
    const bool through_held = holding && holding->Readable;
    File opened(system,
                through_held ? kNoFile : OpenAs(system, c.Name, c.File));
    const FileHandle file = through_held ? holding->Handle : opened.Handle();
    // Whole blocks of the check are read, so that each can be held to the
    // print the check took of it: a change made since the check, while the
    // rest of the plan ran, is no expected state.
    std::string block;
    for (const auto& [low, high] : merged) {
      HeldBytes held{low, std::string()};
      const std::int64_t first = (low - c.Offset) / kPrintBlock;
      // The last byte is high - 1, so a place that ends exactly on a block's edge does not draw in
      // the next block.
      const std::int64_t last = (high - 1 - c.Offset) / kPrintBlock;
      for (std::int64_t b = first; b <= last; ++b) {
        const std::int64_t from = c.Offset + b * kPrintBlock;
        const std::int64_t size =
            std::min(kPrintBlock, c.Offset + c.Length - from);
        block.resize(static_cast<std::size_t>(size));
        const std::int64_t got =
            file != kNoFile ? ReadUpTo(system, file, from, block.data(), size)
                            : 0;
        // A file that did not open, a short read and a missing print all count as a difference. A
        // hash cannot tell which byte differs, so the offset returned is where the written place
        // begins within this block.
        if (got < size || b >= std::ssize(c.Prints) ||
            Hash64(block.data(), block.size()) !=
                c.Prints[static_cast<std::size_t>(b)]) {
          return static_cast<std::uint64_t>(std::max(from, low));
        }
        // The whole block was needed for its hash, but only the part inside the written place is
        // held.
        const std::int64_t keep_from = std::max(from, low);
        const std::int64_t keep_to = std::min(from + size, high);
        held.Bytes.append(block, static_cast<std::size_t>(keep_from - from),
                          static_cast<std::size_t>(keep_to - keep_from));
      }
      c.Held.push_back(std::move(held));
    }
  }
  return std::nullopt;
}

// Build this after HoldCheckedBytes: the index and the held bytes are taken once, here. The -1
// stands for a step that does not occur, so the first write over a check in a later step triggers
// its comparison.
GuardPlatform::GuardPlatform(Platform& system)
    : ForwardingPlatform(system),
      index_(IndexChecks()),
      rechecked_at_(Run.Plan.Checks.size(), -1) {
  // A copy, because Expect changes these bytes as the run goes on while the plan keeps its own.
  for (const PlannedCheck& c : Run.Plan.Checks) expected_.push_back(c.Held);
  for (const PlannedWrite& w : Run.Plan.Writes) {
    // Lists each file that serves as a source once. NoteWritten follows the state of these files
    // only, so writes to other targets cost no extra query.
    if (w.FromSource && std::find(copied_from_.begin(), copied_from_.end(),
                                  w.Source) == copied_from_.end()) {
      copied_from_.push_back(w.Source);
    }
  }
}

// Asks whether the source is the file the plan names for the write at `position`, then whether it
// is still in its expected state. A source that cannot be identified passes, as there is nothing
// to compare it with.
bool GuardPlatform::SourceAsPlanned(FileHandle from, FileHandle to,
                                    std::int64_t position) {
  FileId source;
  if (!system_.Identify(from, source)) return true;
  const FileId& id = targets_[to];
  for (const PlannedWrite& w : WritesOf(Run.Step)) {
    if (w.File == id && w.FromSource && w.Position <= position &&
        position < w.Position + w.Length && !(w.Source == source)) {
      return false;
    }
  }
  return SourceUnchanged(from, source);
}

bool GuardPlatform::SourceUnchanged(FileHandle from, const FileId& source) {
  for (const PlannedWrite& w : WritesOf(Run.Step)) {
    if (!w.FromSource || !(w.Source == source) || !w.SourceStated) continue;
    std::int64_t size = 0, changed = 0;
    if (!system_.FileState(from, size, changed)) return true;
    auto written = written_.find(source);
    // The run may itself have written to this file in an earlier step or an earlier piece. The
    // state noted after that write is then the expected one; comparing with the planned state
    // would take the run's own work for a change from outside.
    const std::pair<std::int64_t, std::int64_t> expected =
        written != written_.end()
            ? written->second
            : std::make_pair(w.SourceSize, w.SourceChanged);
    return std::make_pair(size, changed) == expected;
  }
  return true;
}

std::int64_t GuardPlatform::ReadAt(FileHandle file, std::int64_t position,
                                   void* data, std::size_t size) {
  // A copy through memory reads its source here.
  FileId source;
  if (system_.Identify(file, source) && !SourceUnchanged(file, source)) {
    Run.Departed = true;
    return -1;
  }
  return system_.ReadAt(file, position, data, size);
}

// Must be called after each write or copy into a target, or the next use of that file as a source
// would look like a change from outside.
void GuardPlatform::NoteWritten(FileHandle file) {
  const FileId& id = targets_[file];
  if (std::find(copied_from_.begin(), copied_from_.end(), id) ==
      copied_from_.end()) {
    return;
  }
  std::int64_t size = 0, changed = 0;
  if (system_.FileState(file, size, changed)) written_[id] = {size, changed};
}

FileHandle GuardPlatform::OpenRead(const std::string& name) {
  return OpenReadBesideHeld(system_, name);
}

// The name is ignored: the target is the file the plan opened for this step, even if the name
// leads elsewhere by now. Admit accepts only handles entered in targets_ here.
FileHandle GuardPlatform::OpenWrite(const std::string&) {
  const PlannedStep* step = FindStep(Run.Step);
  HeldFile* held = step && step->HasTarget ? FindHeld(step->Target) : nullptr;
  if (!held) return kNoFile;
  targets_[held->Handle] = held->Id;
  return held->Handle;
}

FileHandle GuardPlatform::OpenReadWrite(const std::string& name) {
  return OpenWrite(name);
}

// The gate for writes, copies and clones, passed before any byte lands. Once Run.Departed is set
// it refuses all that follow, so one departure stops the rest of the run.
bool GuardPlatform::Admit(FileHandle file, std::int64_t position,
                          std::int64_t size) {
  if (Run.Departed) return false;
  auto target = targets_.find(file);
  if (target == targets_.end()) {
    Run.Departed = true;
    return false;
  }
  const FileId& id = target->second;
  // Every byte must land in a place the plan recorded for this step.
  std::vector<std::pair<std::int64_t, std::int64_t>> places;
  for (const PlannedWrite& w : WritesOf(Run.Step)) {
    if (w.File == id) places.emplace_back(w.Position, w.Position + w.Length);
  }
  std::sort(places.begin(), places.end());
  // Sweeps over the sorted places and joins those that touch or overlap. For a request of 100
  // bytes at 50, the places 0 to 100 and 80 to 200 move `covered` to 200, enough for 150. With 0
  // to 100 and 120 to 200 it stops at 100, and the request is refused.
  std::int64_t covered = position;
  for (const auto& [low, high] : places) {
    if (low <= covered && high > covered) covered = high;
  }
  if (covered < position + size) {
    Run.Departed = true;
    return false;
  }
  for (std::size_t i : ChecksOver(index_, id, position, size)) {
    const PlannedCheck& c = Run.Plan.Checks[i];
    // A check made in this step or a later one does not bind this write yet. An earlier one is
    // compared once per step, before the step's first write that reaches its range.
    if (c.Step >= Run.Step || rechecked_at_[i] == Run.Step) continue;
    rechecked_at_[i] = Run.Step;
    std::string now;
    for (const HeldBytes& expected : expected_[i]) {
      const std::int64_t length =
          static_cast<std::int64_t>(expected.Bytes.size());
      for (std::int64_t done = 0; done < length;) {
        const std::int64_t piece = std::min(length - done, kRecheckPiece);
        now.resize(static_cast<std::size_t>(piece));
        const std::int64_t got =
            ReadUpTo(system_, file, expected.Offset + done, now.data(), piece);
        // A byte that cannot be read is not there either.
        const std::int64_t same = std::mismatch(now.data(), now.data() + got,
                                                expected.Bytes.data() + done)
                                      .first -
                                  now.data();
        if (same < piece) {
          // An absolute position in the file: held bytes at 100, one full piece of 65536 done and
          // 3 equal bytes after it give 65639.
          Run.Unexpected =
              static_cast<std::uint64_t>(expected.Offset + done + same);
          Run.Departed = true;
          return false;
        }
        done += piece;
      }
    }
  }
  return true;
}

// Puts the bytes about to be written into the expected state of the checks they touch. Without
// this, the comparison before a later step would take the run's own earlier writes for foreign
// changes.
void GuardPlatform::Expect(const FileId& id, std::int64_t position,
                           const char* data, std::int64_t size) {
  for (std::size_t i : ChecksOver(index_, id, position, size)) {
    for (HeldBytes& expected : expected_[i]) {
      const std::int64_t length =
          static_cast<std::int64_t>(expected.Bytes.size());
      if (!Overlap(position, size, expected.Offset, length)) continue;
      const std::int64_t low = std::max(position, expected.Offset);
      const std::int64_t high =
          std::min(position + size, expected.Offset + length);
      std::memcpy(expected.Bytes.data() + (low - expected.Offset),
                  data + (low - position),
                  static_cast<std::size_t>(high - low));
    }
  }
}

// Compares the bytes about to land with what the plan noted of them, by block hashes or by the
// copy in the undo record. `read` fetches them by offset from `position`, so memory and files are
// handled alike. It returns false on a difference and leaves it to the caller to set Run.Departed.
bool GuardPlatform::Fingerprinted(
    FileHandle file, std::int64_t position, std::int64_t size,
    const std::function<bool(std::int64_t, std::int64_t, char*)>& read) {
  // Without /U a run costs what it did: no fingerprint is taken.
  if (Run.UndoRecord.empty()) return true;
  const FileId& id = targets_[file];
  const StepWrites writes = WritesOf(Run.Step);
  std::string block, held;
  File record(system_, kNoFile);
  for (std::int64_t at = position; at < position + size;) {
    // The last write of the step that puts this byte down.
    const PlannedWrite* w = nullptr;
    for (const PlannedWrite& each : writes) {
      if (each.File == id && each.Position <= at &&
          at < each.Position + each.Length) {
        // No break: the scan goes on so that the last match stands, as later writes of a step
        // cover earlier ones.
        w = &each;
      }
    }
    if (!w) return false;
    const std::int64_t end = std::min(position + size, w->Position + w->Length);
    while (at < end) {
      // Past the target's old end nothing is printed: the record takes any
      // bytes there, so they are not read.
      if (at >= w->Position + w->Printed) {
        at = end;
        break;
      }
      if (w->Area >= 0) {
        // Bytes the record holds are compared with it, not printed: a clone
        // from the planned source reads nothing, and only a copy by other
        // means comes here.
        if (!record.IsOpen()) {
          record.Reset(OpenAs(system_, Run.UndoRecord, Run.Plan.Record));
          if (!record.IsOpen()) return false;
        }
        // Goes on by at most one block at a time, so the two buffers stay small for a copy of any
        // length.
        const std::int64_t to =
            std::min({end, w->Position + w->Printed, at + kPrintBlock});
        block.resize(static_cast<std::size_t>(to - at));
        held.resize(block.size());
        if (!read(at - position, to - at, block.data()) ||
            ReadUpTo(system_, record.Handle(), w->Area + (at - w->Position),
                     held.data(), to - at) != to - at ||
            block != held) {
          return false;
        }
        at = to;
        continue;
      }
      // Blocks are counted from the write's start, not the file's. For a write at W and blocks of
      // P bytes, the byte at W + 2P + 5 lies in block 2, which runs from W + 2P to W + 3P or to
      // the end of the printed bytes if that comes first.
      const std::int64_t k = (at - w->Position) / kPrintBlock;
      const std::int64_t low = w->Position + k * kPrintBlock;
      const std::int64_t high =
          std::min(low + kPrintBlock, w->Position + w->Printed);
      const std::int64_t from = std::max(low, at);
      const std::int64_t to = std::min(high, end);
      block.resize(static_cast<std::size_t>(to - from));
      if (!read(from - position, to - from, block.data())) {
        return false;
      }
      if (from == low && to == high) {
        if (Hash64(block.data(), block.size()) !=
            w->Prints[static_cast<std::size_t>(k)]) {
          return false;
        }
      } else {
        // A request may cut a block in two, and a hash can be judged only over the whole. The
        // pieces are gathered here in any order, and the request that completes the block gets the
        // verdict. The key holds a pointer into Run.Plan.Writes, so that list must not grow while
        // this object is in use.
        Partial& part = partial_[{w, k}];
        part.bytes.resize(static_cast<std::size_t>(high - low));
        part.written.resize(static_cast<std::size_t>(high - low), '\0');
        std::memcpy(part.bytes.data() + (from - low), block.data(),
                    block.size());
        std::fill_n(part.written.begin() + (from - low), to - from, '\1');
        if (part.written.find('\0') == std::string::npos) {
          // The result is worked out before the erase, which ends the life of `part`.
          const bool same = Hash64(part.bytes.data(), part.bytes.size()) ==
                            w->Prints[static_cast<std::size_t>(k)];
          partial_.erase({w, k});
          if (!same) return false;
        }
      }
      at = to;
    }
  }
  return true;
}

bool GuardPlatform::WriteAt(FileHandle file, std::int64_t position,
                            const void* data, std::size_t size) {
  if (size == 0) return system_.WriteAt(file, position, data, size);
  // The order matters: all comparisons come before the write, so a request that departs from the
  // plan leaves the target untouched.
  if (!Admit(file, position, static_cast<std::int64_t>(size))) return false;
  const char* bytes = static_cast<const char*>(data);
  // Bytes of a file source are those the plan read: a source changed since
  // departs from the plan, whatever the record read of it later.
  for (const PlannedWrite& w : WritesOf(Run.Step)) {
    // The hash covers one planned write as a whole, so it can be compared only with a request of
    // the same place and length.
    if (w.Seen && w.File == targets_[file] && w.Position == position &&
        w.Length == static_cast<std::int64_t>(size) &&
        *w.Seen != Hash64(bytes, size)) {
      Run.Departed = true;
      return false;
    }
  }
  if (!Fingerprinted(file, position, static_cast<std::int64_t>(size),
                     [&](std::int64_t offset, std::int64_t n, char* out) {
                       std::memcpy(out, bytes + offset,
                                   static_cast<std::size_t>(n));
                       return true;
                     })) {
    Run.Departed = true;
    return false;
  }
  Expect(targets_[file], position, static_cast<const char*>(data),
         static_cast<std::int64_t>(size));
  const bool written = system_.WriteAt(file, position, data, size);
  // Noted even when the write failed, since part of it may have landed and changed the file's
  // state.
  NoteWritten(file);
  return written;
}

// A copy or clone shows its bytes to no one, so those that fall into held places are read from the
// source beforehand. Copying from 0 in the source to 500 in the target, a held place at 700 gets
// its bytes from source position 200.
void GuardPlatform::ExpectCopy(FileHandle from, std::int64_t from_position,
                               FileHandle to, std::int64_t position,
                               std::int64_t size) {
  const FileId& id = targets_[to];
  for (std::size_t i : ChecksOver(index_, id, position, size)) {
    for (const HeldBytes& expected : expected_[i]) {
      const std::int64_t length =
          static_cast<std::int64_t>(expected.Bytes.size());
      if (!Overlap(position, size, expected.Offset, length)) continue;
      const std::int64_t low = std::max(position, expected.Offset);
      const std::int64_t high =
          std::min(position + size, expected.Offset + length);
      std::string bytes(static_cast<std::size_t>(high - low), '\0');
      const std::int64_t got =
          ReadUpTo(system_, from, from_position + (low - position),
                   bytes.data(), high - low);
      Expect(id, low, bytes.data(), got);
    }
  }
}

std::int64_t GuardPlatform::SystemCopy(FileHandle from,
                                       std::int64_t from_position,
                                       FileHandle to, std::int64_t to_position,
                                       std::int64_t size) {
  if (!Admit(to, to_position, size)) return kCopyFailed;
  if (!SourceAsPlanned(from, to, to_position)) {
    Run.Departed = true;
    return kCopyFailed;
  }
  // The bytes the copy takes are those the source holds now.
  if (!Fingerprinted(to, to_position, size,
                     [&](std::int64_t offset, std::int64_t n, char* out) {
                       for (std::int64_t got = 0; got < n;) {
                         const std::int64_t r = system_.ReadAt(
                             from, from_position + offset + got, out + got,
                             static_cast<std::size_t>(n - got));
                         // A source that ends inside the range cannot give the planned bytes, so
                         // this counts as a departure.
                         if (r <= 0) return false;
                         got += r;
                       }
                       return true;
                     })) {
    Run.Departed = true;
    return kCopyFailed;
  }
  // The bytes a check range will hold are those the source has now; the
  // copy takes no others, since callers never copy over their own source.
  ExpectCopy(from, from_position, to, to_position, size);
  const std::int64_t copied =
      system_.SystemCopy(from, from_position, to, to_position, size);
  // Comes before the next test on purpose: where the source is the target itself, the copy has
  // just changed its state, and the test would otherwise mistake that for a change from outside.
  NoteWritten(to);
  // A source that changed while it was copied gave bytes no plan saw.
  if (copied > 0 && !SourceAsPlanned(from, to, to_position)) {
    Run.Departed = true;
    return kCopyFailed;
  }
  return copied;
}

bool GuardPlatform::CloneRange(FileHandle from, std::int64_t from_position,
                               FileHandle to, std::int64_t to_position,
                               std::int64_t size) {
  if (!Admit(to, to_position, size)) return false;
  if (!SourceAsPlanned(from, to, to_position)) {
    Run.Departed = true;
    return false;
  }
  // A clone reads nothing: its bytes are the planned source range's when
  // the source is the planned file at the planned place.
  if (!Run.UndoRecord.empty()) {
    FileId source;
    const FileId& id = targets_[to];
    const bool known = system_.Identify(from, source);
    for (const PlannedWrite& w : WritesOf(Run.Step)) {
      if (!(w.File == id) || w.Position > to_position ||
          to_position + size > w.Position + w.Length) {
        continue;
      }
      // Both the file and the place must agree. If the plan takes the bytes for target position
      // 4096 from source position 0, a clone to 8192 within that write has to come from 4096.
      if (!w.FromSource || !known || !(w.Source == source) ||
          w.SourcePosition + (to_position - w.Position) != from_position) {
        Run.Departed = true;
        return false;
      }
    }
  }
  ExpectCopy(from, from_position, to, to_position, size);
  const bool shared =
      system_.CloneRange(from, from_position, to, to_position, size);
  NoteWritten(to);
  // Tested again because the source may have changed between the first test and the clone.
  if (shared && !SourceAsPlanned(from, to, to_position)) {
    Run.Departed = true;
    return false;
  }
  return shared;
}

bool GuardPlatform::SharesStorageShifted(FileHandle source, std::int64_t from,
                                         std::int64_t from_size,
                                         FileHandle target, std::int64_t to,
                                         std::int64_t to_size) {
  const bool shifted = system_.SharesStorageShifted(source, from, from_size,
                                                    target, to, to_size);
  FileId source_id, target_id;
  if (system_.Identify(source, source_id) &&
      system_.Identify(target, target_id)) {
    for (const RunPlan::StorageAnswer& a : Run.Plan.Storage) {
      // The question must match in all its parts; one the plan did not ask is answered by the
      // system alone.
      if (a.Source == source_id && a.From == from && a.FromSize == from_size &&
          a.Target == target_id && a.To == to && a.ToSize == to_size &&
          a.Shifted != shifted) {
        // The storage under the files changed since the plan: what the plan
        // saw is not what the copy would do.
        Run.Departed = true;
        // True whichever way the answer changed: a shifted source is refused as a wrong source
        // before any byte is written.
        return true;
      }
    }
  }
  return shifted;
}

void GuardPlatform::Close(FileHandle file) {
  // A held target keeps its handle and its entry in targets_, as later steps may write to it
  // again.
  if (HeldAs(file)) return;
  targets_.erase(file);
  system_.Close(file);
}

}  // namespace velkor
