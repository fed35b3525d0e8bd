/* Fault injection for the end-to-end tests, loaded with LD_PRELOAD.
 *
 * Makes the file system misbehave at exact points, so that races and device
 * errors can be tested deterministically:
 *   CHECKSUM_FAULT_OPEN=PATH   opening PATH fails with ENOENT, as if the file
 *                              had been deleted after it was selected;
 *   CHECKSUM_FAULT_READ=PATH   the second read of PATH fails with EIO, after
 *                              the first has returned data.
 * Only the test harness sets these; the tool itself reads no environment.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int faulty_fd = -1;
static int reads_seen = 0;

static int matches(const char *variable, const char *path) {
  const char *target = getenv(variable);
  return target && path && strcmp(target, path) == 0;
}

static int open_common(const char *name, const char *path, int flags, va_list args) {
  mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(args, int) : 0;
  if (matches("CHECKSUM_FAULT_OPEN", path)) {
    errno = ENOENT;
    return -1;
  }
  int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
  int fd = real(path, flags, mode);
  if (fd >= 0 && matches("CHECKSUM_FAULT_READ", path)) {
    __atomic_store_n(&faulty_fd, fd, __ATOMIC_SEQ_CST);
  }
  return fd;
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_common("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = open_common("open64", path, flags, args);
  va_end(args);
  return fd;
}

ssize_t read(int fd, void *buffer, size_t size) {
  ssize_t (*real)(int, void *, size_t) = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  if (fd == __atomic_load_n(&faulty_fd, __ATOMIC_SEQ_CST) &&
      __atomic_add_fetch(&reads_seen, 1, __ATOMIC_SEQ_CST) == 2) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, size);
}
