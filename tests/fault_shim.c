/* Fault injection for the end-to-end tests, loaded with LD_PRELOAD.
 *
 * Makes the file system misbehave at exact points, so that races and device
 * errors can be tested deterministically:
 *   CHECKSUM_FAULT_OPEN=PATH   opening PATH fails with ENOENT, as if the file
 *                              had been deleted after it was selected;
 *   CHECKSUM_FAULT_READ=PATH   the second read of PATH fails with EIO, after
 *                              the first has returned data.
 *   CHECKSUM_FAULT_STAT=PATH   a stat of PATH never returns, as on a share
 *                              that stopped answering (PATH.asked appears);
 *   CHECKSUM_FAULT_STAT_MS=N   every stat takes N ms longer, as over a slow
 *                              network;
 *   CHECKSUM_SEEN_TCGETPGRP=PATH  each tcgetpgrp (the question whether the
 *                              process is in the terminal's foreground)
 *                              creates PATH: not a fault, a sign for a test.
 * Only the test harness sets these; the tool itself reads no environment.
 *
 * The kernel's io_uring is refused (as container sandboxes commonly do), so
 * that every open and read goes through the functions below: the tool then
 * falls back to calling them one at a time.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void refuse_io_uring(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("fault shim: seccomp");
    abort();
  }
}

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

/* Creates the file at path, a sign for the test, past this shim's own open. */
static void touch(const char *path) {
  int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  int fd = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

static void stat_delay(const char *path) {
  if (matches("CHECKSUM_FAULT_STAT", path)) {
    char asked[4096];
    snprintf(asked, sizeof asked, "%s.asked", path);
    touch(asked);
    for (;;) pause();
  }
  const char *ms = getenv("CHECKSUM_FAULT_STAT_MS");
  if (ms) {
    long n = atol(ms);
    struct timespec wait = {n / 1000, (n % 1000) * 1000000L};
    nanosleep(&wait, NULL);
  }
}

int stat(const char *path, struct stat *st) {
  stat_delay(path);
  int (*real)(const char *, struct stat *) = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
  return real(path, st);
}

int stat64(const char *path, struct stat64 *st) {
  stat_delay(path);
  int (*real)(const char *, struct stat64 *) =
      (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "stat64");
  return real(path, st);
}

pid_t tcgetpgrp(int fd) {
  const char *seen = getenv("CHECKSUM_SEEN_TCGETPGRP");
  if (seen) touch(seen);
  pid_t (*real)(int) = (pid_t (*)(int))dlsym(RTLD_NEXT, "tcgetpgrp");
  return real(fd);
}
