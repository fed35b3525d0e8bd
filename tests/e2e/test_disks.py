"""Files on disks that seek, read from the FUSE model of a disk."""

import os
import random
import resource
import shutil
import subprocess
import threading
import time

from helpers import Case, config, line


class ModelDisk(Case):
    """What the cases on the model of a disk share (a FUSE file system that
    lays its folder's files back to back and counts a seek for every read
    that does not start where the last one ended): mounting it, its seeks,
    and the lines checked against sha384sum."""

    def setUp(self):
        super().setUp()
        if not config.MODEL_DISK:
            self.skipTest("no model disk in this build (fuse3's headers were missing)")
        if config.WINDOWS:
            self.skipTest("FUSE mounts are Linux's")
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            self.skipTest("no FUSE here (/dev/fuse, fusermount3)")

    def mount(self, name, files, seek_us=8000, rate=40):
        """A model disk at work/name serving `files` (name: bytes), a seek
        costing `seek_us` and a read `rate` MB/s, as a hard disk's do (the
        tool decides from what its reads show, so the disk is slow enough to
        be told apart on a busy machine too); returns the folder it is
        mounted on."""
        source = os.path.join(self.root, name + "-source")
        os.mkdir(source)
        for file, data in files.items():
            with open(os.path.join(source, file), "wb") as f:
                f.write(data)
        mountpoint = os.path.join(self.work, name)
        os.mkdir(mountpoint)
        process = subprocess.Popen([config.MODEL_DISK, source, mountpoint, str(seek_us), str(rate)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.unmount, process, mountpoint)
        deadline = time.monotonic() + 30
        while not os.path.ismount(mountpoint):
            if process.poll() is not None:
                self.skipTest("the model disk could not mount: " +
                              process.stderr.read().decode(errors="replace"))
            self.assertLess(time.monotonic(), deadline, "the model disk never mounted")
            time.sleep(0.01)
        return mountpoint

    @staticmethod
    def unmount(process, mountpoint):
        subprocess.run(["fusermount3", "-u", mountpoint], stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    @staticmethod
    def seeks(mountpoint):
        with open(os.path.join(mountpoint, ".model-disk")) as f:
            return int(f.readline().split()[1])

    def assertFewSeeks(self, seeks, most, what):
        """Seeks counted against what reading in turn costs; not under a
        sanitizer, which slows the hashing several times and with it what
        the tool makes of its reads (a disk read faster than files hash is
        read side by side, until that shows a seek per read)."""
        if not config.SANITIZED:
            self.assertLessEqual(seeks, most, what)

    def check_lines(self, result, paths):
        """One line per path, each equal to sha384sum's digest of the file."""
        self.assertEqual(result.returncode, 0, result.stderr)
        reference = subprocess.run(["sha384sum", "--"] + paths, cwd=self.work,
                                   capture_output=True, check=True).stdout
        expected = sorted(line.replace(b"  ", b" - ", 1)
                          for line in reference.splitlines())
        got = sorted(result.stdout.splitlines())
        # Which lines differ, whole: a digest that differs says which file.
        self.assertEqual(got, expected, f"only the tool's: {sorted(set(got) - set(expected))}; "
                                        f"only sha384sum's: {sorted(set(expected) - set(got))}")


class Disks(ModelDisk):
    """Files on a disk with one head: hashed one after another, so that the
    disk streams. Seeks are counted; the model charges a hard disk's times,
    since the tool tells such a disk by how its reads go."""

    def test_files_on_one_disk_stream_one_after_another(self):
        # A small file's read costs a hard disk a turn of its platter at
        # least, which the model does not charge: a slower transfer stands
        # for it, so that a small file read alone comes no quicker than from
        # a disk with a head.
        for count, size, rate in ((16, 256 << 10, 40), (200, 4096, 20)):
            with self.subTest(files=count, size=size):
                name = f"disk-{count}"
                files = {f"{i:04d}": random.randbytes(size) for i in range(count)}
                mountpoint = self.mount(name, files, rate=rate)
                paths = [f"{name}/{file}" for file in sorted(files)]
                # Reading them costs the model sha384sum nothing but its reads.
                before = self.seeks(mountpoint)
                result = self.run_tool("-i", *paths)
                seeks = self.seeks(mountpoint) - before
                self.check_lines(result, paths)
                # Read side by side, 16 files of 256 KiB took several seeks
                # each, and 200 small ones a seek for every other; one after
                # another, a seek or two where the workers hand files over
                # out of order as the run starts.
                self.assertFewSeeks(seeks, count if size > 4096 else count // 10,
                                    f"{seeks} seeks for {count} files")

    def test_two_disks_each_stream(self):
        names = ("left", "right")
        mounts = [self.mount(n, {f"{n}{i}": random.randbytes(256 << 10) for i in range(6)})
                  for n in names]
        paths = [f"{n}/{n}{i}" for i in range(6) for n in names]  # the disks' files interleaved
        result = self.run_tool("-i", *paths)
        self.check_lines(result, paths)
        for mountpoint in mounts:
            self.assertFewSeeks(self.seeks(mountpoint), 6, mountpoint)

    def test_files_waiting_for_a_disk_stay_within_the_open_file_limit(self):
        # Files handed to a disk stay open while they wait their turn: with a
        # low limit on open files, as many waiting as the disk would like
        # turned later opens of files that exist into "Unable to open file".
        files = {f"{i:04d}": random.randbytes(4096) for i in range(300)}
        self.mount("low", files)
        paths = [f"low/{file}" for file in sorted(files)]
        for limit in (24, 40, 80):
            with self.subTest(open_files=limit):
                result = self.run_tool("-i", *paths, limits={resource.RLIMIT_NOFILE: limit})
                self.check_lines(result, paths)


    def test_files_waiting_keep_their_lines_while_the_kernel_forgets_them(self):
        # A file waiting for its disk is opened again when its turn comes and
        # read only if it is still the file opened. FUSE numbers a file anew
        # once the kernel forgets it (here the caches dropped all along, as
        # memory wanted elsewhere would): every file that waited had taken
        # "Unable to open file".
        if os.geteuid() != 0:
            self.skipTest("dropping the caches needs root")
        files = {f"{i:04d}": random.randbytes(256 << 10) for i in range(16)}
        self.mount("forgetful", files)
        paths = [f"forgetful/{file}" for file in sorted(files)]
        done = threading.Event()

        def forget():
            while not done.is_set():
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("2\n")  # dentries and inodes
                done.wait(0.02)
        dropper = threading.Thread(target=forget)
        dropper.start()
        try:
            result = self.run_tool("-i", *paths)
        finally:
            done.set()
            dropper.join()
        self.check_lines(result, paths)

class RealFileSystems(ModelDisk):
    """Files on real file systems, made here on loop devices (as root, as CI
    runs): ext4 over the model disk, whose seeks are counted, and btrfs,
    whose subvolumes each have a device number of their own."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("loop devices and mounts need root")

    @staticmethod
    def drop_caches():
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

    def run_cold(self, *args, **kwargs):
        """The tool, after the page cache is dropped: every file not in memory."""
        self.drop_caches()
        return self.run_tool(*args, **kwargs)

    def loop_mount(self, image, point, rotational, *options):
        """`image` on a loop device marked as `rotational` says, mounted on
        `point` with `options`; undone when the case ends."""
        device = subprocess.run(["losetup", "-f", "--show", "-r", "--direct-io=on", image],
                                capture_output=True, text=True)
        if device.returncode != 0:
            self.skipTest("no loop device: " + device.stderr)
        device = device.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        with open(f"/sys/block/{os.path.basename(device)}/queue/rotational", "w") as f:
            f.write("1\n" if rotational else "0\n")
        os.makedirs(point)
        subprocess.run(["mount", "-o", ",".join(("ro",) + options), device, point], check=True)
        self.addCleanup(subprocess.run, ["umount", point])

    def image_of(self, kind, size_mb, fill):
        """A file system image of `kind` (mkfs.KIND) that `fill(folder)` fills."""
        if not shutil.which("mkfs." + kind):
            self.skipTest(f"no mkfs.{kind} here")
        image = os.path.join(self.root, kind + ".img")
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs." + kind, "-q", "-f" if kind == "btrfs" else "-F", image],
                       check=True, stdout=subprocess.DEVNULL)
        staging = os.path.join(self.root, kind + "-staging")
        os.makedirs(staging)
        subprocess.run(["mount", "-o", "loop", image, staging], check=True)
        try:
            fill(staging)
        finally:
            subprocess.run(["umount", staging], check=True)
        return image

    @staticmethod
    def random_files(count, size):
        """A fill for image_of: `count` files of `size` random bytes in files/."""
        def fill(folder):
            os.mkdir(os.path.join(folder, "files"))
            for i in range(count):
                with open(os.path.join(folder, "files", f"{i:04d}"), "wb") as f:
                    f.write(random.randbytes(size))
        return fill

    def ext4_on_model_disk(self, size_mb, fill, rate=40):
        """ext4 of `size_mb` MB that `fill(folder)` fills, on a loop device
        marked rotational over the model disk reading `rate` MB/s, mounted
        at work/ext4; returns the model disk's mount point."""
        with open(self.image_of("ext4", size_mb, fill), "rb") as f:
            disk = self.mount("disk", {"disk.img": f.read()}, rate=rate)
        self.loop_mount(os.path.join(disk, "disk.img"), os.path.join(self.work, "ext4"), True,
                        "noload")
        return disk

    def seeks_in_turn_and_cold(self, disk, paths):
        """The model disk's seeks for sha384sum reading `paths` one after
        another, and the tool's lines and seeks, each from a cold cache."""
        before = self.seeks(disk)
        self.drop_caches()
        subprocess.run(["sha384sum", "--"] + paths, cwd=self.work, check=True,
                       stdout=subprocess.DEVNULL)
        in_turn = self.seeks(disk) - before
        before = self.seeks(disk)
        result = self.run_cold("-i", *paths)
        self.check_lines(result, paths)
        return in_turn, self.seeks(disk) - before

    def test_files_on_ext4_over_a_disk_with_a_head_seek_as_little_as_reading_them_in_turn(self):
        # ext4 itself reads ahead, and a read that asks memory alone starts
        # the disk on a file: the tool asks memory without reading (cachestat)
        # while files are not in memory, and reads them in turn.
        def fill(folder):
            for name, count, size in (("small", 300, 4096), ("mid", 40, 200 << 10)):
                os.mkdir(os.path.join(folder, name))
                for i in range(count):
                    with open(os.path.join(folder, name, f"{i:04d}"), "wb") as f:
                        f.write(random.randbytes(size))
        disk = self.ext4_on_model_disk(48, fill)
        for name in ("small", "mid"):
            with self.subTest(files=name):
                paths = [f"ext4/{name}/{file}"
                         for file in sorted(os.listdir(os.path.join(self.work, "ext4", name)))]
                in_turn, seeks = self.seeks_in_turn_and_cold(disk, paths)
                # Side by side, with each file's read-ahead started at once,
                # 40 files of 200 KiB took about ten times sha384sum's seeks.
                # Such files, each a request or a seek away, are tried side
                # by side once: three spread over the disk's queue, a seek
                # there and back for each and one past each later (13-18
                # seeks more here), then in turn.
                self.assertFewSeeks(seeks, in_turn + 24, f"{seeks} seeks, {in_turn} in turn")

    def test_files_on_a_disk_with_a_head_that_outruns_the_hashing_are_read_in_turn(self):
        # A disk with a head that brings data faster than half what one
        # stream hashes has its files read one after another on its thread
        # and hashed by the workers behind those reads, from memory: the
        # head goes on to the next file, never back to one being hashed.
        disk = self.ext4_on_model_disk(128, self.random_files(12, 8 << 20), rate=4000)
        paths = [f"ext4/files/{name}"
                 for name in sorted(os.listdir(os.path.join(self.work, "ext4", "files")))]
        in_turn, seeks = self.seeks_in_turn_and_cold(disk, paths)
        # 11-13 seeks here against 11 in turn; handed to the workers without
        # being read there first, the files took 47.
        self.assertFewSeeks(seeks, in_turn + 4, f"{seeks} seeks, {in_turn} in turn")

    def test_files_through_overlayfs_over_a_disk_with_a_head_end_up_read_in_turn(self):
        # overlayfs counts none of its files' pages in memory, warm or not,
        # so its files start side by side, as where memory cannot be asked;
        # over a disk with a head, the reads after each file's first show a
        # seek each, and its files then go one after another.
        disk = self.ext4_on_model_disk(80, self.random_files(120, 512 << 10))
        lower = os.path.join(self.work, "ext4")
        for d in ("upper", "overlay-work", "merged"):
            os.makedirs(os.path.join(self.root, d))
        merged = os.path.join(self.root, "merged")
        mounted = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={lower},upperdir={self.root}/upper,workdir={self.root}/overlay-work", merged],
            capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no overlayfs here: " + mounted.stderr)
        self.addCleanup(subprocess.run, ["umount", merged])
        os.symlink(merged, os.path.join(self.work, "merged"))
        paths = [f"merged/files/{name}" for name in sorted(os.listdir(merged + "/files"))]
        in_turn, seeks = self.seeks_in_turn_and_cold(disk, paths)
        # Read side by side to the end, the files took 240 seeks here; going
        # one after another once their reads showed the seeks, 73-74.
        self.assertFewSeeks(seeks, in_turn + 100, f"{seeks} seeks, {in_turn} in turn")

    def test_btrfs_subvolumes_are_one_disk_within_the_open_file_limit(self):
        # Each subvolume has a device number of its own; counted as devices,
        # 80 of them made 80 threads, and under a low limit on open files,
        # files that exist got "Unable to open file".
        def fill(folder):
            for v in range(80):
                subprocess.run(["btrfs", "subvolume", "create", os.path.join(folder, f"v{v:02d}")],
                               check=True, stdout=subprocess.DEVNULL)
                for i in range(2):
                    with open(os.path.join(folder, f"v{v:02d}", str(i)), "wb") as f:
                        f.write(random.randbytes(1 << 20))
        image = self.image_of("btrfs", 600, fill)
        self.loop_mount(image, os.path.join(self.work, "btrfs"), True)
        paths = [f"btrfs/v{v:02d}/{i}" for v in range(80) for i in range(2)]
        result = self.run_cold("-i", *paths, limits={resource.RLIMIT_NOFILE: 64})
        self.check_lines(result, paths)
