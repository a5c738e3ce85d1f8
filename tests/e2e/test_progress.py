"""The progress line: shown on standard error when it is a terminal and the
copy is long, cleared at the end; never on standard output, never when
standard error is not a terminal. The copy is made long by the test build's
hold, which stops it at a file's read until the test lets it go on."""

import os
import pty
import re
import select
import shlex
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
# Each drawing clears from the line's start to the screen's end, writes the
# line and goes back to its start; the last one only clears.
CLEAR = b"\r\x1b[J"
LINE = re.compile(rb"\r\x1b\[Jcopied (\d+\.\d) of (\d+\.\d) MiB, (\d+) of (\d+) files\r")


def tool_env(hold=None, term="xterm", hold_at=HOLD_AT_SECOND_FILE):
    """The environment of a run: the test build's hold at the read
    `hold_at`, when given, and a terminal type that takes control
    sequences, whatever the tests run in."""
    env = dict(os.environ, TERM=term)
    env.pop("MKFATIMG_FAULT", None)
    if hold:
        env["MKFATIMG_FAULT"] = f"hold:read:{hold_at}:{hold}"
    return env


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
        proc = subprocess.Popen([tool, "fat.fatdef"], cwd=self.dir,
                                env=tool_env(self.release if hold else None, hold_at=hold_at),
                                stdin=subprocess.DEVNULL,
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

    def release_to_the_end(self, proc, master):
        """Lets the held run go on: what the terminal shows from there, and
        the run's standard output, once it has ended well."""
        self.write("release", b"")
        shown = self.read_terminal(master)
        os.close(master)
        out, _ = communicate(proc)
        self.assertEqual(proc.returncode, 0, out)
        return shown, out

    def assert_drawn_over_and_cleared(self, shown, total, files):
        """Every line drawn over the one before it, each with the same
        total and count of files, and the last one cleared."""
        lines = LINE.findall(shown)
        self.assertTrue(all(t == total and f == files for _, t, _, f in lines), lines)
        self.assertEqual(LINE.sub(b"", shown), CLEAR, shown[-100:])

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
                self.assertEqual(first.group(0), CLEAR + b"copied 0.2 of 0.8 MiB, 1 of 4 files\r")
                self.assertEqual(shown[:first.start()], b"", "the line is all the terminal shows")
                rest, out = self.release_to_the_end(proc, master)
                self.assert_drawn_over_and_cleared(shown + rest, b"0.8", b"4")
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
        self.assertEqual(LINE.search(shown).group(0), CLEAR + b"copied 0.0 of 0.8 MiB, 0 of 4 files\r")
        self.assertGreaterEqual(waited, 1.0)
        self.release_to_the_end(proc, master)

    def test_a_long_file_counts_its_bytes_as_they_are_copied(self):
        """A file of three of the copy's 4 MiB chunks, held at the read of
        its second: the first chunk shows before the file is done. The chunks
        end on the image's 4 MiB boundaries, and the file starts at cluster 3
        (byte 656,384), so the first is 3,537,920 bytes, 3.4 MiB."""
        self.write("big.bin", pattern(12 << 20, 7))
        self.write("fat.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nput "big.bin" "BIG.BIN"\n')
        proc, master = self.start_on_terminal()
        shown = self.read_terminal(master, LINE)
        self.assertEqual(LINE.search(shown).group(0), CLEAR + b"copied 3.4 of 12.0 MiB, 0 of 1 files\r")
        rest, _ = self.release_to_the_end(proc, master)
        # every line shows a total of 12 MiB in one file, and the last is cleared
        self.assert_drawn_over_and_cleared(shown + rest, b"12.0", b"1")
        self.assert_mtools_reads(self.path("disk.img"), {"BIG.BIN": self.path("big.bin")})

    def test_partitions_and_blobs_count_as_files_with_their_data(self):
        """Four files, then a partition of 8 MiB and a blob of 40 KiB: six
        files. Held at the partition's second read: its first
        piece, to the image's next 4 MiB boundary (it starts at 65 MiB, on
        the first MiB after the volume), 3 MiB, is counted with the four
        files."""
        self.write("part.bin", pattern(8 << 20, 8))
        self.write("blob.bin", pattern(40 * 1024, 10))
        self.write("fat.fatdef", (DEFINITION + 'partition "part.bin" linux\nraw "blob.bin" 1K\n').encode())
        proc, master = self.start_on_terminal(hold_at=HOLD_AT_FIRST_FILE + FILES + 1)
        shown = self.read_terminal(master, LINE)
        self.assertEqual(LINE.search(shown).group(0), CLEAR + b"copied 3.8 of 8.8 MiB, 4 of 6 files\r")
        rest, _ = self.release_to_the_end(proc, master)
        self.assert_drawn_over_and_cleared(shown + rest, b"8.8", b"6")

    def test_a_failure_line_starts_on_a_row_of_its_own(self):
        """Standard output on the same terminal: a copy that fails while the
        line is shown clears the line before the failure's line, whether it
        is a file's, a partition's or a raw blob's. Each source shrinks
        while its copy is held; a partition of 1 MiB and the blob are one
        read each, after the four files'."""
        self.write("part.bin", pattern(1 << 20, 8))
        self.write("blob.bin", pattern(40 * 1024, 10))
        self.write("fat.fatdef", (DEFINITION + 'partition "part.bin" linux\nraw "blob.bin" 1K\n').encode())
        for source, hold_at in (("f1.bin", HOLD_AT_SECOND_FILE), ("part.bin", HOLD_AT_FIRST_FILE + FILES),
                                ("blob.bin", HOLD_AT_FIRST_FILE + FILES + 1)):
            with self.subTest(source=source):
                if os.path.exists(self.release):
                    os.remove(self.release)
                master, slave = pty.openpty()
                proc = subprocess.Popen([FAULTY, "fat.fatdef"], cwd=self.dir,
                                        env=tool_env(self.release, hold_at=hold_at),
                                        stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
                os.close(slave)
                self.addCleanup(self.end, proc)
                shown = self.read_terminal(master, LINE)
                os.truncate(self.path(source), 1000)
                self.write("release", b"")
                shown += self.read_terminal(master)
                os.close(master)
                self.assertEqual(ended(proc), 255)
                failure = shown.index(f"could not read {source}\r\n".encode())
                # the report lines, the drawings, then the clearing, after
                # which the cursor is at the start of the row; nothing after
                self.assertTrue(LINE.sub(b"", shown[:failure]).endswith(b"= 000A0400\r\n" + CLEAR), shown[-200:])
                self.assertEqual(shown[failure:], f"could not read {source}\r\n".encode())
                # the new image went with the failure, and nothing else was written
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if "disk.img" in n), [])
                self.write(source, pattern(1000, 1))

    def test_every_report_line_goes_through_the_one_outlet(self):
        """Only the outlet prints a line on standard output, so that no new
        failure site can print into the progress line."""
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
        direct = re.compile(r"\b(std::)?(printf|puts|vprintf)\s*\(|\b(std::)?f(put|write|printf)\w*\s*\(.*\bstdout\b")
        found = []
        for folder, _, names in os.walk(src):
            for name in names:
                path = os.path.join(folder, name)
                if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp") or "/report/" in path:
                    continue
                with open(path, encoding="utf-8") as f:
                    found += [f"{name}:{n}: {line.strip()}" for n, line in enumerate(f, 1) if direct.search(line)]
        # --help and --version print their text, no report line
        self.assertEqual([f for f in found if "printinfo" not in f and "text.c_str(), stdout" not in f], [])

    def test_nothing_when_standard_error_is_not_a_terminal(self):
        """A run with standard error to a file, or to a terminal that takes
        no control sequences (TERM=dumb), held in its copy for as long as a
        run on a terminal takes to show its line, gets nothing there."""
        for where in ("a file", "a dumb terminal"):
            with self.subTest(where):
                if os.path.exists(self.release):
                    os.remove(self.release)
                if where == "a file":
                    quiet_end = os.open(self.path("stderr"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                    quiet_master = None
                else:
                    quiet_master, quiet_end = pty.openpty()
                quiet = subprocess.Popen([FAULTY, "fat.fatdef"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                         env=tool_env(self.release, term="xterm" if quiet_master is None else "dumb"),
                                         stdout=subprocess.PIPE, stderr=quiet_end)
                os.close(quiet_end)
                self.addCleanup(self.end, quiet)
                self.assertTrue(self.wait_held(quiet), "the run ended before its hold")
                # the run on a terminal starts now and shows its line after the
                # same wait the quiet one has been through since it was held
                self.write("fat2.fatdef", DEFINITION.replace('"disk.img"', '"disk2.img"').encode())
                master, slave = pty.openpty()
                watched = subprocess.Popen([FAULTY, "fat2.fatdef"], cwd=self.dir, env=tool_env(self.release),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
                os.close(slave)
                self.addCleanup(self.end, watched)
                self.read_terminal(master, LINE)
                self.write("release", b"")
                self.read_terminal(master)
                os.close(master)
                self.assertEqual(ended(watched), 0)
                if quiet_master is None:
                    got = self.read("stderr")
                else:
                    got = self.read_terminal(quiet_master)
                    os.close(quiet_master)
                out, _ = communicate(quiet)
                self.assertEqual(quiet.returncode, 0, out)
                self.assertEqual(got, b"")
                self.assertEqual(out, self.plain_run())

    def test_nothing_without_files_to_copy(self):
        self.write("fat.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\n')
        proc, master = self.start_on_terminal(tool=TOOL, hold=False)
        shown = self.read_terminal(master)
        os.close(master)
        out, _ = communicate(proc)
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(shown, b"")


# Four files of 2.5 MiB and 10,000 empty ones: a line of 41 columns at the
# first hold, "copied 2.5 of 10.0 MiB, 1 of 10004 files", too wide for a
# terminal of 40. The empty files take no read, so the hold still comes at
# the second file's.
WIDE_BYTES = 5 << 19
EMPTY_FILES = 10000
WIDE = "copied 2.5 of 10.0 MiB, 1 of 10004 files"
COMPACT = "2.5/10.0 MiB, 1/10004 files"
DRAWN = re.compile(rb"\r\x1b\[J([^\r]*)\r")
# the line's text in either of its forms
TEXT = re.compile(rb"(?:copied )?\d+\.\d(?: of |/)\d+\.\d MiB, \d+(?: of |/)\d+(?: files)?")
# what a pane's command prints once it is done: a title, which the screen
# does not show
DONE = re.compile(rb"\x1b\]2;done (\d+)\x1b\\")


class Pane:
    """A tmux pane of a fixed size: a real terminal, whose screen
    capture-pane shows. What the pane's command writes comes back through a
    FIFO as tmux takes it in, so that a look at the screen comes after tmux
    has taken every byte read from there so far."""

    def __init__(self, test, name, columns, command):
        self.test, self.name, self.seen, self.taken = test, name, b"", 0
        test.tmux("new-session", "-d", "-s", name, "-x", str(columns), "-y", "12", "-c", test.dir,
                  f"tmux -S {shlex.quote(test.socket)} wait-for {name}; {command}; "
                  f"printf '\\033]2;done %d\\033\\\\' $?; exec cat")
        fifo = test.path(f"{name}.fifo")
        os.mkfifo(fifo)
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        test.addCleanup(os.close, self.fd)
        test.tmux("pipe-pane", "-O", "-t", name, f"cat >> {shlex.quote(fifo)}")
        test.tmux("wait-for", "-S", name)

    def read_until(self, pattern):
        """Reads what the pane gets up to the first match of `pattern` after
        the match taken before."""
        start = self.taken
        while not (found := pattern.search(self.seen, start)):
            self.test.assertFalse(pattern is not DONE and DONE.search(self.seen, start),
                                  f"the pane's command ended first: {self.seen[-300:]!r}")
            ready, _, _ = select.select([self.fd], [], [], 600)
            self.test.assertTrue(ready, f"nothing more on the pane after {self.seen[-200:]!r}")
            chunk = os.read(self.fd, 65536)
            self.test.assertTrue(chunk, f"the pane closed after {self.seen[-200:]!r}")
            self.seen += chunk
        self.taken = found.end()
        return found

    def drawing(self):
        """The text of the next drawing of the progress line."""
        return self.read_until(TEXT).group(0).decode()

    def resize(self, columns):
        """tmux sets the pane's size, wraps its rows anew and signals the
        program in it."""
        self.test.tmux("resize-window", "-t", self.name, "-x", str(columns))

    def rows(self):
        """Every row the pane holds, its history's and its screen's, but the
        blank ones, trailing blanks cut: what a person sees scrolling back."""
        text = self.test.tmux("capture-pane", "-p", "-t", self.name, "-S", "-", "-E", "-")
        return [row.rstrip() for row in text.split("\n") if row.strip()]


class NarrowTerminal(ToolTest):
    """The line on a real terminal narrower than the line, or narrowed
    while it is shown: the run's lines and the progress line on one tmux
    pane. Beside it, a pane of the same size shows the report lines alone,
    and is resized at the same point. While the line is shown, the pane
    holds the report lines and the line on one row, fitted to the width;
    when the run ends, exactly what the other pane holds."""

    def setUp(self):
        super().setUp()
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        for i in range(FILES):
            self.write(f"f{i}.bin", pattern(WIDE_BYTES, i))
        os.mkdir(self.path("empty"))
        for i in range(EMPTY_FILES):
            open(self.path(f"empty/e{i:05d}"), "wb").close()
        self.write("fat.fatdef", (DEFINITION + 'tree "empty" "EMPTY"\n').encode())
        self.release = self.path("release")
        self.socket = self.path("tmux.socket")
        # the report lines a run prints without a terminal
        with open(self.path("report"), "wb") as report:
            subprocess.run([TOOL, "fat.fatdef"], cwd=self.dir, stdout=report, stdin=subprocess.DEVNULL, timeout=BOUND,
                           check=True)

    def tmux(self, *args):
        proc = subprocess.run(["tmux", "-S", self.socket, "-f", os.devnull, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        return proc.stdout.decode()

    def tearDown(self):
        """Lets a run that a failed test left in its hold go on, and ends
        the panes, before the scratch directory goes with the socket."""
        if not os.path.exists(self.release):
            self.write("release", b"")
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        super().tearDown()

    def panes(self, columns):
        """The tool, held at the second file's read, in one pane; the report
        lines alone in the other."""
        tool = Pane(self, "run", columns, f"env MKFATIMG_FAULT=hold:read:{HOLD_AT_SECOND_FILE}:"
                                          f"{shlex.quote(self.release)} {shlex.quote(FAULTY)} fat.fatdef")
        plain = Pane(self, "plain", columns, "cat report")
        plain.read_until(DONE)
        return tool, plain

    def assert_showing(self, tool, plain, text):
        """The report lines, then the line on one row of its own."""
        self.assertEqual(tool.rows(), plain.rows() + [text], tool.seen[-300:])

    def finish(self, tool, plain):
        """Lets the run go on to its end: the pane holds what the other does."""
        self.write("release", b"")
        self.assertEqual(tool.read_until(DONE).group(1), b"0", tool.seen[-300:])
        self.assertEqual(tool.rows(), plain.rows(), tool.seen[-300:])
        return [m.group(1).decode() for m in DRAWN.finditer(tool.seen)]

    def test_a_terminal_of_40_columns(self):
        tool, plain = self.panes(40)
        self.assertEqual(tool.drawing(), COMPACT)
        self.assert_showing(tool, plain, COMPACT)
        drawn = self.finish(tool, plain)
        self.assertTrue(all(len(text) < 40 for text in drawn), drawn)

    def test_a_terminal_narrowed_from_80_to_30_columns(self):
        """tmux wraps a line anew when its pane narrows: the line of 41
        columns takes two rows at 30, and the next drawing clears both."""
        tool, plain = self.panes(80)
        self.assertEqual(tool.drawing(), WIDE)
        self.assert_showing(tool, plain, WIDE)
        tool.resize(30)
        plain.resize(30)
        # a drawing made before the tool saw the new width may still come;
        # the line is redrawn ten times a second, fitted anew each time
        for _ in range(50):
            if len(tool.drawing()) < 30:
                break
        self.assert_showing(tool, plain, COMPACT)
        # every drawing fits the width of its time, the last column left free
        drawn = self.finish(tool, plain)
        narrowed = drawn.index(COMPACT)
        self.assertTrue(all(len(text) < 80 for text in drawn[:narrowed]), drawn)
        self.assertTrue(all(len(text) < 30 for text in drawn[narrowed:]), drawn)


if __name__ == "__main__":
    unittest.main()
