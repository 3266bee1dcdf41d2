#include "undo.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace velkor {

namespace {

constexpr char kEndMagic[8] = {'V', 'E', 'L', 'K', 'E', 'N', 'D', '!'};
// The original bytes go in pieces of at most this many bytes (whole
// sectors), cut at its multiples in the target, so that memory stays the
// same whatever a place's size.
constexpr std::int64_t kPiece = std::int64_t{64} << 10;
// A span at least this long keeps its original bytes apart from its
// pieces, in an area of the record at the same place modulo kPiece as in
// the target, so that a file system that shares blocks can clone its whole
// blocks there instead of the bytes being read and written.  A multiple of
// every block size such a system uses divides kPiece.
constexpr std::int64_t kAreaAtLeast = std::int64_t{1} << 20;
// In a piece's length field: an area follows, not a piece.
constexpr std::uint32_t kAreaMark = 0xFFFFFFFFu;
// The record is written and read through a buffer of this size.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// Bounds on the header's own counts and lengths, so that a damaged record
// asks for no absurd allocation before its checksum is read.
constexpr std::uint32_t kMostNameBytes = 1u << 20;
constexpr std::uint32_t kMostEntries = 1u << 26;

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
void PutText(std::string& out, const std::string& text) {
  Put32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

struct Range {
  std::int64_t position = 0;
  std::int64_t length = 0;
  std::int64_t End() const { return position + length; }
};

// One target as the record holds it.
struct Target {
  std::string path;  // UTF-8, absolute
  std::string name;  // UTF-8, as given
  std::int64_t size_before = 0;
  std::int64_t planned_end = 0;
  std::vector<Range> holes;
  // The sectors the run writes within the size before the run, merged.
  std::vector<Range> spans;
  // Bytes of writes held in the record (position in the record, the place
  // in the target they go to).
  struct WriteArea {
    std::int64_t area;
    Range place;
  };
  std::vector<WriteArea> write_areas;
  FileId id;                // while recording
  std::string system_name;  // the name the system opens it by
};

// One piece of a span: its original bytes and, per sector (counted from the
// piece's start), the fingerprints the run's writes leave there.
struct Piece {
  std::int64_t position = 0;
  std::string bytes;
  // Where the bytes lie in the record's area for the span; -1 when they lie
  // in the piece.
  std::int64_t area = -1;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> prints;
};

bool ReadFully(Platform& os, FileHandle file, std::int64_t position, char* data,
               std::int64_t size) {
  return ReadUpTo(os, file, position, data, size) == size;
}

// The pieces of the spans of a target, in order, as each(span, position,
// length): each at most kPiece, and a whole kPiece only at its multiples.
template <typename Each>
void ForPieces(const Target& t, Each each) {
  for (const Range& span : t.spans) {
    for (std::int64_t at = span.position; at < span.End();) {
      const std::int64_t next =
          std::min(span.End(), (at / kPiece + 1) * kPiece);
      each(span, at, next - at);
      at = next;
    }
  }
}

class Writer {
 public:
  Writer(Platform& os, FileHandle file) : os_(os), file_(file) {}
  void Put(const std::string& bytes) {
    buffer_ += bytes;
    if (buffer_.size() >= kBlock) Flush();
  }
  bool Flush() {
    if (!buffer_.empty()) {
      ok_ = ok_ && os_.WriteAt(file_, at_, buffer_.data(), buffer_.size());
      at_ += static_cast<std::int64_t>(buffer_.size());
      buffer_.clear();
    }
    return ok_;
  }
  // Where the next byte put goes.
  std::int64_t Position() const {
    return at_ + static_cast<std::int64_t>(buffer_.size());
  }
  // Moves on past `size` bytes put in place by other means.
  void Skip(std::int64_t size) {
    Flush();
    at_ += size;
  }

 private:
  Platform& os_;
  FileHandle file_;
  std::int64_t at_ = 0;
  std::string buffer_;
  bool ok_ = true;
};

class Reader {
 public:
  Reader(Platform& os, FileHandle file) : os_(os), file_(file) {}
  bool Get(char* out, std::size_t size) {
    while (size > 0) {
      if (used_ == buffer_.size()) {
        buffer_.resize(kBlock);
        const std::int64_t n = os_.ReadAt(file_, at_, buffer_.data(), kBlock);
        if (n <= 0) return false;
        buffer_.resize(static_cast<std::size_t>(n));
        at_ += n;
        used_ = 0;
      }
      const std::size_t n = std::min(size, buffer_.size() - used_);
      std::memcpy(out, buffer_.data() + used_, n);
      used_ += n;
      out += n;
      size -= n;
    }
    return true;
  }
  // Appends `size` bytes to `out` (and to `seen`, the bytes a checksum
  // covers).
  bool Take(std::string& seen, std::string* out, std::size_t size) {
    std::string bytes(size, '\0');
    if (!Get(bytes.data(), size)) return false;
    seen += bytes;
    if (out) *out = std::move(bytes);
    return true;
  }
  bool Take32(std::string& seen, std::uint32_t& v) {
    std::string bytes;
    if (!Take(seen, &bytes, 4)) return false;
    v = static_cast<std::uint32_t>(
        LoadLittle(reinterpret_cast<const unsigned char*>(bytes.data()), 4));
    return true;
  }
  bool Take64(std::string& seen, std::uint64_t& v) {
    std::string bytes;
    if (!Take(seen, &bytes, 8)) return false;
    v = LoadLittle(reinterpret_cast<const unsigned char*>(bytes.data()), 8);
    return true;
  }
  bool AtEnd() {
    char byte;
    return !Get(&byte, 1);
  }
  // Where the next byte taken comes from.
  std::int64_t Position() const {
    return at_ - static_cast<std::int64_t>(buffer_.size() - used_);
  }
  // Moves on past `size` bytes without taking them.
  void Skip(std::int64_t size) {
    const std::int64_t held = static_cast<std::int64_t>(buffer_.size() - used_);
    if (size <= held) {
      used_ += static_cast<std::size_t>(size);
      return;
    }
    at_ += size - held;
    buffer_.clear();
    used_ = 0;
  }
  // Reads `size` bytes at `position`, apart from the walk.
  bool ReadAt(std::int64_t position, std::string& out, std::int64_t size) {
    out.assign(static_cast<std::size_t>(size), '\0');
    return ReadFully(os_, file_, position, out.data(), size);
  }

 private:
  Platform& os_;
  FileHandle file_;
  std::int64_t at_ = 0;
  std::string buffer_;
  std::size_t used_ = 0;
};

bool TakeRange(Reader& in, std::string& seen, Range& r) {
  std::uint64_t position, length;
  if (!in.Take64(seen, position) || !in.Take64(seen, length)) return false;
  r.position = static_cast<std::int64_t>(position);
  r.length = static_cast<std::int64_t>(length);
  return r.position >= 0 && r.length > 0 && r.End() > r.position;
}

// Reads and checks the header of an open record, and the writes' bytes
// that follow it, with `chain` the start of the chain of hashes the end
// holds.
bool ReadHeader(Reader& in, std::vector<Target>& targets,
                std::uint64_t& chain) {
  std::string seen;
  std::string magic;
  std::uint32_t version, sector, count;
  if (!in.Take(seen, &magic, sizeof kUndoMagic) ||
      magic != std::string(kUndoMagic, sizeof kUndoMagic) ||
      !in.Take32(seen, version) || version != kUndoVersion ||
      !in.Take32(seen, sector) || sector != kSector ||
      !in.Take32(seen, count) || count > kMostEntries) {
    return false;
  }
  // Entries are taken one by one as they are read, never made ahead by a
  // count the record gives: a damaged count ends at the record's end, not
  // in an allocation of its size.
  targets.clear();
  for (std::uint32_t k = 0; k < count; ++k) {
    Target& t = targets.emplace_back();
    std::uint32_t length;
    std::uint64_t size, end;
    if (!in.Take32(seen, length) || length > kMostNameBytes ||
        !in.Take(seen, &t.path, length) || !in.Take32(seen, length) ||
        length > kMostNameBytes || !in.Take(seen, &t.name, length) ||
        !in.Take64(seen, size) || !in.Take64(seen, end)) {
      return false;
    }
    t.size_before = static_cast<std::int64_t>(size);
    t.planned_end = static_cast<std::int64_t>(end);
    if (t.size_before < 0 || t.planned_end < t.size_before) return false;
    for (std::vector<Range>* list : {&t.holes, &t.spans}) {
      std::uint32_t n;
      if (!in.Take32(seen, n) || n > kMostEntries) return false;
      list->clear();
      for (std::uint32_t k = 0; k < n; ++k) {
        Range& r = list->emplace_back();
        if (!TakeRange(in, seen, r) || r.End() > t.size_before) return false;
      }
    }
  }
  std::string ignored;
  std::uint64_t sum;
  if (!in.Take64(ignored, sum) || sum != Hash64(seen.data(), seen.size())) {
    return false;
  }
  chain = 0;
  for (std::uint32_t k = 0; k <= kMostEntries; ++k) {
    seen.clear();
    std::uint32_t target, pad;
    Range place;
    if (!in.Take32(seen, target)) return false;
    if (target == 0) return true;
    if (target > targets.size() || !TakeRange(in, seen, place) ||
        place.End() > targets[target - 1].size_before ||
        !in.Take32(seen, pad) || pad >= kPiece || !in.Take64(ignored, sum) ||
        sum != Hash64(seen.data(), seen.size())) {
      return false;
    }
    chain = Avalanche(RotateLeft(chain, 1) ^ sum);
    in.Skip(pad);
    targets[target - 1].write_areas.push_back({in.Position(), place});
    in.Skip(place.length);
  }
  return false;
}

// Reads the pieces that follow the header, in order, handing each to
// `each(target index, piece)`, which may stop the walk by returning false;
// then the end.  False when the record is cut short or damaged there.
template <typename Each>
bool ReadPieces(Reader& in, const std::vector<Target>& targets,
                std::uint64_t chain, Each each) {
  std::uint64_t pieces = 0;
  bool fine = true;
  for (std::size_t i = 0; i < targets.size() && fine; ++i) {
    std::int64_t area = -1;
    std::uint64_t area_sum = 0;
    Hasher area_hasher;
    ForPieces(targets[i], [&](const Range& span, std::int64_t at,
                              std::int64_t length) {
      if (!fine) return;
      std::string seen;
      std::uint64_t position;
      std::uint32_t size, count;
      std::uint64_t sum;
      std::string ignored;
      if (!in.Take64(seen, position) ||
          position != static_cast<std::uint64_t>(at) ||
          !in.Take32(seen, size)) {
        fine = false;
        return;
      }
      if (at == span.position) area = -1;
      if (at == span.position && size == kAreaMark) {
        // The span's bytes, after the padding that puts them at their
        // place modulo kPiece.
        std::uint32_t pad;
        if (!in.Take32(seen, pad) || pad >= kPiece ||
            !in.Take64(ignored, sum) ||
            sum != Hash64(seen.data(), seen.size()) ||
            (in.Position() + pad) % kPiece != span.position % kPiece) {
          fine = false;
          return;
        }
        chain = Avalanche(RotateLeft(chain, 1) ^ sum);
        in.Skip(pad);
        area = in.Position();
        in.Skip(span.length);
        if (!in.Take64(ignored, area_sum)) {
          fine = false;
          return;
        }
        chain = Avalanche(RotateLeft(chain, 1) ^ area_sum);
        area_hasher = Hasher();
        seen.clear();
        if (!in.Take64(seen, position) ||
            position != static_cast<std::uint64_t>(at) ||
            !in.Take32(seen, size)) {
          fine = false;
          return;
        }
      }
      Piece piece;
      piece.position = at;
      if (area >= 0) piece.area = area + (at - span.position);
      if (size != length ||
          (area < 0 ? !in.Take(seen, &piece.bytes, size)
                    : !in.ReadAt(piece.area, piece.bytes, size)) ||
          !in.Take32(seen, count) || count > kMostEntries) {
        fine = false;
        return;
      }
      if (area >= 0 && area_sum != 0) {
        area_hasher.Add(piece.bytes.data(), piece.bytes.size());
        if (at + length == span.End() &&
            std::max<std::uint64_t>(area_hasher.Finish(), 1) != area_sum) {
          fine = false;
          return;
        }
      }
      for (std::uint32_t k = 0; k < count; ++k) {
        auto& [sector, print] = piece.prints.emplace_back();
        if (!in.Take32(seen, sector) || !in.Take64(seen, print) ||
            sector >= (size + kSector - 1) / kSector) {
          fine = false;
          return;
        }
      }
      if (!in.Take64(ignored, sum) || sum != Hash64(seen.data(), seen.size())) {
        fine = false;
        return;
      }
      chain = Avalanche(RotateLeft(chain, 1) ^ sum);
      ++pieces;
      fine = each(i, piece);
    });
  }
  if (!fine) return false;
  std::string seen, magic;
  std::uint64_t count, sum;
  return in.Take(seen, &magic, sizeof kEndMagic) &&
         magic == std::string(kEndMagic, sizeof kEndMagic) &&
         in.Take64(seen, count) && count == pieces && in.Take64(seen, sum) &&
         sum == chain && in.AtEnd();
}

// The sectors the writes of `id` touch, below `size`, merged.
std::vector<Range> SpansOf(const FileId& id, std::int64_t size) {
  std::vector<std::pair<std::int64_t, std::int64_t>> sectors;
  for (const PlannedWrite& w : Run.Plan.Writes) {
    if (!(w.File == id) || w.Position >= size) continue;
    sectors.emplace_back(w.Position / kSector * kSector,
                         std::min(size, (w.Position + w.Length + kSector - 1) /
                                            kSector * kSector));
  }
  std::vector<Range> spans;
  for (const auto& [low, high] : MergedRanges(std::move(sectors))) {
    spans.push_back(Range{low, high - low});
  }
  return spans;
}

// The holes of an open file within `spans`.
std::vector<Range> HolesIn(Platform& os, FileHandle file,
                           const std::vector<Range>& spans) {
  std::vector<Range> holes;
  if (spans.empty()) return holes;
  // One walk from hole to hole over the whole stretch, not a question per
  // span: a file without holes answers in two calls, however many places a
  // run writes.
  std::size_t next = 0;
  const auto take = [&](std::int64_t from, std::int64_t to) {
    while (next < spans.size() && spans[next].End() <= from) ++next;
    for (std::size_t i = next; i < spans.size() && spans[i].position < to;
         ++i) {
      const std::int64_t low = std::max(from, spans[i].position);
      const std::int64_t high = std::min(to, spans[i].End());
      if (low < high) holes.push_back(Range{low, high - low});
    }
  };
  const std::int64_t end = spans.back().End();
  for (std::int64_t at = spans.front().position; at < end;) {
    const std::int64_t data = os.NextData(file, at);
    if (data < 0) return holes;
    if (data > at) take(at, std::min(data, end));
    if (data >= end) break;
    const std::int64_t hole = os.NextHole(file, data);
    if (hole <= data) return holes;
    // Past the data, the next span with anything left may start further.
    at = hole;
    while (next < spans.size() && spans[next].End() <= at) ++next;
    if (next == spans.size()) break;
    at = std::max(at, spans[next].position);
  }
  return holes;
}

// The folder a record lies in, with its separator; empty for the working
// folder.
std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

bool IsAbsolute(const std::string& name) {
  return (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
         (name.size() > 1 && name[1] == ':');
}

// Where the bytes after an entry of `fields` put at `at` begin: past the
// entry's pad field, its hash and the padding that puts them at `place`
// modulo kPiece.
std::int64_t AreaAfter(std::int64_t at, const std::string& fields,
                       std::int64_t place) {
  const std::int64_t after = at + std::ssize(fields) + 4 + 8;
  return after + ((place - after) % kPiece + kPiece) % kPiece;
}

// Puts an entry of `fields`, its pad field and Hash64 (taken into `chain`)
// and the zeros up to `area` (not a hole: a clone lands within the record
// as it stands).
void PutEntry(Writer& writer, std::string fields, std::int64_t area,
              std::uint64_t& chain) {
  const std::int64_t pad =
      area - (writer.Position() + std::ssize(fields) + 4 + 8);
  Put32(fields, static_cast<std::uint32_t>(pad));
  const std::uint64_t sum = Hash64(fields.data(), fields.size());
  Put64(fields, sum);
  chain = Avalanche(RotateLeft(chain, 1) ^ sum);
  fields.append(static_cast<std::size_t>(pad), '\0');
  writer.Put(fields);
}

// Puts the area of `span` after an entry that says it follows: its
// original bytes, at the span's place modulo kPiece, then the area's
// Hash64, or 0 where whole blocks were cloned from the target because the
// file system shares them (none of their bytes read, so none hashed; the
// file system holds them).  Where it refuses, they are copied through
// memory like the edges.  Returns the area's position in the record, or -1
// on a failure.
std::int64_t PutArea(Platform& os, FileHandle target, const Range& span,
                     Writer& writer, FileHandle out, std::uint64_t& chain) {
  std::string entry;
  Put64(entry, static_cast<std::uint64_t>(span.position));
  Put32(entry, kAreaMark);
  const std::int64_t area = AreaAfter(writer.Position(), entry, span.position);
  PutEntry(writer, entry, area, chain);
  Hasher hasher;
  bool hashed = true;
  const auto copy = [&](std::int64_t from, std::int64_t to) {
    std::string bytes;
    for (std::int64_t at = from; at < to;) {
      const std::int64_t n =
          std::min<std::int64_t>(to - at, static_cast<std::int64_t>(kBlock));
      bytes.resize(static_cast<std::size_t>(n));
      if (!ReadFully(os, target, at, bytes.data(), n)) return false;
      hasher.Add(bytes.data(), bytes.size());
      writer.Put(bytes);
      at += n;
    }
    return true;
  };
  const std::int64_t first =
      std::min(span.End(), (span.position + kPiece - 1) / kPiece * kPiece);
  const std::int64_t last = std::max(first, span.End() / kPiece * kPiece);
  if (!copy(span.position, first)) return -1;
  if (last > first) {
    // A refused clone may have shared a first part: the copy overwrites it.
    if (writer.Flush() &&
        os.CloneRange(target, first, out, writer.Position(), last - first)) {
      writer.Skip(last - first);
      hashed = false;
    } else if (!copy(first, last)) {
      return -1;
    }
  }
  if (!copy(last, span.End())) return -1;
  std::string trailer;
  Put64(trailer, hashed ? std::max<std::uint64_t>(hasher.Finish(), 1) : 0);
  chain = Avalanche(
      RotateLeft(chain, 1) ^
      LoadLittle(reinterpret_cast<const unsigned char*>(trailer.data()), 8));
  writer.Put(trailer);
  return area;
}

// Clones the bytes write `w` puts below its target's old end from its
// source into the record, after an entry for target `target`, where the
// file system shares blocks: at the source's place modulo kPiece, its
// whole blocks cloned and its edges copied.  Sets w.Area where it did;
// where the clone is refused, leaves the record as it was.  False on a
// failure of the record.
bool PutWriteArea(Platform& os, PlanPlatform& plan, PlannedWrite& w,
                  std::uint32_t target, Writer& writer, FileHandle out,
                  std::uint64_t& chain) {
  std::string entry;
  Put32(entry, target + 1);
  Put64(entry, static_cast<std::uint64_t>(w.Position));
  Put64(entry, static_cast<std::uint64_t>(w.Printed));
  const std::int64_t start = writer.Position();
  const std::int64_t area = AreaAfter(start, entry, w.SourcePosition);
  // Offsets in the write of its first and last whole block in the source.
  const std::int64_t first =
      std::min(w.Printed, (w.SourcePosition + kPiece - 1) / kPiece * kPiece -
                              w.SourcePosition);
  const std::int64_t last =
      std::max(first, (w.SourcePosition + w.Printed) / kPiece * kPiece -
                          w.SourcePosition);
  if (last == first) return true;
  File source(os, os.OpenReadShared(w.SourceName));
  FileId id;
  if (!source.IsOpen() || !os.Identify(source.Handle(), id) ||
      !(id == w.Source)) {
    return true;
  }
  if (!writer.Flush()) return false;
  if (!os.CloneRange(source.Handle(), w.SourcePosition + first, out,
                     area + first, last - first)) {
    // A clone refused part way may have shared a first part past the
    // record's end.
    return os.SetSize(out, start);
  }
  PutEntry(writer, entry, area, chain);
  // The edges as the run will write them.
  const auto put = [&](std::int64_t from, std::int64_t to) {
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    if (to > from && !plan.ReadPlanned(w, from, bytes.data(), to - from)) {
      return false;
    }
    writer.Put(bytes);
    return true;
  };
  if (!put(0, first)) return false;
  writer.Skip(last - first);
  if (!put(last, w.Printed)) return false;
  w.Area = area;
  return true;
}

}  // namespace

bool WriteUndoRecord(Platform& system, PlanPlatform& plan,
                     const std::string& record, FileId& made, bool& unchanged) {
  unchanged = true;
  // The targets, in the order the run first writes them.
  std::vector<Target> targets;
  for (const PlannedWrite& w : Run.Plan.Writes) {
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.id == w.File; })) {
      continue;
    }
    auto step = std::find_if(Run.Plan.Steps.begin(), Run.Plan.Steps.end(),
                             [&](const PlannedStep& s) {
                               return s.HasTarget && s.Target == w.File;
                             });
    if (step == Run.Plan.Steps.end()) return false;
    Target t;
    t.id = w.File;
    t.system_name = step->TargetName;
    t.name = system.NameToUtf8(step->TargetName);
    t.path = system.FullName(step->TargetName);
    if (t.path.empty()) return false;
    targets.push_back(std::move(t));
  }
  Run.Plan.Recorded.clear();
  for (Target& t : targets) {
    // Read through the handle the run holds the target by: the file the
    // plan saw, whatever its name leads to now.
    const HeldFile* held = FindHeld(t.id);
    if (!held || !held->Readable) return false;
    Run.Plan.Recorded.push_back(t.id);
    t.size_before = system.SeekEnd(held->Handle);
    if (t.size_before < 0) return false;
    t.planned_end = t.size_before;
    for (const PlannedWrite& w : Run.Plan.Writes) {
      if (w.File == t.id) {
        t.planned_end = std::max(t.planned_end, w.Position + w.Length);
      }
    }
    if (t.planned_end != t.size_before) unchanged = false;
    t.spans = SpansOf(t.id, t.size_before);
    t.holes = HolesIn(system, held->Handle, t.spans);
  }

  File out(system, system.CreateNew(record));
  if (!out.IsOpen()) return false;
  if (!system.Identify(out.Handle(), made)) {
    out.Reset(kNoFile);
    return false;
  }
  Run.Plan.Record = made;
  Writer writer(system, out.Handle());
  std::string header(kUndoMagic, sizeof kUndoMagic);
  Put32(header, kUndoVersion);
  Put32(header, static_cast<std::uint32_t>(kSector));
  Put32(header, static_cast<std::uint32_t>(targets.size()));
  for (const Target& t : targets) {
    PutText(header, t.path);
    PutText(header, t.name);
    Put64(header, static_cast<std::uint64_t>(t.size_before));
    Put64(header, static_cast<std::uint64_t>(t.planned_end));
    for (const std::vector<Range>* list : {&t.holes, &t.spans}) {
      Put32(header, static_cast<std::uint32_t>(list->size()));
      for (const Range& r : *list) {
        Put64(header, static_cast<std::uint64_t>(r.position));
        Put64(header, static_cast<std::uint64_t>(r.length));
      }
    }
  }
  Put64(header, Hash64(header.data(), header.size()));
  writer.Put(header);

  // Each write's prints are taken from the bytes the pieces read for their
  // own fingerprints: one pass over a large source, not two.
  std::vector<PlannedWrite>& writes = Run.Plan.Writes;
  for (PlannedWrite& w : writes) {
    w.Prints.clear();
    w.Printed = 0;
    w.Area = -1;
    for (const Target& t : targets) {
      if (t.id == w.File) {
        w.Printed =
            std::clamp<std::int64_t>(t.size_before - w.Position, 0, w.Length);
      }
    }
  }

  // A large file source's bytes below its target's old end, cloned into
  // the record where the file system shares blocks: neither read nor
  // hashed.  Only those of a copy or a clone: bytes written from memory
  // are hashed there at no cost, where comparing them with the record would
  // read it.  Not from a file the run writes, whose bytes the run's own
  // writes may change first.
  std::uint64_t chain = 0;
  for (PlannedWrite& w : writes) {
    if (!w.Copied || w.Printed < kAreaAtLeast ||
        std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.id == w.Source; })) {
      continue;
    }
    const auto target =
        std::find_if(targets.begin(), targets.end(),
                     [&](const Target& t) { return t.id == w.File; });
    if (!PutWriteArea(system, plan, w,
                      static_cast<std::uint32_t>(target - targets.begin()),
                      writer, out.Handle(), chain)) {
      out.Reset(kNoFile);
      system.RemoveFile(record, made);
      return false;
    }
  }
  {
    std::string none;
    Put32(none, 0);
    writer.Put(none);
  }
  struct Printing {
    Hasher hasher;
    std::int64_t fed = 0;
  };
  std::map<std::size_t, Printing> printing;
  // Takes the bytes of write `i` at `data`, the next of its printed part.
  const auto print = [&](std::size_t i, std::int64_t offset, const char* data,
                         std::int64_t size) {
    PlannedWrite& w = writes[i];
    Printing& p = printing[i];
    if (offset != p.fed || offset + size > w.Printed) return false;
    while (size > 0) {
      const std::int64_t block_end =
          std::min((p.fed / kPrintBlock + 1) * kPrintBlock, w.Printed);
      const std::int64_t n = std::min(size, block_end - p.fed);
      p.hasher.Add(data, static_cast<std::size_t>(n));
      p.fed += n;
      data += n;
      size -= n;
      if (p.fed == block_end) {
        w.Prints.push_back(p.hasher.Finish());
        p.hasher = Hasher();
      }
    }
    if (p.fed == w.Printed) printing.erase(i);
    return true;
  };

  bool fine = true;
  std::uint64_t pieces = 0;
  for (const Target& t : targets) {
    const FileHandle target = FindHeld(t.id)->Handle;
    // The target's writes by position: the pieces come in order of
    // position, so each meets only the writes that reach it, not all.
    std::vector<std::size_t> by_position;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].File == t.id) by_position.push_back(i);
    }
    std::stable_sort(by_position.begin(), by_position.end(),
                     [&](std::size_t a, std::size_t b) {
                       return writes[a].Position < writes[b].Position;
                     });
    std::size_t next = 0;
    std::vector<std::size_t> reaching;
    ForPieces(t, [&](const Range& span, std::int64_t at, std::int64_t length) {
      if (!fine) return;
      const bool in_area = span.length >= kAreaAtLeast;
      if (in_area && at == span.position &&
          PutArea(system, target, span, writer, out.Handle(), chain) < 0) {
        fine = false;
        return;
      }
      while (next < by_position.size() &&
             writes[by_position[next]].Position < at + length) {
        reaching.push_back(by_position[next++]);
      }
      std::erase_if(reaching, [&](std::size_t i) {
        return writes[i].Position + writes[i].Length <= at;
      });
      std::sort(reaching.begin(), reaching.end());
      std::string bytes(static_cast<std::size_t>(length), '\0');
      if (!in_area && !ReadFully(system, target, at, bytes.data(), length)) {
        fine = false;
        return;
      }
      // The sectors as each write leaves them, in the run's order.  A
      // sector's bytes are read only where a write leaves it in part: the
      // old bytes of an area's span where it is the first write to reach
      // the sector, and the bytes of a write held in the record that covered
      // it whole before.
      std::string state = bytes;
      const std::size_t held = writes.size();  // in `state`
      const std::size_t old = held + 1;        // the old bytes, not read
      std::vector<std::size_t> as_in(
          static_cast<std::size_t>((length + kSector - 1) / kSector),
          in_area ? old : held);
      const auto sector_of = [&](std::int64_t s) {
        return std::pair{at + s * kSector,
                         std::min(at + length, at + (s + 1) * kSector)};
      };
      const auto materialise = [&](std::int64_t s) {
        std::size_t& j = as_in[static_cast<std::size_t>(s)];
        const auto [a, b] = sector_of(s);
        char* out = state.data() + (a - at);
        const std::size_t was = std::exchange(j, held);
        if (was == held) return true;
        if (was == old) return ReadFully(system, target, a, out, b - a);
        const PlannedWrite& v = writes[was];
        return plan.ReadPlanned(v, a - v.Position, out, b - a);
      };
      std::string prints;
      std::uint32_t count = 0;
      bool any_area = false;
      for (std::size_t i : reaching) {
        const PlannedWrite& w = writes[i];
        const std::int64_t low = std::max(at, w.Position);
        const std::int64_t high = std::min(at + length, w.Position + w.Length);
        if (low >= high) continue;
        const std::int64_t s_low = (low - at) / kSector;
        const std::int64_t s_high = (high - 1 - at) / kSector;
        for (std::int64_t s = s_low; s <= s_high; ++s) {
          const auto [a, b] = sector_of(s);
          const bool whole = w.Position <= a && b <= w.Position + w.Length;
          if (!whole && !materialise(s)) {
            fine = false;
            return;
          }
          as_in[static_cast<std::size_t>(s)] = whole && w.Area >= 0 ? i : held;
        }
        if (w.Area >= 0) {
          any_area = true;
        } else if (!plan.ReadPlanned(w, low - w.Position,
                                     state.data() + (low - at), high - low) ||
                   !print(i, low - w.Position, state.data() + (low - at),
                          high - low)) {
          fine = false;
          return;
        }
        for (std::int64_t s = s_low; s <= s_high; ++s) {
          // A sector the record holds whole is compared there.
          if (as_in[static_cast<std::size_t>(s)] == i) continue;
          const auto [a, b] = sector_of(s);
          const std::int64_t from = std::max(a, w.Position);
          const std::int64_t to = std::min(b, w.Position + w.Length);
          if (w.Area >= 0 &&
              !plan.ReadPlanned(w, from - w.Position,
                                state.data() + (from - at), to - from)) {
            fine = false;
            return;
          }
          Put32(prints, static_cast<std::uint32_t>(s));
          Put64(prints, Hash64(state.data() + (a - at),
                               static_cast<std::size_t>(b - a)));
          ++count;
        }
      }
      // Without the old bytes of an area's span, or the bytes of a write
      // held in the record, its writes count as a change.
      if (in_area || any_area || state != bytes) unchanged = false;
      std::string piece;
      Put64(piece, static_cast<std::uint64_t>(at));
      Put32(piece, static_cast<std::uint32_t>(length));
      if (!in_area) piece += bytes;
      Put32(piece, count);
      piece += prints;
      const std::uint64_t sum = Hash64(piece.data(), piece.size());
      Put64(piece, sum);
      chain = Avalanche(RotateLeft(chain, 1) ^ sum);
      ++pieces;
      writer.Put(piece);
    });
    if (!fine) break;
  }
  // Every printed byte came by, in order.
  fine =
      fine && printing.empty() &&
      std::all_of(writes.begin(), writes.end(), [](const PlannedWrite& w) {
        return static_cast<std::int64_t>(w.Prints.size()) ==
               (w.Area >= 0 ? 0 : (w.Printed + kPrintBlock - 1) / kPrintBlock);
      });
  if (fine) {
    std::string end(kEndMagic, sizeof kEndMagic);
    Put64(end, pieces);
    Put64(end, chain);
    writer.Put(end);
    // The record must be whole on the storage, under its name, before the
    // first byte of a target changes.
    fine = writer.Flush() && system.SyncFile(out.Handle());
  }
  out.Reset(kNoFile);
  if (fine) fine = system.SyncFolderOf(record);
  if (!fine) system.RemoveFile(record, made);
  return fine;
}

namespace {

// Reads past the header of a record read whole once already, for another
// walk over its pieces; false when it no longer reads as it did.
bool SkipHeader(Reader& in, std::uint64_t& chain) {
  std::vector<Target> read_again;
  return ReadHeader(in, read_again, chain);
}

// Finds each of `targets` by its full name, else by the name given, from the
// folder of `record`; reports each one not found.
bool FindTargets(
    Platform& system, const std::string& record, std::vector<Target>& targets,
    const std::function<void(Failure, const std::string&)>& report) {
  bool found = true;
  for (Target& t : targets) {
    std::vector<std::string> names = {system.NameFromUtf8(t.path)};
    const std::string given = system.NameFromUtf8(t.name);
    names.push_back(IsAbsolute(given) ? given : FolderOf(record) + given);
    // A record made on the other system names folders with its separator.
    std::string slashed = names.back();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed != names.back()) names.push_back(slashed);
    for (const std::string& name : names) {
      if (!system.FileExists(name)) continue;
      t.system_name = name;
      break;
    }
    if (t.system_name.empty()) {
      report(Failure::kWrongFile, given);
      found = false;
    }
  }
  return found;
}

// Proves every recorded sector of `targets` to hold its bytes from before
// the run or those some first writes of the run left, and no target to be
// longer than the run would have made it; each place where that fails goes
// to `unexpected` (one per span).  False when the record cannot be read
// again as it was.
bool FindUnexpected(Platform& system, const std::vector<Target>& targets,
                    const std::function<bool(File&)>& open_record,
                    std::vector<std::int64_t>& unexpected) {
  // Every sector must hold its bytes before the run or those a first part
  // of the run's writes left; one report per span that does not.
  std::size_t current = targets.size();
  File target(system, kNoFile);
  std::int64_t size = 0;
  File file(system, kNoFile);
  if (!open_record(file)) return false;
  Reader in(system, file.Handle());
  std::uint64_t chain;
  if (!SkipHeader(in, chain)) return false;
  std::vector<bool> bad;
  auto open_target = [&](std::size_t i) {
    current = i;
    target.Reset(system.OpenReadShared(targets[i].system_name));
    size = target.IsOpen() ? system.SeekEnd(target.Handle()) : -1;
    if (size > targets[i].planned_end) {
      unexpected.push_back(targets[i].planned_end);
    }
    bad.assign(targets[i].spans.size(), false);
  };
  if (!ReadPieces(in, targets, chain, [&](std::size_t i, const Piece& piece) {
        if (i != current) open_target(i);
        const Target& t = targets[i];
        const std::int64_t length = std::ssize(piece.bytes);
        std::string now(piece.bytes.size(), '\0');
        const std::int64_t got =
            target.IsOpen() && size >= 0
                ? ReadUpTo(system, target.Handle(), piece.position, now.data(),
                           length)
                : 0;
        // The bytes of writes held in the record over this piece.
        std::vector<std::pair<Range, std::string>> written;
        for (const Target::WriteArea& w : t.write_areas) {
          const std::int64_t low = std::max(w.place.position, piece.position);
          const std::int64_t high =
              std::min(w.place.End(), piece.position + length);
          if (low >= high) continue;
          auto& [place, bytes] = written.emplace_back();
          place = Range{low, high - low};
          if (!in.ReadAt(w.area + (low - w.place.position), bytes,
                         high - low)) {
            return false;
          }
        }
        for (std::int64_t s = 0; s * kSector < length; ++s) {
          const std::int64_t at = s * kSector;
          const std::int64_t n = std::min(kSector, length - at);
          const char* was = piece.bytes.data() + at;
          if (got >= at + n && std::memcmp(now.data() + at, was,
                                           static_cast<std::size_t>(n)) == 0) {
            continue;
          }
          if (got >= at + n) {
            const std::uint64_t print =
                Hash64(now.data() + at, static_cast<std::size_t>(n));
            if (std::any_of(piece.prints.begin(), piece.prints.end(),
                            [&](const auto& p) {
                              return p.first == s && p.second == print;
                            })) {
              continue;
            }
            // Or as a write held in the record that covers it whole.
            const std::int64_t where = piece.position + at;
            if (std::any_of(written.begin(), written.end(), [&](const auto& w) {
                  return w.first.position <= where &&
                         where + n <= w.first.End() &&
                         std::memcmp(
                             now.data() + at,
                             w.second.data() + (where - w.first.position),
                             static_cast<std::size_t>(n)) == 0;
                })) {
              continue;
            }
          }
          // The first byte that differs from the bytes before the run.
          std::int64_t first = at;
          while (first < at + n && first < got &&
                 now[static_cast<std::size_t>(first)] ==
                     piece.bytes[static_cast<std::size_t>(first)]) {
            ++first;
          }
          const std::int64_t where = piece.position + first;
          const auto span =
              std::find_if(t.spans.begin(), t.spans.end(), [&](const Range& r) {
                return r.position <= where && where < r.End();
              });
          const std::size_t index =
              static_cast<std::size_t>(span - t.spans.begin());
          if (index < bad.size() && !bad[index]) {
            bad[index] = true;
            unexpected.push_back(where);
          }
        }
        return true;
      })) {
    return false;
  }
  // A target with nothing recorded within its old size is still held to
  // its end.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].spans.empty()) open_target(i);
  }
  return true;
}

// Gives each of `targets` its size from before the run, writes back only the
// sectors that differ, frees the holes it had and syncs each target it
// changed; through `held` where given, else by name.  Marks in `failed` each
// target it could not put back.  False when the record cannot be read again
// as it was.
bool PutBack(Platform& system, const std::vector<Target>& targets,
             const std::function<bool(File&)>& open_record,
             const std::vector<FileHandle>* held, std::vector<bool>& failed) {
  // Sizes first, then the sectors that differ, then the holes.
  std::size_t current = targets.size();
  File target(system, kNoFile);
  std::vector<bool> changed(targets.size(), false);
  auto fail = [&](std::size_t i) { failed[i] = true; };
  FileHandle handle = kNoFile;
  auto finish = [&]() {
    if (current >= targets.size() || handle == kNoFile) return;
    const Target& t = targets[current];
    if (changed[current]) {
      for (const Range& hole : t.holes) {
        system.PunchHole(handle, hole.position, hole.length);
      }
      if (!system.SyncFile(handle)) fail(current);
    }
    target.Reset(kNoFile);
    handle = kNoFile;
  };
  auto start = [&](std::size_t i) {
    finish();
    current = i;
    const Target& t = targets[i];
    target.Reset(held ? kNoFile : system.OpenReadWrite(t.system_name));
    handle = held ? (*held)[i] : target.Handle();
    const std::int64_t size = handle != kNoFile ? system.SeekEnd(handle) : -1;
    if (size < 0) {
      fail(i);
      return;
    }
    if (size != t.size_before) {
      if (!system.SetSize(handle, t.size_before)) fail(i);
      changed[i] = true;
    }
  };
  File file(system, kNoFile);
  if (!open_record(file)) return false;
  Reader in(system, file.Handle());
  std::uint64_t chain;
  if (!SkipHeader(in, chain)) return false;
  const bool whole =
      ReadPieces(in, targets, chain, [&](std::size_t i, const Piece& piece) {
        if (i != current) start(i);
        if (failed[i]) return true;
        const std::int64_t length = std::ssize(piece.bytes);
        std::string now(piece.bytes.size(), '\0');
        const std::int64_t got =
            ReadUpTo(system, handle, piece.position, now.data(), length);
        // Runs of sectors that differ go back in one write each.
        std::int64_t s = 0;
        while (s < length) {
          const std::int64_t n = std::min(kSector, length - s);
          if (got >= s + n &&
              std::memcmp(now.data() + s, piece.bytes.data() + s,
                          static_cast<std::size_t>(n)) == 0) {
            s += n;
            continue;
          }
          std::int64_t e = s + n;
          while (e < length) {
            const std::int64_t m = std::min(kSector, length - e);
            if (got >= e + m &&
                std::memcmp(now.data() + e, piece.bytes.data() + e,
                            static_cast<std::size_t>(m)) == 0) {
              break;
            }
            e += m;
          }
          changed[i] = true;
          // A whole block of an area is shared again, not written: no new
          // space, even on a full file system.
          const bool shared = piece.area >= 0 && s == 0 && e == length &&
                              length == kPiece &&
                              system.CloneRange(file.Handle(), piece.area,
                                                handle, piece.position, length);
          if (!shared && !system.WriteAt(handle, piece.position + s,
                                         piece.bytes.data() + s,
                                         static_cast<std::size_t>(e - s))) {
            fail(i);
            return true;
          }
          s = e;
        }
        return true;
      });
  // Targets with no sectors recorded still get their size back.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].spans.empty()) start(i);
  }
  finish();
  return whole;
}

}  // namespace

Failure TakeBack(Platform& system, const std::string& record, bool check,
                 const std::function<void(Failure, const std::string&)>& report,
                 const FileId* made, const std::vector<FileHandle>* held) {
  FileId record_id;
  auto open_record = [&](File& file) {
    file.Reset(system.OpenReadShared(record));
    FileId id;
    return file.IsOpen() && system.Identify(file.Handle(), id) &&
           (made ? id == *made : true) &&
           (record_id == FileId{} ? (record_id = id, true) : id == record_id);
  };

  // The whole record is read and proven first.
  std::vector<Target> targets;
  {
    File file(system, kNoFile);
    if (!open_record(file)) return Failure::kWrongSource;
    Reader in(system, file.Handle());
    std::uint64_t chain;
    if (!ReadHeader(in, targets, chain) ||
        !ReadPieces(in, targets, chain,
                    [](std::size_t, const Piece&) { return true; })) {
      return Failure::kWrongSource;
    }
  }

  if (held && held->size() != targets.size()) return Failure::kWrongSource;
  if (!held && !FindTargets(system, record, targets, report)) {
    return Failure::kWrongFile;
  }

  // Places found changed, reported once no file is open.
  std::vector<std::int64_t> unexpected;
  if (check && !FindUnexpected(system, targets, open_record, unexpected)) {
    return Failure::kWrongSource;
  }
  if (!unexpected.empty()) {
    for (std::int64_t where : unexpected) {
      report(Failure::kUnexpectedBytes, std::to_string(where));
    }
    return Failure::kUnexpectedBytes;
  }

  std::vector<bool> failed(targets.size(), false);
  if (!PutBack(system, targets, open_record, held, failed)) {
    return Failure::kWrongSource;
  }
  Failure result = Failure::kNone;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (failed[i]) {
      report(Failure::kWriteFailed, system.NameFromUtf8(targets[i].name));
      result = Failure::kWriteFailed;
    }
  }
  return result;
}

}  // namespace velkor
