/* The floor for many patches handled each on its own: a static C program
 * that, for every source, opens the target, takes its size, checks that the
 * offset is within it, writes at the offset and closes the target, and makes
 * no other system call. It takes the words velkor takes after its target, so
 * both start with the same arguments to copy.
 * Usage: floor-each FILE WORD...
 *   /O<decimal>  sets the offset;
 *   $<hex>       writes these bytes at it;
 *   anything else is written as text;
 * each source lands where the last one ended. */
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

/* Open, size, check, pwrite, close: 0 when every byte landed. */
static int Patch(const char* file, long long offset, const void* data,
                 size_t size) {
  int fd = open(file, O_WRONLY);
  if (fd < 0) return 1;
  /* The end's position is the cheapest size the kernel gives. */
  off_t end = lseek(fd, 0, SEEK_END);
  int failed = end < 0 || offset > (long long)end ||
               pwrite(fd, data, size, offset) != (ssize_t)size;
  return close(fd) != 0 || failed;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static unsigned char bytes[1 << 16];
  long long offset = 0;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const void* data = word;
    size_t size = strlen(word);
    if (word[0] == '/' && (word[1] == 'O' || word[1] == 'o')) {
      offset = strtoll(word + 2, NULL, 10);
      continue;
    }
    if (word[0] == '$') {
      size = (size - 1) / 2;
      if (size > sizeof bytes) return 2;
      for (size_t j = 0; j < size; ++j) {
        int high = Nibble(word[1 + 2 * j]), low = Nibble(word[2 + 2 * j]);
        if (high < 0 || low < 0) return 2;
        bytes[j] = (unsigned char)(high << 4 | low);
      }
      data = bytes;
    }
    if (Patch(argv[1], offset, data, size) != 0) return 1;
    offset += (long long)size;
  }
  return 0;
}
