/* The floor for check-and-patch pairs handled each on its own: a static C
 * program that, for every check, opens the target, reads the bytes at the
 * offset, compares them and closes it, and for every patch opens the target,
 * writes at the offset and closes it, and makes no other system call.  It
 * stops at the first check that fails, having written the patches before it:
 * it does less than velkor, which makes every check before any write.  It
 * takes the words velkor takes after its target, so both start with the same
 * arguments to copy.  With -s it also takes the target's size before each
 * write and checks the offset against it, as velkor must and floor-each does.
 * With -p it does that and, per patch, one more open, size and close of the
 * target: what velkor's plan of a run with checks adds to its written run.
 * With -1 it holds one handle for the run, as a run with checks may: it
 * opens the target once for reading and writing, makes every check (pread,
 * compare), then every patch (pwrite), and closes it.
 * Usage: floor-check [-s|-p|-1] FILE WORD...
 *   /O<decimal>  sets the offset;
 *   /C$<hex>     checks that these bytes are at it;
 *   $<hex>       writes these bytes at it;
 * each patch lands where the last one ended. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The bytes of "$<hex>" into `bytes`; their number, or -1. */
static long Decode(const char* word, unsigned char* bytes, size_t room) {
  size_t size = (strlen(word) - 1) / 2;
  if (word[0] != '$' || size > room) return -1;
  for (size_t j = 0; j < size; ++j) {
    int high = Nibble(word[1 + 2 * j]), low = Nibble(word[2 + 2 * j]);
    if (high < 0 || low < 0) return -1;
    bytes[j] = (unsigned char)(high << 4 | low);
  }
  return (long)size;
}

/* What `word` asks: kOffset (`*offset` set), or kCheck or kPatch of the
 * `*size` bytes now in `bytes`; -1 for a word it does not take. */
enum { kOffset, kCheck, kPatch };
static int Parse(const char* word, long long* offset, unsigned char* bytes,
                 size_t room, long* size) {
  if (word[0] == '/' && (word[1] == 'O' || word[1] == 'o')) {
    *offset = strtoll(word + 2, NULL, 10);
    return kOffset;
  }
  int check = word[0] == '/' && (word[1] == 'C' || word[1] == 'c');
  *size = Decode(check ? word + 2 : word, bytes, room);
  if (*size < 0) return -1;
  return check ? kCheck : kPatch;
}

/* -1: one handle, every check, then every patch. */
static int OneHandle(int argc, char** argv) {
  static unsigned char bytes[1 << 16], held[1 << 16];
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) return 3;
  for (int pass = 0; pass < 2; ++pass) {
    long long offset = 0;
    for (int i = 2; i < argc; ++i) {
      long size = 0;
      int what = Parse(argv[i], &offset, bytes, sizeof bytes, &size);
      if (what < 0) return 2;
      if (what == kCheck && pass == 0 &&
          (pread(fd, held, (size_t)size, offset) != size ||
           memcmp(held, bytes, (size_t)size) != 0)) {
        return 6;
      }
      if (what != kPatch) continue;
      if (pass == 1 && pwrite(fd, bytes, (size_t)size, offset) != size) {
        return 1;
      }
      offset += size;
    }
  }
  return close(fd) != 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-1") == 0) {
    return OneHandle(argc - 1, argv + 1);
  }
  int planned = argc > 1 && strcmp(argv[1], "-p") == 0;
  int sized = planned || (argc > 1 && strcmp(argv[1], "-s") == 0);
  argv += sized;
  argc -= sized;
  if (argc < 2) return 2;
  static unsigned char bytes[1 << 16], held[1 << 16];
  long long offset = 0;
  for (int i = 2; i < argc; ++i) {
    long size = 0;
    int what = Parse(argv[i], &offset, bytes, sizeof bytes, &size);
    if (what < 0) return 2;
    if (what == kOffset) continue;
    if (what == kCheck) {
      /* Open, pread, compare, close. */
      int fd = open(argv[1], O_RDONLY);
      if (fd < 0) return 3;
      int differs = pread(fd, held, (size_t)size, offset) != size ||
                    memcmp(held, bytes, (size_t)size) != 0;
      if (close(fd) != 0 || differs) return 6;
      continue;
    }
    if (planned) {
      /* The plan's open, size and close. */
      int fd = open(argv[1], O_WRONLY);
      if (fd < 0) return 3;
      int failed = offset > (long long)lseek(fd, 0, SEEK_END);
      if (close(fd) != 0 || failed) return 1;
    }
    /* Open, (size,) pwrite, close. */
    int fd = open(argv[1], O_WRONLY);
    if (fd < 0) return 3;
    int failed = sized && offset > (long long)lseek(fd, 0, SEEK_END);
    failed = failed || pwrite(fd, bytes, (size_t)size, offset) != size;
    if (close(fd) != 0 || failed) return 1;
    offset += size;
  }
  return 0;
}
