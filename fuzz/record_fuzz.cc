// Fuzzes the undo record as /R reads it.  A small run under /U, in memory,
// makes a record; the input then changes that record, and /R takes the run
// back from what is left.
//
// The input: a byte of mode, a byte choosing the run from Runs(), then
// changes to the record, five bytes each: an operation, a value and a
// 24-bit little-endian offset.  The operation's low two bits say what is
// done at the offset: a byte xored with the value, the value put in, up to
// 16 bytes taken out, or the record cut or grown with zeros there.  With
// bit 2 set the offset counts fields, not bytes: it names one of the
// record's numbers, lengths and checksums (as the record was made) and bits
// 3 to 5 a byte in it, so that the few bytes that give the record its shape
// are not lost among those it holds.  Else it is taken modulo the record's
// size.
//
// Mode bit 0 clear: the changes stay as they are.  Every byte of the record
// lies under a checksum, so a record that differs in any byte must be
// refused whole ("Wrong source specified!", exit 2) with every file as it
// was; the record as made takes the run back exactly.
//
// Mode bit 0 set: the record is sealed again after the changes, every
// checksum and the chain of the end made right for the bytes as they now
// stand, as far as the record can still be walked (where the walk cannot
// follow it, the rest stays as it is, and the record must be refused).  Such
// a record passes its checksums, so /R may take it for a real one; it must
// still not crash, must end with 0, 2, 3, 4 or 6, and may change only bytes
// the run wrote, each target's size kept between its size before the run and
// after it.  A record sealed back to the bytes it had takes the run back
// exactly.
//
// Mode bit 1 set: another file sorts before the run's files, so that none
// keeps the identity the record holds, and /R proves each target by the
// bytes of its old end instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hash.h"
#include "platform.h"
#include "state.h"
#include "test_util.h"
#include "velkor.h"

namespace {

constexpr char kRecord[] = "/z.rec";  // sorts after every file of a run
// A name before all others: every file's identity moves by one.
constexpr char kFirst[] = "/0";
constexpr std::uint64_t kPiece = 64 << 10;
constexpr std::uint32_t kAreaMark = 0xFFFFFFFFu;

// Bytes a run writes into the file `name`.
struct Written {
  const char* name;
  std::int64_t position;
  std::int64_t length;
};

struct RunCase {
  // Of Contents(), in name order: its targets, then its sources.  A file's
  // identity in memory is its place among the names, so /R, given the
  // targets alone, finds each with the identity the run knew.
  std::vector<std::string> files;
  std::vector<std::string> sources;  // after "/S /E /U<record>"
  std::vector<Written> writes;
};

const std::map<std::string, std::string>& Contents() {
  static const std::map<std::string, std::string> files = {
      {"/a", velkor::Pattern(1300, 11)},
      {"/b", velkor::Pattern(600, 12)},
      {"/m", velkor::Pattern(200 << 10, 13)},
      {"/s", velkor::Pattern(2000, 14)},
      {"/L", velkor::Pattern(0x230000, 15)},
      {"/big", velkor::Pattern(0x218000, 16)}};
  return files;
}

// The large run last.
const std::vector<RunCase>& Runs() {
  static const std::vector<RunCase> runs = {
      // Within one sector.
      {{"/a"}, {"/F/a", "/O100", "hello"}, {{"/a", 100, 5}}},
      // Across a sector's end.
      {{"/a"}, {"/F/a", "/O500", "$00112233445566778899"}, {{"/a", 500, 10}}},
      // Over the end of a file, which grows.
      {{"/b"},
       {"/F/b", "/O590", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
       {{"/b", 590, 26}}},
      // Two targets.
      {{"/a", "/b"},
       {"/F/a", "/O1000", "xyz", "/F/b", "/O3", "$FFFE"},
       {{"/a", 1000, 3}, {"/b", 3, 2}}},
      // Writes over each other in one sector, and one in the next.
      {{"/a"},
       {"/F/a", "/O10", "AAAA", "/O12", "BBBB", "/O510", "CCCC"},
       {{"/a", 10, 4}, {"/a", 12, 4}, {"/a", 510, 4}}},
      // A file source that grows its target.
      {{"/a", "/s"}, {"/F/a", "/O700", "@/s"}, {{"/a", 700, 2000}}},
      // Only past the old end: nothing recorded within it.
      {{"/b"}, {"/F/b", "/O600", "tail"}, {{"/b", 600, 4}}},
      // Pieces on both sides of a 64 KiB boundary, and a span apart.
      {{"/m", "/s"},
       {"/F/m", "/O65000", "@/s", "/O150000", "zz"},
       {{"/m", 65000, 2000}, {"/m", 150000, 2}}},
      // A target overwritten whole and grown, and another's last byte.
      {{"/a", "/b", "/s"},
       {"/F/b", "/O0", "@/s", "/F/a", "/O1299", "!"},
       {{"/b", 0, 2000}, {"/a", 1299, 1}}},
      // A large file source: the span's bytes in an area, the source's in
      // a write area, both cloned into the record.
      {{"/L", "/big"},
       {"/F/L", "/O$28064", "@/big"},
       {{"/L", 0x28064, 0x218000}}},
  };
  return runs;
}

// Files in memory, with the run's arguments and its exit code.
class FuzzPlatform : public velkor::MemoryPlatform {
 public:
  FuzzPlatform() { clones = true; }
  std::vector<std::string> Arguments() override { return arguments; }
  void EndProcess(int code) override { exit_code = code; }
  std::vector<std::string> arguments;
  int exit_code = -1;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Walks a record as the format lays it out and makes every checksum in it
// right for its bytes as they stand: the header's hash, each write area's
// entry and bytes, each area's entry and bytes, each piece, and the chain
// of the end.  A length too long for the bytes left ends the walk, and the
// rest stays as it is.
class Sealer {
 public:
  explicit Sealer(std::string& record) : r_(record) {}

  // True when the walk reached the end of the record exactly.
  bool Seal() {
    Skip(8);  // the magic
    Get(4);   // version
    Get(4);   // sector size
    const std::uint64_t count = Get(4);
    // Each target's spans, which cut the pieces.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans;
    for (std::uint64_t k = 0; k < count && ok_; ++k) {
      for (int text = 0; text < 3; ++text) Skip(Get(4));
      // Identity, birth time, sizes.
      for (int number = 0; number < 6; ++number) Get(8);
      for (int list = 0; list < 3; ++list) {  // holes, spans, places
        if (list == 1) spans.emplace_back();
        const std::uint64_t n = Get(4);
        for (std::uint64_t e = 0; e < n && ok_; ++e) {
          const std::uint64_t position = Get(8), length = Get(8);
          if (list == 1) spans.back().emplace_back(position, length);
        }
      }
      Skip(Get(4));  // the old end's sector
    }
    Put(Hash(0));  // the header's hash is not in the chain
    // The write areas, up to a target index of 0.
    while (ok_) {
      const std::size_t entry = at_;
      if (Get(4) == 0) break;
      Get(8);
      const std::uint64_t length = Get(8);
      const std::uint64_t pad = Get(4);
      Link(Put(Hash(entry)));
      Skip(pad);
      const std::size_t area = at_;
      Skip(length);
      Link(Put(Hash(area)));
    }
    // The pieces, as the spans cut them.
    for (const auto& list : spans) {
      for (const auto& [position, length] : list) {
        bool in_area = false;
        const std::uint64_t end = position + length;
        for (std::uint64_t at = position; at < end && ok_;) {
          const std::uint64_t next = std::min(end, (at / kPiece + 1) * kPiece);
          std::size_t piece = at_;
          Get(8);
          if (Get(4) == kAreaMark && at == position) {
            const std::uint64_t pad = Get(4);
            Link(Put(Hash(piece)));
            Skip(pad);
            const std::size_t area = at_;
            Skip(length);
            Link(Put(Hash(area)));
            in_area = true;
            piece = at_;
            Get(8);
            Get(4);
          }
          if (!in_area) Skip(next - at);
          Skip(Get(4) * 12);  // the fingerprints
          Link(Put(Hash(piece)));
          at = next;
        }
      }
    }
    Skip(8);  // the end's magic
    Get(8);   // the count of pieces, left as it is
    Put(chain_);
    return ok_ && at_ == r_.size();
  }

  // Where each number, length and checksum the walk met begins.
  const std::vector<std::size_t>& Fields() const { return fields_; }

 private:
  bool Has(std::uint64_t n) {
    ok_ = ok_ && n <= r_.size() - at_;
    return ok_;
  }
  std::uint64_t LoadAt(std::size_t at, std::size_t n) const {
    return velkor::LoadLittle(
        reinterpret_cast<const unsigned char*>(r_.data() + at), n);
  }
  std::uint64_t Get(std::size_t n) {
    if (!Has(n)) return 0;
    fields_.push_back(at_);
    const std::uint64_t v = LoadAt(at_, n);
    at_ += n;
    return v;
  }
  void Skip(std::uint64_t n) {
    if (Has(n)) at_ += static_cast<std::size_t>(n);
  }
  // Hash64 of the bytes from `from` to here.
  std::uint64_t Hash(std::size_t from) const {
    return velkor::Hash64(r_.data() + from, at_ - from);
  }
  // Puts `sum` in the next 8 bytes, where they are there.
  std::uint64_t Put(std::uint64_t sum) {
    if (!Has(8)) return sum;
    fields_.push_back(at_);
    for (int i = 0; i < 8; ++i) r_[at_ + i] = static_cast<char>(sum >> (8 * i));
    at_ += 8;
    return sum;
  }
  void Link(std::uint64_t sum) {
    chain_ = velkor::Avalanche(velkor::RotateLeft(chain_, 1) ^ sum);
  }

  std::string& r_;
  std::size_t at_ = 0;
  bool ok_ = true;
  std::uint64_t chain_ = 0;
  std::vector<std::size_t> fields_;
};

// A file of a run, before and after it.
struct Kept {
  std::string name;
  std::string before;
  std::string after;
  bool target = false;
  // The bytes the run leaves as they were: [first, second), in order.
  std::vector<std::pair<std::size_t, std::size_t>> unwritten;
  // Whether its old end's sector holds a byte the run did not write, by
  // which /R proves it without its identity.
  bool end_unwritten = false;
};

// A run made, and what it left.
struct Made {
  std::vector<Kept> files;
  std::string record;
  std::vector<std::size_t> fields;  // as Sealer::Fields
};

// Makes run `k` once; the same every time, so kept.
const Made& MadeRun(std::size_t k) {
  static std::map<std::size_t, Made> made;
  if (auto found = made.find(k); found != made.end()) return found->second;
  const RunCase& run = Runs()[k];
  Made& m = made[k];
  FuzzPlatform os;
  for (const std::string& name : run.files) {
    os.AddFile(name, Contents().at(name));
  }
  os.arguments = {"/S", "/E", std::string("/U") + kRecord};
  os.arguments.insert(os.arguments.end(), run.sources.begin(),
                      run.sources.end());
  velkor::RunVelkor(os);
  Check(os.exit_code == 0, "the run under /U succeeds");
  Check(os.FileExists(kRecord), "the run under /U keeps its record");
  m.record = os.Content(kRecord);
  std::string resealed = m.record;
  Sealer sealer(resealed);
  Check(sealer.Seal() && resealed == m.record,
        "the sealer walks the record as made to its end, changing nothing");
  m.fields = sealer.Fields();
  Check(std::is_sorted(run.files.begin(), run.files.end()),
        "the run's files in name order");
  bool sources = false;
  for (const std::string& name : run.files) {
    Kept& f = m.files.emplace_back();
    f.name = name;
    f.before = Contents().at(name);
    f.after = os.Content(name);
    std::vector<bool> written(f.after.size(), false);
    for (const Written& w : run.writes) {
      if (w.name != name) continue;
      f.target = true;
      std::fill_n(written.begin() + w.position, w.length, true);
    }
    Check(!(f.target && sources), "the targets before the sources");
    sources = !f.target;
    for (std::size_t at = 0; at < written.size(); ++at) {
      if (written[at]) continue;
      if (!f.unwritten.empty() && f.unwritten.back().second == at) {
        ++f.unwritten.back().second;
      } else {
        f.unwritten.emplace_back(at, at + 1);
      }
    }
    const std::size_t size = f.before.size();
    const std::size_t start = size == 0 ? 0 : (size - 1) / 512 * 512;
    f.end_unwritten =
        std::any_of(written.begin() + start, written.begin() + size,
                    [](bool b) { return !b; });
    // The table's writes are the run's: what follows leans on them.
    std::size_t end = size;
    for (const Written& w : run.writes) {
      if (w.name == name) {
        end = std::max(end, static_cast<std::size_t>(w.position + w.length));
      }
    }
    Check(f.after.size() == end, "the run leaves each size the table says");
    for (const auto& [low, high] : f.unwritten) {
      Check(high > size || f.after.compare(low, high - low, f.before, low,
                                           high - low) == 0,
            "the run writes only where the table says");
    }
  }
  return m;
}

// Changes `record` as the input's operations say.
void Change(std::string& record, const std::vector<std::size_t>& fields,
            const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 5 <= size; i += 5) {
    const std::uint8_t op = data[i], value = data[i + 1];
    std::size_t offset = data[i + 2] | data[i + 3] << 8 |
                         static_cast<std::size_t>(data[i + 4]) << 16;
    if (op & 4) offset = fields[offset % fields.size()] + (op >> 3 & 7);
    switch (op & 3) {
      case 0:
        if (!record.empty()) record[offset % record.size()] ^= value;
        break;
      case 1:
        record.insert(offset % (record.size() + 1), 1,
                      static_cast<char>(value));
        break;
      case 2:
        if (!record.empty()) {
          record.erase(offset % record.size(), value % 16 + 1u);
        }
        break;
      case 3:
        record.resize(offset % (record.size() + 64));
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return -1;
  const bool sealed = data[0] & 1;
  const bool moved = data[0] & 2;
  // The large run takes some twenty times as long as the others: one value
  // in sixteen chooses it.
  const std::size_t small = Runs().size() - 1;
  const std::size_t k = data[1] < 0xF0 ? data[1] % small : small;
  const Made& m = MadeRun(k);

  std::string record = m.record;
  Change(record, m.fields, data + 2, size - 2);
  bool followed = true;
  if (sealed) followed = Sealer(record).Seal();
  const bool same = record == m.record;

  // Only the targets: /R never opens a source.
  FuzzPlatform os;
  if (moved) os.AddFile(kFirst, "");
  for (const Kept& f : m.files) {
    if (f.target) os.AddFile(f.name, f.after);
  }
  os.AddFile(kRecord, record);
  os.arguments = {"/S", "/E", std::string("/R") + kRecord};
  velkor::RunVelkor(os);
  const int code = os.exit_code;
  Check(os.open_files == 0, "every file closed");
  Check(velkor::Run.DataBuffer == nullptr, "buffer released");
  Check(os.Content(kRecord) == record, "the record is only read");

  if (same) {
    // The run taken back exactly, in each target /R can prove.
    bool all = true;
    for (const Kept& f : m.files) {
      if (!f.target) continue;
      const bool proven = !moved || f.end_unwritten;
      all = all && proven;
      Check(os.Content(f.name) == (proven ? f.before : f.after),
            "the record as made takes the run back exactly");
    }
    Check(code == (all ? 0 : 3), "the record as made is taken back");
  } else if (!sealed || !followed) {
    Check(code == 2, "a changed record is refused as a wrong source");
    for (const Kept& f : m.files) {
      if (!f.target) continue;
      Check(os.Content(f.name) == f.after,
            "a refused record leaves every target as it was");
    }
  } else {
    Check(code == 0 || code == 2 || code == 3 || code == 4 || code == 6,
          "a sealed record ends with 0, 2, 3, 4 or 6");
    for (const Kept& f : m.files) {
      if (!f.target) continue;
      const std::string& now = os.Content(f.name);
      Check(now.size() >= f.before.size() && now.size() <= f.after.size(),
            "a take-back keeps each size between before and after the run");
      for (const auto& [low, high] : f.unwritten) {
        if (low >= now.size()) break;
        const std::size_t n = std::min(high, now.size()) - low;
        Check(now.compare(low, n, f.after, low, n) == 0,
              "a take-back writes only bytes the run wrote");
      }
    }
  }
  return 0;
}
