/* The floor for one small patch: a static C program that makes only the
 * system calls the work needs (open, write at an offset, close).
 * Usage: floor FILE OFFSET TEXT */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int fd = open(argv[1], O_WRONLY);
  if (fd < 0) return 1;
  size_t size = strlen(argv[3]);
  if (pwrite(fd, argv[3], size, strtoll(argv[2], NULL, 10)) != (ssize_t)size)
    return 1;
  return close(fd) != 0;
}
