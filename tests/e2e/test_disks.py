"""Files on disks that seek, read from the FUSE model of a disk."""

import os
import random
import resource
import shutil
import subprocess
import time

from helpers import Case, config, line


class Disks(Case):
    """Files on a disk with one head (the model disk: a FUSE file system that
    lays its folder's files back to back and counts a seek for every read
    that does not start where the last one ended): hashed one after another,
    so that the disk streams. Seeks are counted; the model charges a hard
    disk's times, since the tool tells such a disk by how its reads go."""

    def setUp(self):
        super().setUp()
        if not config.MODEL_DISK:
            self.skipTest("no model disk in this build (fuse3's headers were missing)")
        if config.WINDOWS:
            self.skipTest("FUSE mounts are Linux's")
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            self.skipTest("no FUSE here (/dev/fuse, fusermount3)")

    def mount(self, name, files, seek_us=8000, rate=150):
        """A model disk at work/name serving `files` (name: bytes), a seek
        costing `seek_us` and a read `rate` MB/s, as a hard disk's do (the
        tool decides from what its reads show); returns the folder it is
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

    def check_lines(self, result, paths):
        """One line per path, each equal to sha384sum's digest of the file."""
        self.assertEqual(result.returncode, 0, result.stderr)
        reference = subprocess.run(["sha384sum", "--"] + paths, cwd=self.work,
                                   capture_output=True, check=True).stdout
        expected = sorted(line.replace(b"  ", b" - ", 1)
                          for line in reference.splitlines())
        self.assertEqual(sorted(result.stdout.splitlines()), expected)

    def test_files_on_one_disk_stream_one_after_another(self):
        for count, size in ((16, 256 << 10), (200, 4096)):
            with self.subTest(files=count, size=size):
                name = f"disk-{count}"
                files = {f"{i:04d}": random.randbytes(size) for i in range(count)}
                mountpoint = self.mount(name, files)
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
                self.assertLessEqual(seeks, count if size > 4096 else count // 10,
                                     f"{seeks} seeks for {count} files")

    def test_two_disks_each_stream(self):
        names = ("left", "right")
        mounts = [self.mount(n, {f"{n}{i}": random.randbytes(256 << 10) for i in range(6)})
                  for n in names]
        paths = [f"{n}/{n}{i}" for i in range(6) for n in names]  # the disks' files interleaved
        result = self.run_tool("-i", *paths)
        self.check_lines(result, paths)
        for mountpoint in mounts:
            self.assertLessEqual(self.seeks(mountpoint), 6, mountpoint)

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
