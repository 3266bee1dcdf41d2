/* The floor for a run that keeps its way back: a static C program that
 * keeps the old bytes of every place it will write in a new record file,
 * makes the record durable (fsync of it and of its folder), then writes the
 * patches and makes the target durable.  It checks nothing and fingerprints
 * nothing: the least any such run must do.  Large ranges go through the
 * kernel's copy (copy_file_range), in both directions.  With -e it opens
 * the target for each patch, as a program must that holds no file from one
 * source to the next: open, size, read the old bytes, close before the
 * record; open, size, write, close after it; then open, fsync, close.
 * Usage: floor-undo [-e] RECORD FILE WORD...
 *   /O<decimal>  sets the offset;
 *   $<hex>       writes these bytes at it;
 *   @<file>      writes that whole file at it;
 * each source lands where the last one ended. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct Patch {
  long long offset;
  long long size;
  const char* file; /* the source of "@", else NULL */
  unsigned char* bytes;
};

static int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* copy_file_range until `size` bytes moved: 0 when they all did. */
static int Copy(int in, long long from, int out, long long to,
                long long size) {
  while (size > 0) {
    loff_t a = from, b = to;
    ssize_t n = copy_file_range(in, &a, out, &b, (size_t)size, 0);
    if (n <= 0) return 1;
    from += n;
    to += n;
    size -= n;
  }
  return 0;
}

/* One patch's old bytes (`into`) or new ones (`from`) through a handle of
 * its own: 0 when they all moved. */
static int Each(const char* file, const struct Patch* p, unsigned char* into) {
  int fd = open(file, into ? O_RDONLY : O_WRONLY);
  if (fd < 0) return 1;
  off_t end = lseek(fd, 0, SEEK_END);
  ssize_t n = into ? pread(fd, into, (size_t)p->size, p->offset)
                   : pwrite(fd, p->bytes, (size_t)p->size, p->offset);
  return close(fd) != 0 || end < p->offset || n != p->size;
}

int main(int argc, char** argv) {
  int each = argc > 1 && strcmp(argv[1], "-e") == 0;
  argv += each;
  argc -= each;
  if (argc < 3) return 2;
  struct Patch* patches = calloc((size_t)argc, sizeof *patches);
  int count = 0;
  long long offset = 0;
  for (int i = 3; i < argc; ++i) {
    const char* word = argv[i];
    struct Patch* p = &patches[count];
    p->offset = offset;
    if (word[0] == '/' && (word[1] == 'O' || word[1] == 'o')) {
      offset = strtoll(word + 2, NULL, 10);
      continue;
    } else if (word[0] == '@') {
      struct stat st;
      if (stat(word + 1, &st) != 0) return 1;
      p->file = word + 1;
      p->size = st.st_size;
    } else if (word[0] == '$') {
      p->size = (long long)(strlen(word) - 1) / 2;
      p->bytes = malloc((size_t)p->size);
      for (long long j = 0; j < p->size; ++j) {
        int high = Nibble(word[1 + 2 * j]), low = Nibble(word[2 + 2 * j]);
        if (high < 0 || low < 0) return 2;
        p->bytes[j] = (unsigned char)(high << 4 | low);
      }
    } else {
      p->size = (long long)strlen(word);
      p->bytes = (unsigned char*)word;
    }
    offset += p->size;
    ++count;
  }

  int target = open(argv[2], O_RDWR);
  int record = open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (target < 0 || record < 0) return 1;
  /* Small places' old bytes gather in one buffer, written once. */
  size_t small = 0;
  for (int i = 0; i < count; ++i) {
    if (!patches[i].file) small += (size_t)patches[i].size;
  }
  unsigned char* old = malloc(small + 1);
  size_t at = 0;
  long long placed = 0;
  for (int i = 0; i < count; ++i) {
    struct Patch* p = &patches[i];
    if (p->file) {
      if (Copy(target, p->offset, record, (long long)small + placed, p->size))
        return 1;
      placed += p->size;
    } else {
      if (each ? Each(argv[2], p, old + at)
               : pread(target, old + at, (size_t)p->size, p->offset) !=
                     p->size)
        return 1;
      at += (size_t)p->size;
    }
  }
  if (pwrite(record, old, small, 0) != (ssize_t)small) return 1;
  int folder = open(dirname(argv[1]), O_RDONLY | O_DIRECTORY);
  if (fsync(record) != 0 || folder < 0 || fsync(folder) != 0) return 1;
  close(folder);
  close(record);

  for (int i = 0; i < count; ++i) {
    struct Patch* p = &patches[i];
    if (p->file) {
      int in = open(p->file, O_RDONLY);
      if (in < 0 || Copy(in, 0, target, p->offset, p->size)) return 1;
      close(in);
    } else if (each ? Each(argv[2], p, NULL)
                    : pwrite(target, p->bytes, (size_t)p->size, p->offset) !=
                          p->size) {
      return 1;
    }
  }
  if (each) {
    close(target);
    target = open(argv[2], O_WRONLY);
    if (target < 0) return 1;
  }
  if (fsync(target) != 0) return 1;
  return close(target) != 0;
}
