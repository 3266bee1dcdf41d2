#include "undo.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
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
// The most any size or position in a record may be: far above any file's,
// and far enough below the largest number that no sum of two overflows.
constexpr std::uint64_t kMostSize = std::uint64_t{1} << 62;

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
  std::string path;         // UTF-8, absolute
  std::string name;         // UTF-8, as given
  std::string relative;     // UTF-8, from the record's folder; empty: none
  FileId id;                // as the system knew it when the run was made
  std::int64_t birth = -1;  // its birth time then; -1: not kept
  std::int64_t size_before = 0;
  std::int64_t planned_end = 0;
  std::vector<Range> holes;
  // The sectors the run writes within the size before the run, merged.
  std::vector<Range> spans;
  // The bytes the run writes within the size before the run, merged: a
  // byte of a span outside them is never the run's.
  std::vector<Range> places;
  // The bytes before the run of the sector that holds the old end, from
  // its start: those outside every place prove the file by its content.
  std::string end_sector;
  // Bytes of writes held in the record (position in the record, the place
  // in the target they go to).
  struct WriteArea {
    std::int64_t area;
    Range place;
  };
  std::vector<WriteArea> write_areas;
  std::string system_name;  // the name the system opens it by
  FileId found;             // the file found under it, once proven
  bool missing = false;     // not found, or not proven: left alone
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
// Stops at the first `each` that returns false, and then returns false: a
// damaged record may name spans of any length.
template <typename Each>
bool ForPieces(const Target& t, Each each) {
  for (const Range& span : t.spans) {
    for (std::int64_t at = span.position; at < span.End();) {
      const std::int64_t next =
          std::min(span.End(), (at / kPiece + 1) * kPiece);
      if (!each(span, at, next - at)) return false;
      at = next;
    }
  }
  return true;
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
  // Takes `size` bytes that must all be zero: a pad.
  bool Zeros(std::int64_t size) {
    char chunk[4096];
    while (size > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof chunk));
      if (!Get(chunk, n) ||
          std::any_of(chunk, chunk + n, [](char c) { return c != 0; })) {
        return false;
      }
      size -= static_cast<std::int64_t>(n);
    }
    return true;
  }
  // Takes `size` bytes into `hasher` only.
  bool Hash(std::int64_t size, Hasher& hasher) {
    std::string chunk;
    while (size > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(size, static_cast<std::int64_t>(kBlock)));
      chunk.resize(n);
      if (!Get(chunk.data(), n)) return false;
      hasher.Add(chunk.data(), n);
      size -= static_cast<std::int64_t>(n);
    }
    return true;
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
  // Checked before any sum is made of them: a damaged record may hold any
  // numbers.
  if (position > kMostSize || length > kMostSize - position) return false;
  r.position = static_cast<std::int64_t>(position);
  r.length = static_cast<std::int64_t>(length);
  return r.length > 0;
}

// Takes a list of ranges, each within [0, limit), in order and apart.
bool TakeRanges(Reader& in, std::string& seen, std::vector<Range>& list,
                std::int64_t limit) {
  std::uint32_t n;
  if (!in.Take32(seen, n) || n > kMostEntries) return false;
  list.clear();
  for (std::uint32_t k = 0; k < n; ++k) {
    Range& r = list.emplace_back();
    if (!TakeRange(in, seen, r) || r.End() > limit ||
        (k > 0 && r.position < list[k - 1].End())) {
      return false;
    }
  }
  return true;
}

bool TakeText(Reader& in, std::string& seen, std::string& text) {
  std::uint32_t length;
  return in.Take32(seen, length) && length <= kMostNameBytes &&
         in.Take(seen, &text, length);
}

// Takes one target's entry of the header.
bool TakeTarget(Reader& in, std::string& seen, Target& t) {
  std::uint64_t birth, size, end;
  if (!TakeText(in, seen, t.path) || !TakeText(in, seen, t.name) ||
      !TakeText(in, seen, t.relative) || !in.Take64(seen, t.id.volume) ||
      !in.Take64(seen, t.id.high) || !in.Take64(seen, t.id.low) ||
      !in.Take64(seen, birth) || !in.Take64(seen, size) ||
      !in.Take64(seen, end)) {
    return false;
  }
  t.birth = static_cast<std::int64_t>(birth);
  if (size > kMostSize || end > kMostSize || end < size) return false;
  t.size_before = static_cast<std::int64_t>(size);
  t.planned_end = static_cast<std::int64_t>(end);
  if (!TakeRanges(in, seen, t.holes, t.size_before) ||
      !TakeRanges(in, seen, t.spans, t.size_before) ||
      !TakeRanges(in, seen, t.places, t.size_before) ||
      !TakeText(in, seen, t.end_sector)) {
    return false;
  }
  const std::int64_t sector_start =
      t.size_before == 0 ? 0 : (t.size_before - 1) / kSector * kSector;
  return std::ssize(t.end_sector) == t.size_before - sector_start;
}

// Reads and checks the header of an open record, and the writes' bytes
// that follow it, with `chain` the start of the chain of hashes the end
// holds.  With `verify`, the writes' bytes and pads are read to their
// checksums; a walk over a record read whole once already skips them.
bool ReadHeader(Reader& in, std::vector<Target>& targets, std::uint64_t& chain,
                bool verify) {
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
    if (!TakeTarget(in, seen, targets.emplace_back())) return false;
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
    if (verify && !in.Zeros(pad)) return false;
    if (!verify) in.Skip(pad);
    targets[target - 1].write_areas.push_back({in.Position(), place});
    Hasher hasher;
    if (verify && !in.Hash(place.length, hasher)) return false;
    if (!verify) in.Skip(place.length);
    std::uint64_t area_sum;
    if (!in.Take64(ignored, area_sum) ||
        (verify && area_sum != hasher.Finish())) {
      return false;
    }
    chain = Avalanche(RotateLeft(chain, 1) ^ area_sum);
  }
  return false;
}

// Takes a piece's position, which must be `at`, and its length field.
bool TakePieceHead(Reader& in, std::string& seen, std::int64_t at,
                   std::uint32_t& size) {
  std::uint64_t position;
  return in.Take64(seen, position) &&
         position == static_cast<std::uint64_t>(at) && in.Take32(seen, size);
}

// Where a span's area lies in the record, and its checksum as it is read.
struct AreaRead {
  std::int64_t area = -1;  // -1: the span has none
  std::uint64_t sum = 0;
  Hasher hasher;
};

// Takes the rest of the entry of `span`'s area, whose head is in `seen`:
// its pad field, checksum, pad and bytes (their checksum follows them).
bool TakeArea(Reader& in, const Range& span, std::string& seen,
              std::uint64_t& chain, AreaRead& area) {
  // The span's bytes, after the padding that puts them at their place
  // modulo kPiece.
  std::uint32_t pad;
  std::uint64_t sum;
  std::string ignored;
  if (!in.Take32(seen, pad) || pad >= kPiece || !in.Take64(ignored, sum) ||
      sum != Hash64(seen.data(), seen.size()) ||
      (in.Position() + pad) % kPiece != span.position % kPiece) {
    return false;
  }
  chain = Avalanche(RotateLeft(chain, 1) ^ sum);
  if (!in.Zeros(pad)) return false;
  area.area = in.Position();
  in.Skip(span.length);
  if (!in.Take64(ignored, area.sum)) return false;
  chain = Avalanche(RotateLeft(chain, 1) ^ area.sum);
  area.hasher = Hasher();
  return true;
}

// Takes the piece of `span` at `at`, `length` bytes, into `piece`, and the
// area before it where the span has one; its bytes come from the area
// where there is one, whose checksum is compared at the span's last piece.
bool TakePiece(Reader& in, const Range& span, std::int64_t at,
               std::int64_t length, std::uint64_t& chain, AreaRead& area,
               Piece& piece) {
  std::string seen;
  std::uint32_t size, count;
  if (!TakePieceHead(in, seen, at, size)) return false;
  if (at == span.position) area.area = -1;
  if (at == span.position && size == kAreaMark) {
    if (!TakeArea(in, span, seen, chain, area)) return false;
    seen.clear();
    if (!TakePieceHead(in, seen, at, size)) return false;
  }
  piece.position = at;
  if (area.area >= 0) piece.area = area.area + (at - span.position);
  if (size != length ||
      (area.area < 0 ? !in.Take(seen, &piece.bytes, size)
                     : !in.ReadAt(piece.area, piece.bytes, size)) ||
      !in.Take32(seen, count) || count > kMostEntries) {
    return false;
  }
  if (area.area >= 0) {
    area.hasher.Add(piece.bytes.data(), piece.bytes.size());
    if (at + length == span.End() && area.hasher.Finish() != area.sum) {
      return false;
    }
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    auto& [sector, print] = piece.prints.emplace_back();
    if (!in.Take32(seen, sector) || !in.Take64(seen, print) ||
        sector >= (size + kSector - 1) / kSector) {
      return false;
    }
  }
  std::uint64_t sum;
  std::string ignored;
  if (!in.Take64(ignored, sum) || sum != Hash64(seen.data(), seen.size())) {
    return false;
  }
  chain = Avalanche(RotateLeft(chain, 1) ^ sum);
  return true;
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
    AreaRead area;
    fine = ForPieces(targets[i], [&](const Range& span, std::int64_t at,
                                     std::int64_t length) {
      Piece piece;
      if (!TakePiece(in, span, at, length, chain, area, piece)) return false;
      ++pieces;
      return each(i, piece);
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

// `spans` widened to multiples of kPiece within [0, size), merged: a hole
// punched back frees a file system's block only where it covers the block
// whole, and a run's sector seldom does.
std::vector<Range> Widened(const std::vector<Range>& spans, std::int64_t size) {
  std::vector<std::pair<std::int64_t, std::int64_t>> wide;
  for (const Range& r : spans) {
    wide.emplace_back(r.position / kPiece * kPiece,
                      std::min(size, (r.End() + kPiece - 1) / kPiece * kPiece));
  }
  std::vector<Range> merged;
  for (const auto& [low, high] : MergedRanges(std::move(wide))) {
    merged.push_back(Range{low, high - low});
  }
  return merged;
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

// Adds the bytes [position, position + size) of `file` to `hasher`.
bool HashRange(Platform& os, FileHandle file, std::int64_t position,
               std::int64_t size, Hasher& hasher) {
  std::string bytes;
  for (std::int64_t at = position; at < position + size;) {
    const std::int64_t n = std::min<std::int64_t>(
        position + size - at, static_cast<std::int64_t>(kBlock));
    bytes.resize(static_cast<std::size_t>(n));
    if (!ReadFully(os, file, at, bytes.data(), n)) return false;
    hasher.Add(bytes.data(), bytes.size());
    at += n;
  }
  return true;
}

// Puts the checksum `sum` of the bytes just put, taken into `chain`.
void PutSum(Writer& writer, std::uint64_t sum, std::uint64_t& chain) {
  std::string trailer;
  Put64(trailer, sum);
  chain = Avalanche(RotateLeft(chain, 1) ^ sum);
  writer.Put(trailer);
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
// Hash64.  Whole blocks are cloned from the target where the file system
// shares them; where it refuses, they are copied through memory like the
// edges.  Returns the area's position in the record, or -1
// on a failure.
std::int64_t PutArea(Platform& os, FileHandle target, const Range& span,
                     Writer& writer, FileHandle out, std::uint64_t& chain) {
  std::string entry;
  Put64(entry, static_cast<std::uint64_t>(span.position));
  Put32(entry, kAreaMark);
  const std::int64_t area = AreaAfter(writer.Position(), entry, span.position);
  PutEntry(writer, entry, area, chain);
  Hasher hasher;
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
    const std::int64_t at = writer.Position();
    if (writer.Flush() && os.CloneRange(target, first, out, at, last - first)) {
      // The clone keeps the space shared; its bytes are read once, from the
      // record itself, so that a take-back can prove them.
      if (!HashRange(os, out, at, last - first, hasher)) return -1;
      writer.Skip(last - first);
    } else if (!copy(first, last)) {
      return -1;
    }
  }
  if (!copy(last, span.End())) return -1;
  PutSum(writer, hasher.Finish(), chain);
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
  File source(os, OpenAs(os, w.SourceName, w.Source));
  if (!source.IsOpen()) return true;
  if (!writer.Flush()) return false;
  if (!os.CloneRange(source.Handle(), w.SourcePosition + first, out,
                     area + first, last - first)) {
    // A clone refused part way may have shared a first part past the
    // record's end.
    return os.SetSize(out, start);
  }
  PutEntry(writer, entry, area, chain);
  // The edges as the run will write them, and the blocks between read once
  // from the record, all under one checksum.
  Hasher hasher;
  const auto put = [&](std::int64_t from, std::int64_t to) {
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    if (to > from && !plan.ReadPlanned(w, from, bytes.data(), to - from)) {
      return false;
    }
    hasher.Add(bytes.data(), bytes.size());
    writer.Put(bytes);
    return true;
  };
  if (!put(0, first) ||
      !HashRange(os, out, area + first, last - first, hasher)) {
    return false;
  }
  writer.Skip(last - first);
  if (!put(last, w.Printed)) return false;
  PutSum(writer, hasher.Finish(), chain);
  w.Area = area;
  return true;
}

// The bytes the writes of `id` put below `size`, merged.
std::vector<Range> PlacesOf(const FileId& id, std::int64_t size) {
  std::vector<std::pair<std::int64_t, std::int64_t>> bytes;
  for (const PlannedWrite& w : Run.Plan.Writes) {
    if (!(w.File == id) || w.Position >= size) continue;
    bytes.emplace_back(w.Position, std::min(size, w.Position + w.Length));
  }
  std::vector<Range> places;
  for (const auto& [low, high] : MergedRanges(std::move(bytes))) {
    places.push_back(Range{low, high - low});
  }
  return places;
}

// The folders of an absolute name, "." and ".." taken as they read.
std::vector<std::string> PartsOf(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') {
      part += name[i];
      continue;
    }
    if (part == "..") {
      if (parts.size() > 1) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    } else if (i == 0 || (parts.empty() && !part.empty())) {
      parts.push_back(part);  // the root, or a drive
    }
    part.clear();
  }
  return parts;
}

// `path` as reached from the folder of `record`, both absolute; empty where
// they have no root in common.
std::string RelativeName(const std::string& path, const std::string& record) {
  std::vector<std::string> to = PartsOf(path);
  std::vector<std::string> from = PartsOf(record);
  if (from.empty() || to.empty() || from[0] != to[0]) return "";
  from.pop_back();  // the record's own name
  std::size_t common = 0;
  while (common < from.size() && common + 1 < to.size() &&
         from[common] == to[common]) {
    ++common;
  }
  const char separator = path.find('\\') != std::string::npos ? '\\' : '/';
  std::string relative;
  for (std::size_t i = common; i < from.size(); ++i) {
    relative += "..";
    relative += separator;
  }
  for (std::size_t i = common; i < to.size(); ++i) {
    relative += to[i];
    if (i + 1 < to.size()) relative += separator;
  }
  return relative;
}

// Writes an undo record from the plan, in the order the record reads:
// header, the writes' areas, the pieces, the end.
class RecordWriter {
 public:
  RecordWriter(Platform& system, PlanPlatform& plan)
      : system_(system), plan_(plan), writes_(Run.Plan.Writes) {}

  // The targets, in the order the run first writes them, read through the
  // handles the run holds them by.  False with `blame` the name at fault.
  bool Collect(std::string& blame);
  // The header, into the new file `record`.
  bool Header(const std::string& record, FileId& made);
  bool WriteAreas();
  bool Pieces();
  // The end; then the record and its folder synced.
  bool End(const std::string& record);
  void Discard(const std::string& record, const FileId& made) {
    out_.Reset(kNoFile);
    system_.RemoveFile(record, made);
  }
  bool unchanged = true;

 private:
  // The pieces of one target: each meets only the writes that reach it.
  bool TargetPieces(const Target& t);
  bool Piece(FileHandle target, const Range& span, std::int64_t at,
             std::int64_t length, const std::vector<std::size_t>& reaching);
  // Puts a piece: its bytes before the run (none where an area holds
  // them), then `count` fingerprints.
  void PutPiece(std::int64_t at, std::int64_t length, const std::string& bytes,
                std::uint32_t count, const std::string& prints);
  // Takes the bytes of write `i` at `data`, the next of its printed part.
  bool Print(std::size_t i, std::int64_t offset, const char* data,
             std::int64_t size);

  Platform& system_;
  PlanPlatform& plan_;
  std::vector<PlannedWrite>& writes_;
  std::vector<Target> targets_;
  File out_{system_, kNoFile};
  std::unique_ptr<Writer> writer_;
  std::uint64_t chain_ = 0;
  std::uint64_t pieces_ = 0;
  struct Printing {
    Hasher hasher;
    std::int64_t fed = 0;
  };
  std::map<std::size_t, Printing> printing_;
};

bool RecordWriter::Collect(std::string& blame) {
  for (const PlannedWrite& w : writes_) {
    if (std::any_of(targets_.begin(), targets_.end(),
                    [&](const Target& t) { return t.id == w.File; })) {
      continue;
    }
    auto step = std::find_if(Run.Plan.Steps.begin(), Run.Plan.Steps.end(),
                             [&](const PlannedStep& s) {
                               return s.HasTarget && s.Target == w.File;
                             });
    if (step == Run.Plan.Steps.end()) return false;
    Target& t = targets_.emplace_back();
    t.id = w.File;
    t.system_name = step->TargetName;
    t.name = system_.NameToUtf8(step->TargetName);
    t.path = system_.FullName(step->TargetName);
    if (t.path.empty()) return false;
  }
  Run.Plan.Recorded.clear();
  for (Target& t : targets_) {
    // Read through the handle the run holds the target by: the file the
    // plan saw, whatever its name leads to now.
    const HeldFile* held = FindHeld(t.id);
    if (!held || !held->Readable) {
      blame = t.system_name;
      return false;
    }
    Run.Plan.Recorded.push_back(t.id);
    t.size_before = system_.SeekEnd(held->Handle);
    if (t.size_before < 0) return false;
    t.birth = system_.BirthTime(held->Handle);
    t.planned_end = t.size_before;
    for (const PlannedWrite& w : writes_) {
      if (w.File == t.id) {
        t.planned_end = std::max(t.planned_end, w.Position + w.Length);
      }
    }
    if (t.planned_end != t.size_before) unchanged = false;
    t.spans = SpansOf(t.id, t.size_before);
    t.places = PlacesOf(t.id, t.size_before);
    t.holes = HolesIn(system_, held->Handle, Widened(t.spans, t.size_before));
    const std::int64_t start =
        t.size_before == 0 ? 0 : (t.size_before - 1) / kSector * kSector;
    t.end_sector.resize(static_cast<std::size_t>(t.size_before - start));
    if (!ReadFully(system_, held->Handle, start, t.end_sector.data(),
                   t.size_before - start)) {
      return false;
    }
  }
  return true;
}

bool RecordWriter::Header(const std::string& record, FileId& made) {
  out_.Reset(system_.CreateNew(record));
  if (!out_.IsOpen()) return false;
  if (!system_.Identify(out_.Handle(), made)) {
    out_.Reset(kNoFile);
    return false;
  }
  Run.Plan.Record = made;
  writer_ = std::make_unique<Writer>(system_, out_.Handle());
  const std::string record_path = system_.NameToUtf8(system_.FullName(record));
  std::string header(kUndoMagic, sizeof kUndoMagic);
  Put32(header, kUndoVersion);
  Put32(header, static_cast<std::uint32_t>(kSector));
  Put32(header, static_cast<std::uint32_t>(targets_.size()));
  for (const Target& t : targets_) {
    PutText(header, t.path);
    PutText(header, t.name);
    PutText(header,
            record_path.empty() ? "" : RelativeName(t.path, record_path));
    Put64(header, t.id.volume);
    Put64(header, t.id.high);
    Put64(header, t.id.low);
    Put64(header, static_cast<std::uint64_t>(t.birth));
    Put64(header, static_cast<std::uint64_t>(t.size_before));
    Put64(header, static_cast<std::uint64_t>(t.planned_end));
    for (const std::vector<Range>* list : {&t.holes, &t.spans, &t.places}) {
      Put32(header, static_cast<std::uint32_t>(list->size()));
      for (const Range& r : *list) {
        Put64(header, static_cast<std::uint64_t>(r.position));
        Put64(header, static_cast<std::uint64_t>(r.length));
      }
    }
    PutText(header, t.end_sector);
  }
  Put64(header, Hash64(header.data(), header.size()));
  writer_->Put(header);
  return true;
}

bool RecordWriter::WriteAreas() {
  // Each write's prints are taken from the bytes the pieces read for their
  // own fingerprints: one pass over a large source, not two.
  for (PlannedWrite& w : writes_) {
    w.Prints.clear();
    w.Printed = 0;
    w.Area = -1;
    for (const Target& t : targets_) {
      if (t.id == w.File) {
        w.Printed =
            std::clamp<std::int64_t>(t.size_before - w.Position, 0, w.Length);
      }
    }
  }
  // A large file source's bytes below its target's old end, cloned into
  // the record where the file system shares blocks.  Only those of a copy
  // or a clone: bytes written from memory are hashed there at no cost,
  // where comparing them with the record would read it.  Not from a file
  // the run writes, whose bytes the run's own writes may change first.
  for (PlannedWrite& w : writes_) {
    if (!w.Copied || w.Printed < kAreaAtLeast ||
        std::any_of(targets_.begin(), targets_.end(),
                    [&](const Target& t) { return t.id == w.Source; })) {
      continue;
    }
    const auto target =
        std::find_if(targets_.begin(), targets_.end(),
                     [&](const Target& t) { return t.id == w.File; });
    if (!PutWriteArea(system_, plan_, w,
                      static_cast<std::uint32_t>(target - targets_.begin()),
                      *writer_, out_.Handle(), chain_)) {
      return false;
    }
  }
  std::string none;
  Put32(none, 0);
  writer_->Put(none);
  return true;
}

bool RecordWriter::Print(std::size_t i, std::int64_t offset, const char* data,
                         std::int64_t size) {
  PlannedWrite& w = writes_[i];
  Printing& p = printing_[i];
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
  if (p.fed == w.Printed) printing_.erase(i);
  return true;
}

bool RecordWriter::Pieces() {
  for (const Target& t : targets_) {
    if (!TargetPieces(t)) return false;
  }
  // Every printed byte came by, in order.
  return printing_.empty() &&
         std::all_of(writes_.begin(), writes_.end(), [](const PlannedWrite& w) {
           return static_cast<std::int64_t>(w.Prints.size()) ==
                  (w.Area >= 0 ? 0
                               : (w.Printed + kPrintBlock - 1) / kPrintBlock);
         });
}

bool RecordWriter::TargetPieces(const Target& t) {
  const FileHandle target = FindHeld(t.id)->Handle;
  // The target's writes by position: the pieces come in order of position.
  std::vector<std::size_t> by_position;
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i].File == t.id) by_position.push_back(i);
  }
  std::stable_sort(by_position.begin(), by_position.end(),
                   [&](std::size_t a, std::size_t b) {
                     return writes_[a].Position < writes_[b].Position;
                   });
  std::size_t next = 0;
  std::vector<std::size_t> reaching;
  return ForPieces(
      t, [&](const Range& span, std::int64_t at, std::int64_t length) {
        while (next < by_position.size() &&
               writes_[by_position[next]].Position < at + length) {
          reaching.push_back(by_position[next++]);
        }
        std::erase_if(reaching, [&](std::size_t i) {
          return writes_[i].Position + writes_[i].Length <= at;
        });
        std::sort(reaching.begin(), reaching.end());
        return Piece(target, span, at, length, reaching);
      });
}

bool RecordWriter::Piece(FileHandle target, const Range& span, std::int64_t at,
                         std::int64_t length,
                         const std::vector<std::size_t>& reaching) {
  const bool in_area = span.length >= kAreaAtLeast;
  if (in_area && at == span.position &&
      PutArea(system_, target, span, *writer_, out_.Handle(), chain_) < 0) {
    return false;
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (!in_area && !ReadFully(system_, target, at, bytes.data(), length)) {
    return false;
  }
  // The sectors as each write leaves them, in the run's order.  A sector's
  // bytes are read only where a write leaves it in part: the old bytes of
  // an area's span where it is the first write to reach the sector, and
  // the bytes of a write held in the record that covered it whole before.
  std::string state = bytes;
  const std::size_t held = writes_.size();  // in `state`
  const std::size_t old = held + 1;         // the old bytes, not read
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
    char* into = state.data() + (a - at);
    const std::size_t was = std::exchange(j, held);
    if (was == held) return true;
    if (was == old) return ReadFully(system_, target, a, into, b - a);
    const PlannedWrite& v = writes_[was];
    return plan_.ReadPlanned(v, a - v.Position, into, b - a);
  };
  std::string prints;
  std::uint32_t count = 0;
  bool any_area = false;
  for (std::size_t i : reaching) {
    const PlannedWrite& w = writes_[i];
    const std::int64_t low = std::max(at, w.Position);
    const std::int64_t high = std::min(at + length, w.Position + w.Length);
    if (low >= high) continue;
    const std::int64_t s_low = (low - at) / kSector;
    const std::int64_t s_high = (high - 1 - at) / kSector;
    for (std::int64_t s = s_low; s <= s_high; ++s) {
      const auto [a, b] = sector_of(s);
      const bool whole = w.Position <= a && b <= w.Position + w.Length;
      if (!whole && !materialise(s)) return false;
      as_in[static_cast<std::size_t>(s)] = whole && w.Area >= 0 ? i : held;
    }
    if (w.Area >= 0) {
      any_area = true;
    } else if (!plan_.ReadPlanned(w, low - w.Position,
                                  state.data() + (low - at), high - low) ||
               !Print(i, low - w.Position, state.data() + (low - at),
                      high - low)) {
      return false;
    }
    for (std::int64_t s = s_low; s <= s_high; ++s) {
      // A sector the record holds whole is compared there.
      if (as_in[static_cast<std::size_t>(s)] == i) continue;
      const auto [a, b] = sector_of(s);
      const std::int64_t from = std::max(a, w.Position);
      const std::int64_t to = std::min(b, w.Position + w.Length);
      if (w.Area >= 0 &&
          !plan_.ReadPlanned(w, from - w.Position, state.data() + (from - at),
                             to - from)) {
        return false;
      }
      Put32(prints, static_cast<std::uint32_t>(s));
      Put64(prints,
            Hash64(state.data() + (a - at), static_cast<std::size_t>(b - a)));
      ++count;
    }
  }
  // Without the old bytes of an area's span, or the bytes of a write held
  // in the record, its writes count as a change.
  if (in_area || any_area || state != bytes) unchanged = false;
  PutPiece(at, length, in_area ? "" : bytes, count, prints);
  return true;
}

void RecordWriter::PutPiece(std::int64_t at, std::int64_t length,
                            const std::string& bytes, std::uint32_t count,
                            const std::string& prints) {
  std::string piece;
  Put64(piece, static_cast<std::uint64_t>(at));
  Put32(piece, static_cast<std::uint32_t>(length));
  piece += bytes;
  Put32(piece, count);
  piece += prints;
  const std::uint64_t sum = Hash64(piece.data(), piece.size());
  Put64(piece, sum);
  chain_ = Avalanche(RotateLeft(chain_, 1) ^ sum);
  ++pieces_;
  writer_->Put(piece);
}

bool RecordWriter::End(const std::string& record) {
  std::string end(kEndMagic, sizeof kEndMagic);
  Put64(end, pieces_);
  Put64(end, chain_);
  writer_->Put(end);
  // The record must be whole on the storage, under its name, before the
  // first byte of a target changes.
  const bool fine = writer_->Flush() && system_.SyncFile(out_.Handle());
  out_.Reset(kNoFile);
  return fine && system_.SyncFolderOf(record);
}

}  // namespace

bool WriteUndoRecord(Platform& system, PlanPlatform& plan,
                     const std::string& record, FileId& made, bool& unchanged,
                     std::string& blame) {
  RecordWriter writer(system, plan);
  blame = record;
  if (!writer.Collect(blame) || !writer.Header(record, made)) return false;
  if (!writer.WriteAreas() || !writer.Pieces() || !writer.End(record)) {
    writer.Discard(record, made);
    return false;
  }
  unchanged = writer.unchanged;
  return true;
}

namespace {

// Reads past the header of a record read whole once already, for another
// walk over its pieces; false when it no longer reads as it did.
bool SkipHeader(Reader& in, std::uint64_t& chain) {
  std::vector<Target> read_again;
  return ReadHeader(in, read_again, chain, false);
}

// Whether the file open as `file` is the target `t` recorded: always by
// its content, the bytes of the sector that held the old end outside every
// place of the run being as before it; and by its identity where that
// still holds (`by_identity`: the identity, and the birth time where the
// system keeps one), which alone proves a target that had no such byte.
bool Proves(Platform& system, FileHandle file, const Target& t, FileId& id,
            bool& by_identity) {
  if (!system.Identify(file, id)) return false;
  const std::int64_t birth = system.BirthTime(file);
  // A number the system gave again to a new file is no proof.
  by_identity = id == t.id && (t.birth < 0 || birth < 0 || birth == t.birth);
  const std::int64_t start = t.size_before - std::ssize(t.end_sector);
  std::string now(t.end_sector.size(), '\0');
  const std::int64_t got =
      ReadUpTo(system, file, start, now.data(), std::ssize(now));
  bool any = false;
  for (std::int64_t at = start; at < t.size_before; ++at) {
    const bool placed = std::any_of(
        t.places.begin(), t.places.end(),
        [&](const Range& r) { return r.position <= at && at < r.End(); });
    if (placed) continue;
    const std::size_t k = static_cast<std::size_t>(at - start);
    // Bytes cut off a file the system knows are for the size check to
    // report.
    if (at - start >= got && by_identity) continue;
    if (at - start >= got || now[k] != t.end_sector[k]) return false;
    any = true;
  }
  return any || by_identity;
}

// Finds each of `targets`: by its full name, else by its name from the
// record's folder (a folder holding both may have moved), the first file
// found that is the target by identity, else by content.  Reports each one
// not found or not proven, and marks it missing.
void FindTargets(
    Platform& system, const std::string& record, std::vector<Target>& targets,
    const std::function<void(Failure, const std::string&)>& report) {
  for (Target& t : targets) {
    std::vector<std::string> names = {system.NameFromUtf8(t.path)};
    if (!t.relative.empty()) {
      names.push_back(FolderOf(record) + system.NameFromUtf8(t.relative));
      // A record made on the other system names folders with its separator.
      std::string slashed = names.back();
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      if (slashed != names.back()) names.push_back(slashed);
    }
    bool by_content = false;
    for (const std::string& name : names) {
      if (!system.FileExists(name)) continue;
      File file(system, system.OpenReadShared(name));
      FileId id;
      bool by_identity;
      if (!file.IsOpen() ||
          !Proves(system, file.Handle(), t, id, by_identity) ||
          (by_content && !by_identity)) {
        continue;
      }
      t.system_name = name;
      t.found = id;
      by_content = !by_identity;
      if (by_identity) break;
    }
    t.missing = t.system_name.empty();
    if (t.missing) report(Failure::kWrongFile, system.NameFromUtf8(t.name));
  }
}

// One piece of the record beside the target's bytes there now, and the
// judgement of each sector: as before the run, or as some first writes of
// the run left it.  Bytes of a sector outside every place are never the
// run's: another program's change there is kept, and the sector is judged
// with them put back as they were.
class Judged {
 public:
  Judged(const Target& t, const Piece& piece, Reader& in)
      : t_(t), piece_(piece), in_(in), now_(piece.bytes.size(), '\0') {}
  const Piece& piece() const { return piece_; }
  // Reads the target's bytes now; false where the record's writes cannot
  // be read.
  bool Read(Platform& system, FileHandle target) {
    const std::int64_t length = std::ssize(piece_.bytes);
    got_ = target == kNoFile
               ? 0
               : ReadUpTo(system, target, piece_.position, now_.data(), length);
    placed_.assign(piece_.bytes.size(), false);
    for (const Range& r : t_.places) {
      const std::int64_t low = std::max(r.position, piece_.position);
      const std::int64_t high = std::min(r.End(), piece_.position + length);
      for (std::int64_t at = low; at < high; ++at) {
        placed_[static_cast<std::size_t>(at - piece_.position)] = true;
      }
    }
    // The bytes of writes held in the record over this piece.
    written_.clear();
    for (const Target::WriteArea& w : t_.write_areas) {
      const std::int64_t low = std::max(w.place.position, piece_.position);
      const std::int64_t high =
          std::min(w.place.End(), piece_.position + length);
      if (low >= high) continue;
      auto& [place, bytes] = written_.emplace_back();
      place = Range{low, high - low};
      if (!in_.ReadAt(w.area + (low - w.place.position), bytes, high - low)) {
        return false;
      }
    }
    return true;
  }
  std::int64_t Sectors() const {
    return (std::ssize(piece_.bytes) + kSector - 1) / kSector;
  }
  // Sector `s` as judged: the bytes now, and the original ones outside
  // every place; empty where the target is too short to hold it.
  std::string Sector(std::int64_t s) const {
    const std::int64_t at = s * kSector;
    const std::int64_t n = std::min(kSector, std::ssize(piece_.bytes) - at);
    if (got_ < at + n) return "";
    std::string bytes =
        now_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(at + k);
      if (!placed_[i]) bytes[static_cast<std::size_t>(k)] = piece_.bytes[i];
    }
    return bytes;
  }
  std::string Original(std::int64_t s) const {
    const std::int64_t at = s * kSector;
    return piece_.bytes.substr(static_cast<std::size_t>(at), kSector);
  }
  // Whether sector `s` holds its bytes from before the run, or those some
  // first writes of the run left.
  bool Accepted(std::int64_t s) const {
    const std::string bytes = Sector(s);
    if (bytes.empty()) return false;
    if (bytes == Original(s)) return true;
    const std::uint64_t print = Hash64(bytes.data(), bytes.size());
    if (std::any_of(
            piece_.prints.begin(), piece_.prints.end(),
            [&](const auto& p) { return p.first == s && p.second == print; })) {
      return true;
    }
    // Or as a write held in the record that covers it whole.
    const std::int64_t where = piece_.position + s * kSector;
    const std::int64_t n = std::ssize(bytes);
    return std::any_of(written_.begin(), written_.end(), [&](const auto& w) {
      return w.first.position <= where && where + n <= w.first.End() &&
             w.second.compare(
                 static_cast<std::size_t>(where - w.first.position),
                 static_cast<std::size_t>(n), bytes) == 0;
    });
  }
  // The first byte of sector `s` that differs from before the run.
  std::int64_t FirstChange(std::int64_t s) const {
    const std::int64_t at = s * kSector;
    const std::string bytes = Sector(s);
    std::int64_t first = 0;
    while (first < std::ssize(bytes) &&
           bytes[static_cast<std::size_t>(first)] ==
               piece_.bytes[static_cast<std::size_t>(at + first)]) {
      ++first;
    }
    return piece_.position + std::min(at + first, std::max(at, got_));
  }
  // Sector `s` as a take-back leaves it: the bytes now, and the original
  // ones in every place.  Empty where it holds that already.
  std::string Restored(std::int64_t s) const {
    const std::int64_t at = s * kSector;
    const std::int64_t n = std::min(kSector, std::ssize(piece_.bytes) - at);
    std::string bytes = Original(s);
    if (got_ < at + n) return bytes;
    bool differs = false;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(at + k);
      if (!placed_[i]) bytes[static_cast<std::size_t>(k)] = now_[i];
      differs = differs || bytes[static_cast<std::size_t>(k)] != now_[i];
    }
    return differs ? bytes : "";
  }

 private:
  const Target& t_;
  const Piece& piece_;
  Reader& in_;
  std::string now_;
  std::int64_t got_ = 0;
  std::vector<bool> placed_;
  std::vector<std::pair<Range, std::string>> written_;
};

// The size of a target found by `size` (-1: unreadable), as /R holds it to
// the run: at least the size before the run, at most the run's end.
bool SizeAsRun(const Target& t, std::int64_t size) {
  return size >= t.size_before && size <= t.planned_end;
}

// Proves every recorded sector of the targets found to hold its bytes from
// before the run or those some first writes of the run left, and each
// target's size to lie between its size before the run and the run's end;
// each place where that fails goes to `unexpected` (one per span, or the
// size).  False when the record cannot be read again as it was.
bool FindUnexpected(Platform& system, const std::vector<Target>& targets,
                    const std::function<bool(File&)>& open_record,
                    std::vector<std::int64_t>& unexpected) {
  std::size_t current = targets.size();
  File target(system, kNoFile);
  File file(system, kNoFile);
  if (!open_record(file)) return false;
  Reader in(system, file.Handle());
  std::uint64_t chain;
  if (!SkipHeader(in, chain)) return false;
  std::vector<bool> bad;
  auto open_target = [&](std::size_t i) {
    current = i;
    bad.assign(targets[i].spans.size(), false);
    target.Reset(targets[i].missing ? kNoFile
                                    : OpenAs(system, targets[i].system_name,
                                             targets[i].found));
    if (targets[i].missing) return;
    // One whose name has moved on since it was found fails in PutBack.
    if (!target.IsOpen()) return;
    const std::int64_t size = system.SeekEnd(target.Handle());
    if (!SizeAsRun(targets[i], size)) {
      unexpected.push_back(size);
      target.Reset(kNoFile);
      bad.assign(bad.size(), true);  // one report for the target
    }
  };
  if (!ReadPieces(in, targets, chain, [&](std::size_t i, const Piece& piece) {
        if (i != current) open_target(i);
        const Target& t = targets[i];
        if (t.missing ||
            std::all_of(bad.begin(), bad.end(), [](bool b) { return b; })) {
          return true;
        }
        Judged judged(t, piece, in);
        if (!judged.Read(system, target.Handle())) return false;
        for (std::int64_t s = 0; s < judged.Sectors(); ++s) {
          if (judged.Accepted(s)) continue;
          const std::int64_t where = judged.FirstChange(s);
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
  // its size.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].spans.empty()) open_target(i);
  }
  return true;
}

// Whether the bytes of `range` in `file` are all there and all zero.
bool AllZero(Platform& system, FileHandle file, const Range& range) {
  std::string bytes;
  for (std::int64_t at = range.position; at < range.End();) {
    const std::int64_t n = std::min<std::int64_t>(
        range.End() - at, static_cast<std::int64_t>(kBlock));
    bytes.resize(static_cast<std::size_t>(n));
    if (ReadUpTo(system, file, at, bytes.data(), n) != n ||
        bytes.find_first_not_of('\0') != std::string::npos) {
      return false;
    }
    at += n;
  }
  return true;
}

// Writes back the sectors of a judged piece that differ from what a
// take-back leaves there, runs of them in one write each, into `target`;
// with `check`, each judged again first, a change stopping it with
// `stopped_at` its offset.  False when it stopped or a write failed.
bool WriteBack(Platform& system, const Judged& judged, FileHandle record,
               FileHandle target, bool check, std::int64_t& stopped_at) {
  const Piece& piece = judged.piece();
  for (std::int64_t s = 0; s < judged.Sectors();) {
    std::string bytes = judged.Restored(s);
    if (bytes.empty()) {
      ++s;
      continue;
    }
    if (check && !judged.Accepted(s)) {
      stopped_at = judged.FirstChange(s);
      return false;
    }
    std::int64_t e = s + 1;
    for (std::string more; e < judged.Sectors(); ++e) {
      more = judged.Restored(e);
      if (more.empty() || (check && !judged.Accepted(e))) break;
      bytes += more;
    }
    const std::int64_t at = piece.position + s * kSector;
    // A whole block of an area is shared again, not written: no new space,
    // even on a full file system.
    const bool shared =
        piece.area >= 0 && s == 0 && std::ssize(bytes) == kPiece &&
        bytes == piece.bytes &&
        system.CloneRange(record, piece.area, target, at, kPiece);
    if (!shared && !system.WriteAt(target, at, bytes.data(), bytes.size())) {
      return false;
    }
    s = e;
  }
  return true;
}

// Gives each target found its size from before the run, writes back in
// every place the bytes that differ, frees the holes it had, and syncs each
// one, written or not; through `held` where given, else by the name it was
// found under.  With `check`, each sector is judged again just before it is
// written: one that is no longer as the run left it stops the take-back
// there, its offset in `stopped_at`.  Marks in `failed` each target it
// could not put back or sync.  False when the record cannot be read again
// as it was.
bool PutBack(Platform& system, const std::vector<Target>& targets,
             const std::function<bool(File&)>& open_record,
             const std::vector<FileHandle>* held, bool check,
             std::vector<bool>& failed, std::int64_t& stopped_at) {
  std::size_t current = targets.size();
  File target(system, kNoFile);
  FileHandle handle = kNoFile;
  auto fail = [&](std::size_t i) { failed[i] = true; };
  auto finish = [&]() {
    if (current >= targets.size() || handle == kNoFile) return;
    for (const Range& hole : targets[current].holes) {
      // Only where it still reads as zeros: a hole then changes no byte,
      // and bytes another program wrote there since are kept.
      if (AllZero(system, handle, hole) &&
          !system.PunchHole(handle, hole.position, hole.length)) {
        fail(current);
      }
    }
    if (!system.SyncFile(handle)) fail(current);
    target.Reset(kNoFile);
    handle = kNoFile;
  };
  auto start = [&](std::size_t i) {
    finish();
    current = i;
    const Target& t = targets[i];
    if (t.missing) return;
    target.Reset(held ? kNoFile : OpenAs(system, t.system_name, t.found, true));
    handle = held ? (*held)[i] : target.Handle();
    const std::int64_t size = handle != kNoFile ? system.SeekEnd(handle) : -1;
    if (size < 0) {
      fail(i);
      handle = kNoFile;
    } else if (size != t.size_before &&
               !system.SetSize(handle, t.size_before)) {
      fail(i);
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
        if (targets[i].missing || failed[i] || handle == kNoFile) return true;
        Judged judged(targets[i], piece, in);
        if (!judged.Read(system, handle)) return false;
        if (!WriteBack(system, judged, file.Handle(), handle, check,
                       stopped_at)) {
          if (stopped_at >= 0) return false;
          fail(i);
        }
        return true;
      });
  if (stopped_at >= 0) return true;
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
    if (!ReadHeader(in, targets, chain, true) ||
        !ReadPieces(in, targets, chain,
                    [](std::size_t, const Piece&) { return true; })) {
      return Failure::kWrongSource;
    }
  }

  if (held && held->size() != targets.size()) return Failure::kWrongSource;
  if (!held) FindTargets(system, record, targets, report);
  Failure result = std::any_of(targets.begin(), targets.end(),
                               [](const Target& t) { return t.missing; })
                       ? Failure::kWrongFile
                       : Failure::kNone;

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
  std::int64_t stopped_at = -1;
  if (!PutBack(system, targets, open_record, held, check, failed, stopped_at)) {
    return Failure::kWrongSource;
  }
  if (stopped_at >= 0) {
    report(Failure::kUnexpectedBytes, std::to_string(stopped_at));
    return Failure::kUnexpectedBytes;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (failed[i]) {
      report(Failure::kWriteFailed, system.NameFromUtf8(targets[i].name));
      result = Failure::kWriteFailed;
    }
  }
  // The record's folder too: a take-back is whole on the storage only with
  // it.
  if (!system.SyncFolderOf(record)) {
    report(Failure::kWriteFailed, record);
    result = Failure::kWriteFailed;
  }
  return result;
}

}  // namespace velkor
