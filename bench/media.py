"""Storage media for the benchmark, each made before it is measured and
removed after (as root: loop devices, mounts, FUSE).

Each medium is a context manager whose __enter__ returns a list of Case:
folders of files to hash, whether each run starts cold (the page cache
dropped first), and how to count the disk's seeks where a model disk is
beneath. The files are made once and kept under the benchmark's cache.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

SEEK_US, RATE_MB_S = 8000, 150


@dataclass
class Case:
    name: str          # shown in the report
    description: str
    words: list        # the paths to hash, relative to cwd
    cwd: str
    cold: bool         # every run starts with the page cache dropped
    seeks: Optional[Callable[[], int]] = None  # seeks so far, where a model disk is beneath
    prepare: Optional[Callable[[], None]] = None  # run before each timed run, after the caches
    wrap: list = field(default_factory=list)   # a launcher every checksum build runs under


def run(*argv, **kwargs):
    return subprocess.run(list(argv), check=True, **kwargs)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def write_files(folder, count, size, seed=0):
    """`count` files of `size` bytes in `folder`, named in order."""
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(1 << 20)
    for i in range(count):
        with open(os.path.join(folder, f"{i:05d}"), "wb") as f:
            remaining, offset = size, (i * 7919 + seed) % len(block)
            while remaining:
                piece = block[offset:offset + remaining]
                f.write(piece)
                remaining -= len(piece)
                offset = 0


def kept_files(folder, sets, seed):
    """`sets` (subfolder: (count, size); "" for the folder itself) written
    under `folder` once, kept for later runs."""
    if not os.path.exists(folder + ".complete"):
        for sub, (count, size) in sets.items():
            write_files(os.path.join(folder, sub), count, size, seed=seed)
        open(folder + ".complete", "w").close()


def files_in(folder, cwd):
    return [os.path.relpath(os.path.join(folder, n), cwd) for n in sorted(os.listdir(folder))]


class Mounts(contextlib.ExitStack):
    """Loop devices, mounts and processes started here, undone on the way out."""

    def loop(self, image, rotational, read_only=False, direct=False):
        argv = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + \
            (["--direct-io=on"] if direct else []) + [image]
        device = run(*argv, capture_output=True, text=True).stdout.strip()
        self.callback(subprocess.run, ["losetup", "-d", device])
        with open(f"/sys/block/{os.path.basename(device)}/queue/rotational", "w") as f:
            f.write("1\n" if rotational else "0\n")
        return device

    def mount(self, source, point, *options):
        os.makedirs(point, exist_ok=True)
        subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
        run("mount", *options, source, point)
        self.callback(subprocess.run, ["umount", point])
        return point

    def model_disk(self, binary, source, point, rate=RATE_MB_S, latency_us=None):
        """The FUSE model of a disk with one head over `source`, streaming at
        `rate` MB/s; with `latency_us`, of a device with no head whose every
        request takes that long, many served at once. Returns a function
        that counts its seeks (requests, with no head) so far."""
        os.makedirs(point, exist_ok=True)
        subprocess.run(["fusermount3", "-u", point], stderr=subprocess.DEVNULL)
        argv = [binary, source, point, str(SEEK_US), str(rate)]
        if latency_us is not None:
            argv = [binary, source, point, str(latency_us), str(rate), "--no-head"]
        process = subprocess.Popen(argv)
        self.callback(process.wait)
        self.callback(subprocess.run, ["fusermount3", "-u", point], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.ismount(point):
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"the model disk did not mount on {point} (FUSE needs root)")
            time.sleep(0.01)

        def seeks():
            with open(os.path.join(point, ".model-disk")) as f:
                return int(f.readline().split()[1])
        return seeks


def ext4_image(path, size_mb, folders):
    """An ext4 image at `path` holding `folders` (name: (count, size)), made once."""
    if os.path.exists(path + ".complete"):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)
    run("mkfs.ext4", "-q", "-F", path)
    with Mounts() as m:
        point = m.mount(path, path + ".mnt", "-o", "loop")
        for name, (count, size) in folders.items():
            write_files(os.path.join(point, name), count, size)
    open(path + ".complete", "w").close()


# The real file system over the model disk: each size measured on its own.
MODEL_SETS = {"4k": (1000, 4096), "200k": (200, 200 << 10), "3m": (60, 3 << 20),
              "16m": (12, 16 << 20)}
QUICK_MODEL_SETS = {"4k": (200, 4096), "200k": (40, 200 << 10), "3m": (12, 3 << 20),
                    "16m": (3, 16 << 20)}


@contextlib.contextmanager
def ext4_on_model(root, model_binary, quick, disks=1):
    """ext4 on a read-only loop device marked rotational, whose backing file
    is served by the model disk: a real file system's layout, page cache and
    read-ahead over a disk with one head. With two disks, each holds half of
    the 3 MiB set and the words name one disk's files, then the other's."""
    sets = QUICK_MODEL_SETS if quick else MODEL_SETS
    with Mounts() as m:
        cases, counters = [], []
        for d in range(disks):
            source = os.path.join(root, f"ext4-model-{disks}-{d}")
            if disks == 1:
                ext4_image(os.path.join(source, "disk.img"), 1400, sets)
            else:
                count, size = sets["3m"]
                ext4_image(os.path.join(source, "disk.img"), 400, {"3m": (count // 2, size)})
            counters.append(m.model_disk(model_binary, source, os.path.join(root, f"mnt-model-{disks}-{d}")))
            device = m.loop(os.path.join(root, f"mnt-model-{disks}-{d}", "disk.img"), True,
                            read_only=True, direct=True)
            m.mount(device, os.path.join(root, f"ext4-{disks}-{d}"), "-o", "ro,noload")
        seeks = lambda: sum(c() for c in counters)
        if disks == 1:
            words = {name: files_in(os.path.join(root, "ext4-1-0", name), root) for name in sets}
            for name, (count, size) in sets.items():
                cases.append(Case(f"R {name}", f"{count} files of {size // 1024} KiB, ext4 on the "
                                  "model disk, cold", words[name], root, True, seeks))
            # Small files with a large one among them, then larger ones: the
            # large file must not make the small ones look quicker side by
            # side, nor the larger ones seek side by side.
            small = words["4k"]
            third = len(small) * 3 // 10
            mixed = small[:third] + words["16m"][:1] + small[third:] + words["200k"][:40]
            cases.append(Case("R mixed", f"the 4 KiB files with one of 16 MiB after the first "
                              f"{third}, then 40 of 200 KiB, on the same disk, cold", mixed, root,
                              True, seeks))
        else:
            words = []
            for d in range(disks):
                words += files_in(os.path.join(root, f"ext4-{disks}-{d}", "3m"), root)
            count, size = sets["3m"]
            cases.append(Case("R2", f"{count} files of 3 MiB on two disks (ext4 on the model), "
                              "one disk's words first, cold", words, root, True, seeks))
        yield cases


@contextlib.contextmanager
def hard_disk(root, model_binary, quick, rate, partly):
    """The 16 MiB files of ext4 over the model disk (the image R uses)
    streaming at `rate` MB/s; `partly`: before each run, the first file's
    first 6 MiB are read into memory, as a file read before or a run
    interrupted leaves it."""
    sets = QUICK_MODEL_SETS if quick else MODEL_SETS
    source = os.path.join(root, "ext4-model-1-0")
    ext4_image(os.path.join(source, "disk.img"), 1400, sets)
    with Mounts() as m:
        seeks = m.model_disk(model_binary, source, os.path.join(root, "mnt-model-1-0"), rate)
        device = m.loop(os.path.join(root, "mnt-model-1-0", "disk.img"), True,
                        read_only=True, direct=True)
        point = m.mount(device, os.path.join(root, "ext4-1-0"), "-o", "ro,noload")
        words = files_in(os.path.join(point, "16m"), root)

        def first_in_memory():
            with open(os.path.join(root, words[0]), "rb") as f:
                f.read(6 << 20)
        count, size = sets["16m"]
        name = "RPART" if partly else f"R{rate}"
        what = "the first file's first 6 MiB in memory" if partly else "cold"
        yield [Case(name, f"{count} files of {size >> 20} MiB, ext4 on the model disk at "
                    f"{rate} MB/s, {what}", words, root, True, seeks,
                    prepare=first_in_memory if partly else None)]


def ext4_in_memory(mounts, point, size_mb):
    """An empty ext4 image of `size_mb` MiB in a tmpfs mounted at `point`
    by `mounts` (dropping the caches leaves it); returns its path."""
    memory = mounts.mount("tmpfs", point, "-t", "tmpfs", "-o", f"size={size_mb + 100}M")
    image = os.path.join(memory, "disk.img")
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    run("mkfs.ext4", "-q", "-F", image)
    return image


# A cloud disk's files: each size measured on its own.
CLOUD_SETS = {"256k": (400, 256 << 10), "8k": (2000, 8 << 10), "32m": (16, 32 << 20)}
QUICK_CLOUD_SETS = {"256k": (80, 256 << 10), "8k": (400, 8 << 10), "32m": (4, 32 << 20)}


@contextlib.contextmanager
def cloud_disk(root, model_binary, quick, latency_us=1000):
    """A device with no head that takes `latency_us` a request and serves
    many at once, and says it rotates, as virtio and many cloud disks do:
    ext4 on a loop device marked rotational, over the model with no head,
    over an image in memory (tmpfs, which dropping the caches leaves), cold."""
    sets = QUICK_CLOUD_SETS if quick else CLOUD_SETS
    with Mounts() as m:
        image = ext4_in_memory(m, os.path.join(root, "cloud-tmpfs"), 800)
        memory = os.path.dirname(image)
        with Mounts() as filling:
            point = filling.mount(image, os.path.join(root, "cloud-fill"), "-o", "loop")
            for name, (count, size) in sets.items():
                write_files(os.path.join(point, name), count, size)
        requests = m.model_disk(model_binary, memory, os.path.join(root, "mnt-cloud"),
                                rate=0, latency_us=latency_us)
        device = m.loop(os.path.join(root, "mnt-cloud", "disk.img"), True, read_only=True,
                        direct=True)
        point = m.mount(device, os.path.join(root, "cloud-ext4"), "-o", "ro,noload")
        words = {name: files_in(os.path.join(point, name), root) for name in sets}
        # Small files with a large one among the first: the large file,
        # streamed alone, must not make the small ones look slow side by side.
        mixed = words["8k"][:7] + words["32m"][:1] + words["8k"][7:]
        yield [Case(f"CLOUD {name}", f"{count} files of {size // 1024} KiB, ext4 on a device "
                    f"marked rotational that takes {latency_us / 1000:g} ms a request and serves "
                    "many at once, cold", words[name], root, True, requests)
               for name, (count, size) in sets.items()] + [
            Case("CLOUD mixed", f"the 8 KiB files with one of 32 MiB after the seventh, on the "
                 "same device, cold", mixed, root, True, requests)]


@contextlib.contextmanager
def fast_rotational(root, quick):
    """A fast device that says it rotates: ext4 on a loop device marked
    rotational whose backing file is in memory (tmpfs), read cold."""
    big, small = ((4, 8 << 20), (500, 4096)) if quick else ((16, 32 << 20), (5000, 4096))
    with Mounts() as m:
        image = ext4_in_memory(m, os.path.join(root, "fast-tmpfs"), 1100)
        point = m.mount(m.loop(image, True), os.path.join(root, "fast-ext4"))
        write_files(os.path.join(point, "big"), *big)
        write_files(os.path.join(point, "small"), *small)
        yield [Case("FAST big", f"{big[0]} files of {big[1] >> 20} MiB, a fast device marked "
                    "rotational, cold", files_in(os.path.join(point, "big"), root), root, True),
               Case("FAST small", f"{small[0]} files of 4 KiB, a fast device marked rotational, "
                    "cold", files_in(os.path.join(point, "small"), root), root, True)]


@contextlib.contextmanager
def own_disk(root, quick):
    """This machine's own disk, read cold (a virtual disk here, which says it rotates)."""
    count, size = (4, 16 << 20) if quick else (16, 64 << 20)
    folder = os.path.join(root, "own-disk")
    kept_files(folder, {"": (count, size)}, seed=3)
    yield [Case("OWN", f"{count} files of {size >> 20} MiB on this machine's disk, cold",
                files_in(folder, root), root, True)]


@contextlib.contextmanager
def btrfs_subvolumes(root, quick):
    """btrfs with four subvolumes on a solid-state loop device (its backing
    file on this machine's disk), read cold: each subvolume has a device
    number of its own, all of them one disk."""
    per, size = (2, 8 << 20) if quick else (4, 16 << 20)
    with Mounts() as m:
        image = os.path.join(root, "btrfs.img")
        with open(image, "wb") as f:
            f.truncate(1200 << 20)
        run("mkfs.btrfs", "-q", "-f", image, stdout=subprocess.DEVNULL)
        point = m.mount(m.loop(image, False), os.path.join(root, "btrfs"))
        words = []
        for v in range(4):
            run("btrfs", "subvolume", "create", os.path.join(point, f"sub{v}"),
                stdout=subprocess.DEVNULL)
            write_files(os.path.join(point, f"sub{v}"), per, size, seed=v)
            words += files_in(os.path.join(point, f"sub{v}"), root)
        yield [Case("BTRFS", f"{4 * per} files of {size >> 20} MiB in four btrfs subvolumes on a "
                    "solid-state loop device, cold", words, root, True)]


@contextlib.contextmanager
def overlay(root, quick):
    """A container's overlayfs over ext4 (this machine's disk), warm; the
    same files through ext4 are measured beside it ("lower")."""
    big, small = ((4, 8 << 20), (500, 4096)) if quick else ((16, 32 << 20), (5000, 4096))
    lower = os.path.join(root, "overlay-lower")
    kept_files(lower, {"big": big, "small": small}, seed=5)
    with Mounts() as m:
        for d in ("overlay-upper", "overlay-work"):
            shutil.rmtree(os.path.join(root, d), ignore_errors=True)
            os.makedirs(os.path.join(root, d))
        point = m.mount("overlay", os.path.join(root, "overlay"), "-t", "overlay", "-o",
                        f"lowerdir={lower},upperdir={root}/overlay-upper,workdir={root}/overlay-work")
        yield [Case(f"OVL {kind}", f"{n} files of {s // 1024} KiB through overlayfs over ext4, warm",
                    files_in(os.path.join(point, kind), root), root, False)
               for kind, (n, s) in (("big", big), ("small", small))] + \
              [Case(f"OVL {kind} lower", f"the same {n} files through ext4, warm",
                    files_in(os.path.join(lower, kind), root), root, False)
               for kind, (n, s) in (("big", big), ("small", small))]


@contextlib.contextmanager
def no_cachestat(root, quick, launcher):
    """Warm files on a kernel without cachestat(2) (before 6.5, or a sandbox
    that refuses it): every checksum build runs under a launcher that denies it."""
    count, size = (4, 8 << 20) if quick else (16, 32 << 20)
    folder = os.path.join(root, "no-cachestat")
    kept_files(folder, {"": (count, size)}, seed=7)
    yield [Case("NOCS", f"{count} files of {size >> 20} MiB, warm, cachestat denied",
                files_in(folder, root), root, False, wrap=[launcher])]
