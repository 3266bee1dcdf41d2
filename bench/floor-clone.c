/* The floor for a large file source on a file system that shares blocks: a
 * static C program that reads the source's first MiB, shares the rest with
 * the target by one clone (FICLONERANGE) and writes the first MiB.  Where
 * the file system refuses the one clone because source and target are one
 * file whose ranges overlap, it clones the rest from the top down in pieces
 * no longer than the distance, the fewest that do not overlap.
 * Usage: floor-clone FILE OFFSET SOURCE */
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MIB (1 << 20)

static char head[MIB];

static int clone_range(int in, long long from, int out, long long to,
                       long long size) {
  struct file_clone_range range = {in, from, size, to};
  return ioctl(out, FICLONERANGE, &range);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  long long at = strtoll(argv[2], NULL, 10);
  int out = open(argv[1], O_WRONLY);
  int in = open(argv[3], O_RDONLY);
  struct stat st;
  if (out < 0 || in < 0 || fstat(in, &st) != 0 || st.st_size <= MIB) return 1;
  if (pread(in, head, MIB, 0) != MIB) return 1;
  long long rest = st.st_size - MIB;
  /* The rest first: where the source is the target, the first MiB lands on
   * bytes of the rest. */
  if (clone_range(in, MIB, out, at + MIB, rest) != 0) {
    if (at <= 0) return 1;
    for (long long top = rest; top > 0;) {
      long long size = top < at ? top : at;
      top -= size;
      if (clone_range(in, MIB + top, out, at + MIB + top, size) != 0) return 1;
    }
  }
  if (pwrite(out, head, MIB, at) != MIB) return 1;
  return close(out) != 0 || close(in) != 0;
}
