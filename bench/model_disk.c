// A model of a disk with one head, as a FUSE file system: it serves the
// regular files of a folder as if laid back to back in name order, and a read
// costs a seek unless it starts where the last one ended, then the transfer
// at a fixed rate; it takes one request at a time. It counts the seeks, and
// serves the counts as the file ".model-disk" in its root. With --no-head it
// models a device with no head instead (a cloud disk, a share): every read
// costs the "seek" time wherever it starts, and many are served at once.
//
//   model_disk SOURCE MOUNTPOINT SEEK_MICROSECONDS RATE_MB_PER_S [--no-head] [FUSE options]
//
// A rate of 0 transfers in no time; a seek cost of 0 counts seeks but costs
// nothing. Every open drops the file's cached pages, so every run reads cold.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kStatsName[] = ".model-disk";

struct file {
  char* name;
  off_t size;
  off_t base;  // where the file starts on the modelled disk
};

static struct {
  char* source;
  struct file* files;
  size_t count;
  long long seek_us;
  double rate;  // bytes per microsecond, 0 for no transfer cost
  int no_head;  // every read costs seek_us, served side by side
  off_t head;   // where the last read ended
  long long seeks, reads, bytes;  // updated atomically: --no-head serves on many threads
} model;

static int by_name(const void* a, const void* b) {
  return strcmp(((const struct file*)a)->name, ((const struct file*)b)->name);
}

// Reads the folder once: the files and where each lies on the disk.
static int load(void) {
  DIR* dir = opendir(model.source);
  if (!dir) return -1;
  size_t capacity = 0;
  for (struct dirent* e; (e = readdir(dir));) {
    char path[4096];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", model.source, e->d_name);
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (model.count == capacity) {
      capacity = capacity ? 2 * capacity : 64;
      model.files = realloc(model.files, capacity * sizeof *model.files);
      if (!model.files) return -1;
    }
    model.files[model.count].name = strdup(e->d_name);
    model.files[model.count].size = st.st_size;
    ++model.count;
  }
  closedir(dir);
  qsort(model.files, model.count, sizeof *model.files, by_name);
  off_t base = 0;
  for (size_t i = 0; i < model.count; ++i) {
    model.files[i].base = base;
    base += model.files[i].size;
  }
  return 0;
}

static struct file* find(const char* path) {
  if (path[0] != '/' || strchr(path + 1, '/')) return NULL;
  struct file key = {.name = (char*)path + 1};
  return bsearch(&key, model.files, model.count, sizeof *model.files, by_name);
}

static int stats(char* buffer, size_t size) {
  return snprintf(buffer, size, "seeks %lld\nreads %lld\nbytes %lld\n", model.seeks, model.reads,
                  model.bytes);
}

static void spend(long long us) {
  if (us <= 0) return;
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int md_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path + 1, kStatsName) == 0) {
    char text[128];
    st->st_mode = S_IFREG | 0444;
    st->st_size = stats(text, sizeof text);
    return 0;
  }
  const struct file* f = find(path);
  if (!f) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = f->size;
  return 0;
}

static int md_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  for (size_t i = 0; i < model.count; ++i) fill(buf, model.files[i].name, NULL, 0, 0);
  return 0;
}

static int md_open(const char* path, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  if (strcmp(path + 1, kStatsName) == 0) {
    fi->direct_io = 1;  // its size changes as it is read
    return 0;
  }
  if (!find(path)) return -ENOENT;
  fi->keep_cache = 0;  // the kernel drops the file's pages: every open reads cold
  return 0;
}

static int md_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)fi;
  if (strcmp(path + 1, kStatsName) == 0) {
    char text[128];
    const int n = stats(text, sizeof text);
    if (offset >= n) return 0;
    const size_t length = (size_t)(n - offset) < size ? (size_t)(n - offset) : size;
    memcpy(buf, text + offset, length);
    return (int)length;
  }
  const struct file* f = find(path);
  if (!f) return -ENOENT;
  if (offset >= f->size) return 0;
  if ((off_t)size > f->size - offset) size = (size_t)(f->size - offset);
  const off_t position = f->base + offset;
  if (model.no_head || position != model.head) {
    __atomic_add_fetch(&model.seeks, 1, __ATOMIC_RELAXED);
    spend(model.seek_us);
  }
  if (model.rate > 0) spend((long long)((double)size / model.rate));
  model.head = position + (off_t)size;
  __atomic_add_fetch(&model.reads, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&model.bytes, (long long)size, __ATOMIC_RELAXED);
  char source[4096];
  snprintf(source, sizeof source, "%s/%s", model.source, f->name);
  const int fd = open(source, O_RDONLY);
  if (fd < 0) return -errno;
  const ssize_t n = pread(fd, buf, size, offset);
  const int err = errno;
  close(fd);
  return n < 0 ? -err : (int)n;
}

static const struct fuse_operations operations = {
    .getattr = md_getattr,
    .readdir = md_readdir,
    .open = md_open,
    .read = md_read,
};

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: %s SOURCE MOUNTPOINT SEEK_MICROSECONDS RATE_MB_PER_S [--no-head] "
            "[FUSE options]\n",
            argv[0]);
    return 2;
  }
  model.source = realpath(argv[1], NULL);
  model.seek_us = atoll(argv[3]);
  model.rate = atof(argv[4]);  // MB/s is bytes per microsecond
  if (!model.source || load() != 0) {
    perror(argv[1]);
    return 1;
  }
  int first = 5;
  if (argc > 5 && strcmp(argv[5], "--no-head") == 0) {
    model.no_head = 1;
    ++first;
  }
  // In the foreground (-f), its permissions checked by the kernel; a disk
  // with a head takes one request at a time (-s), one without takes many.
  char* args[64] = {argv[0], argv[2], "-f", "-o", "default_permissions"};
  int n = 5;
  if (model.no_head) {
    args[n++] = "-o";
    args[n++] = "max_threads=64,max_idle_threads=64";
  } else {
    args[n++] = "-s";
  }
  for (int i = first; i < argc && n < 63; ++i) args[n++] = argv[i];
  return fuse_main(n, args, &operations, NULL);
}
