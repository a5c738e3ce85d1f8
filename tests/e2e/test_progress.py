"""The progress line: shown on standard error when it is a terminal and the
copy is long, cleared at the end; never on standard output, never when
standard error is not a terminal. The copy is made long by the test build's
hold, which stops it at a file's read until the test lets it go on."""

import os
import pty
import re
import select
import subprocess
import time
import unittest

from harness import BOUND, FAULTY, TOOL, ToolTest, bootsector_bytes, communicate, ended, mbr_bytes, pattern

FILES = 4
FILE_BYTES = 200 * 1024
DEFINITION = ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\n' +
              "".join(f'put "f{i}.bin" "DATA/F{i}.BIN"\n' for i in range(FILES)))
# Under the hold one host call goes at a time: the boot sector's read, the
# MBR's, one of the new image, then one for each file. The fifth read is
# the second file's.
HOLD_AT_FIRST_FILE = 4
HOLD_AT_SECOND_FILE = 5
LINE = re.compile(rb"\rcopied (\d+\.\d) of (\d+\.\d) MiB, (\d+) of (\d+) files *")


class Progress(ToolTest):
    def setUp(self):
        super().setUp()
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        for i in range(FILES):
            self.write(f"f{i}.bin", pattern(FILE_BYTES, i))
        self.write("fat.fatdef", DEFINITION.encode())
        self.release = self.path("release")

    def start_on_terminal(self, tool=FAULTY, hold=True, hold_at=HOLD_AT_SECOND_FILE):
        """The tool with standard error on a pseudo-terminal, held at the
        read `hold_at` (the second file's); returns the process and the
        terminal's end."""
        master, slave = pty.openpty()
        env = dict(os.environ)
        env.pop("MKFATIMG_FAULT", None)
        if hold:
            env["MKFATIMG_FAULT"] = f"hold:read:{hold_at}:{self.release}"
        proc = subprocess.Popen([tool, "fat.fatdef"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        self.addCleanup(self.end, proc)
        return proc, master

    def end(self, proc):
        """Lets a run that a failed test left in its hold go on, and waits."""
        if not os.path.exists(self.release):
            self.write("release", b"")
        communicate(proc)

    def read_terminal(self, master, until=None):
        """What the terminal shows, read as it comes: up to the first match
        of `until`, or to its end when the tool has gone."""
        seen = b""
        deadline = time.monotonic() + BOUND
        while until is None or not until.search(seen):
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            self.assertTrue(ready, f"nothing more on the terminal in time after {seen!r}")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other end closed
                chunk = b""
            if not chunk:
                self.assertIsNone(until, f"the terminal closed after {seen!r}")
                break
            seen += chunk
        return seen

    def plain_run(self):
        """The report lines of the same run without a terminal."""
        return subprocess.run([TOOL, "fat.fatdef"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=BOUND).stdout

    def test_a_long_copy_shows_its_progress_and_clears_it(self):
        # the volume label has an entry of its own, but it is no file to copy
        for extra in ("", 'label "COPIES"\n'):
            with self.subTest(extra=extra):
                self.write("fat.fatdef", (DEFINITION + extra).encode())
                if os.path.exists(self.release):
                    os.remove(self.release)
                proc, master = self.start_on_terminal()
                shown = self.read_terminal(master, LINE)
                # held at the second file: one of them is in
                first = LINE.search(shown)
                self.assertEqual(first.group(0).rstrip(b" "), b"\rcopied 0.2 of 0.8 MiB, 1 of 4 files")
                self.assertEqual(shown[:first.start()], b"", "the line is all the terminal shows")
                self.write("release", b"")
                shown += self.read_terminal(master)
                os.close(master)
                out, _ = communicate(proc)
                self.assertEqual(proc.returncode, 0, out)
                # every line drawn over the one before it, and blanks over the last one
                lines = LINE.findall(shown)
                self.assertTrue(all(total == b"0.8" and files == b"4" for _, total, _, files in lines), lines)
                width = len(shown[shown.rindex(b"\rcopied") + 1:].split(b"\r")[0].rstrip(b" "))
                self.assertTrue(shown.endswith(b"\r" + b" " * width + b"\r"), shown[-100:])
                # standard output holds the report lines and nothing else
                self.assertEqual(out, self.plain_run())
                self.assert_mtools_reads(self.path("disk.img"), {f"DATA/F{i}.BIN": self.path(f"f{i}.bin")
                                                                 for i in range(FILES)})

    def test_the_line_waits_a_second_before_it_shows(self):
        """Held at the first file's read, before any byte is copied: the
        line comes, but not before a second has passed since the run
        began. However busy the machine, the wait only grows."""
        started = time.monotonic()
        proc, master = self.start_on_terminal(hold_at=HOLD_AT_FIRST_FILE)
        shown = self.read_terminal(master, LINE)
        waited = time.monotonic() - started
        self.assertEqual(LINE.search(shown).group(0).rstrip(b" "), b"\rcopied 0.0 of 0.8 MiB, 0 of 4 files")
        self.assertGreaterEqual(waited, 1.0)
        self.write("release", b"")
        self.read_terminal(master)
        os.close(master)
        out, _ = communicate(proc)
        self.assertEqual(proc.returncode, 0, out)

    def test_a_long_file_counts_its_bytes_as_they_are_copied(self):
        """A file of three of the copy's 4 MiB chunks, held at the read of
        its second: the first chunk shows before the file is done. The chunks
        end on the image's 4 MiB boundaries, and the file starts at cluster 3
        (byte 656,384), so the first is 3,537,920 bytes, 3.4 MiB."""
        self.write("big.bin", pattern(12 << 20, 7))
        self.write("fat.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nput "big.bin" "BIG.BIN"\n')
        proc, master = self.start_on_terminal()
        shown = self.read_terminal(master, LINE)
        self.assertEqual(LINE.search(shown).group(0).rstrip(b" "), b"\rcopied 3.4 of 12.0 MiB, 0 of 1 files")
        self.write("release", b"")
        shown += self.read_terminal(master)
        os.close(master)
        out, _ = communicate(proc)
        self.assertEqual(proc.returncode, 0, out)
        # every line shows a total of 12 MiB in one file, and the last is cleared
        self.assertTrue(all(total == b"12.0" and files == b"1" for _, total, _, files in LINE.findall(shown)))
        width = len(shown[shown.rindex(b"\rcopied") + 1:].split(b"\r")[0].rstrip(b" "))
        self.assertTrue(shown.endswith(b"\r" + b" " * width + b"\r"), shown[-100:])
        self.assert_mtools_reads(self.path("disk.img"), {"BIG.BIN": self.path("big.bin")})

    def test_a_failure_line_starts_on_a_row_of_its_own(self):
        """Standard output on the same terminal: a copy that fails while the
        line is shown clears the line before the failure's line."""
        master, slave = pty.openpty()
        env = dict(os.environ, MKFATIMG_FAULT=f"hold:read:{HOLD_AT_SECOND_FILE}:{self.release}")
        proc = subprocess.Popen([FAULTY, "fat.fatdef"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=slave)
        os.close(slave)
        self.addCleanup(self.end, proc)
        shown = self.read_terminal(master, LINE)
        # the second file shrinks while its copy is held
        os.truncate(self.path("f1.bin"), 1000)
        self.write("release", b"")
        shown += self.read_terminal(master)
        os.close(master)
        self.assertEqual(ended(proc), 255)
        failure = shown.index(b"could not read f1.bin")
        width = len(shown[shown.rindex(b"\rcopied", 0, failure) + 1:].split(b"\r")[0].rstrip(b" "))
        self.assertTrue(shown[:failure].endswith(b"\r" + b" " * width + b"\r"), shown[-200:])

    def test_nothing_when_standard_error_is_not_a_terminal(self):
        """A run with standard error to a file, held in its copy for as long
        as a run on a terminal takes to show its line, leaves the file empty."""
        env = dict(os.environ, MKFATIMG_FAULT=f"hold:read:{HOLD_AT_SECOND_FILE}:{self.release}")
        with open(self.path("stderr"), "wb") as err:
            quiet = subprocess.Popen([FAULTY, "fat.fatdef"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(self.end, quiet)
        self.assertTrue(self.wait_held(quiet), "the run ended before its hold")
        # the run on a terminal starts now and shows its line after the same
        # wait the quiet one has been through since it was held
        self.write("fat2.fatdef", DEFINITION.replace('"disk.img"', '"disk2.img"').encode())
        master, slave = pty.openpty()
        watched = subprocess.Popen([FAULTY, "fat2.fatdef"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        self.addCleanup(self.end, watched)
        self.read_terminal(master, LINE)
        self.write("release", b"")
        self.read_terminal(master)
        os.close(master)
        self.assertEqual(ended(watched), 0)
        out, _ = communicate(quiet)
        self.assertEqual(quiet.returncode, 0, out)
        self.assertEqual(self.read("stderr"), b"")
        self.assertEqual(out, self.plain_run())

    def test_nothing_without_files_to_copy(self):
        self.write("fat.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\n')
        proc, master = self.start_on_terminal(tool=TOOL, hold=False)
        shown = self.read_terminal(master)
        os.close(master)
        out, _ = communicate(proc)
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(shown, b"")


if __name__ == "__main__":
    unittest.main()
