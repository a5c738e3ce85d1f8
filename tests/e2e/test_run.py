"""The run as a user sees it: the lines printed, the exit status, and which
files exist afterwards."""

import os
import subprocess
import unittest

from harness import BOUND, TOOL, ToolTest, communicate, pattern

FAILED = 255  # the tool's -1


class RunLines(ToolTest):
    def test_default_file_and_the_lines_of_a_successful_run(self):
        self.standard_inputs()
        self.write("k.bin", pattern(3000))
        run = self.run_tool(definition='mbr "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nf "k.bin" ""\n')
        self.assertEqual(run.out,
                         "use default file : fat.fatdef\nmbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\n"
                         "size: 64 mb\nfile: k.bin\nmintotalclus = 0x4\ndataclus = 0x10000\n"
                         "FirstDataSector = 0x502\nFirstDataSector * 512 = 000A0400\n")
        self.assertEqual(run.rc, 0)
        self.assertEqual(os.path.getsize(self.path("disk.img")), 67765248)

    def test_only_the_first_argument_names_the_definition(self):
        self.standard_inputs()
        self.write("other.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "x.img"\n')
        run = self.run_tool("other.fatdef", "ignored", "--also", definition='o "never.img"\n')
        self.assertEqual(run.rc, 0)
        self.assertTrue(run.out.startswith("mbr: mbr.bin\n"))
        self.assertTrue(os.path.exists(self.path("x.img")))
        self.assertFalse(os.path.exists(self.path("never.img")))

    def test_definition_errors_create_no_file(self):
        self.standard_inputs()
        self.write("m.bin", pattern(10))
        cases = [
            ('r "mbr.bin"\no "disk.img"\nbogus "x"\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                      "error unkown command bogus line 3\n"),
            ('r "mbr.bin"\no "disk.img"\nb "boot.bin"\n\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                           "bootsector: boot.bin\nerror unkown command  line 4\n"),
            ('r "mbr.bin"\no "disk.img"\ns "-3"\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                   "error size out of range -3 line 3\n"),
            ('r "mbr.bin"\no "disk.img"\nm "none.bin"\n', "mbr: mbr.bin\noutfile: disk.img\nbootmgr: none.bin\n"
                                                         "could not open none.bin\n"),
            ('r "mbr.bin"\no "disk.img"\nf "none.bin" "d"\n', "mbr: mbr.bin\noutfile: disk.img\nfile: none.bin\n"
                                                             "could not open none.bin\n"),
            ('r "mbr.bin"\no "disk.img"\nf ".hidden" ""\n', "mbr: mbr.bin\noutfile: disk.img\nfile: .hidden\n"
                                                           "toshort failed .hidden\n"),
            ('r "mbr.bin"\no "disk.img"\nf "m.bin" "A"\nf "m.bin" "a"\n',
             "mbr: mbr.bin\noutfile: disk.img\nfile: m.bin\nfile: m.bin\nname clash m.bin\n"),
            ('r "mbr.bin"\no "disk.img"\ns 4095\nf "m.bin" ""\n',
             "mbr: mbr.bin\noutfile: disk.img\nsize: 4095 mb\nfile: m.bin\n"
             "mintotalclus = 0x2\ndataclus = 0x3FFC00\nimage too large\n"),
        ]
        for definition, printed in cases:
            with self.subTest(definition=definition):
                run = self.run_tool("def", definition=definition, defname="def")
                self.assertEqual(run.out, printed)
                self.assertEqual(run.rc, FAILED)
                self.assertFalse(os.path.exists(self.path("disk.img")))

    def test_crlf_line_ends_read_like_lf(self):
        self.standard_inputs()
        self.write("k.bin", pattern(10))
        text = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "k.bin" "d"\n'
        lf = self.run_tool("lf", definition=text, defname="lf")
        crlf = self.run_tool("crlf", definition=text.replace("\n", "\r\n"), defname="crlf")
        self.assertEqual(lf.rc, 0)
        self.assertEqual(crlf.rc, 0)
        self.assertEqual(lf.out, crlf.out)

    def test_a_boot_manager_counts_twice(self):
        self.standard_inputs()
        self.write("loader.sys", pattern(1))
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\nm "loader.sys"\n', defname="d")
        self.assertEqual(run.rc, 0)
        # once at its line, once as a file, and one cluster for the root;
        # the volume is never smaller than FAT32's fewest clusters
        self.assertIn("mintotalclus = 0x3\ndataclus = 0xFFF5\n", run.out)


class ContainerFailures(ToolTest):
    def definition(self, mbr='r "mbr.bin"\n', boot="boot.bin", out="disk.img"):
        return f'{mbr}b "{boot}"\no "{out}"\n'

    def test_failures_leave_no_output(self):
        self.standard_inputs()
        os.mkdir(self.path("adir"))
        sizing = "mintotalclus = 0x1\ndataclus = 0xFFF5\n"
        cases = [
            # definition, line after the sizing lines
            (self.definition(mbr='r "none.bin"\n'), "could not copy 'none.bin' to 'disk.img'\n"),
            (self.definition(mbr='r "adir"\n'), "could not copy 'adir' to 'disk.img'\n"),
            (self.definition(mbr=""), "could not open disk.img\n"),
            (self.definition(boot="none.bin"), "could not open none.bin\n"),
            (self.definition(boot="adir"), "could not open adir\n"),
            (self.definition(out="nodir/disk.img"), "could not copy 'mbr.bin' to 'nodir/disk.img'\n"),
            (self.definition(mbr="", out="/dev/full"), "could not write /dev/full\n"),
        ]
        for definition, line in cases:
            with self.subTest(definition=definition):
                run = self.run_tool("d", definition=definition, defname="d")
                self.assertEqual(run.rc, FAILED)
                self.assertTrue(run.out.endswith(sizing + line), run.out)
                self.assertEqual(sorted(os.listdir(self.dir)), ["adir", "boot.bin", "d", "mbr.bin"])


class Output(ToolTest):
    """Where the image goes and what it may replace."""

    def inputs(self):
        """Every file but the image, byte for byte."""
        return {name: self.read(name) for name in sorted(os.listdir(self.dir))
                if name != "disk.img" and os.path.isfile(self.path(name))}

    def run_streams(self, out, err, wrap=()):
        """Runs definition "d" with standard output and standard error as
        `out` and `err` say: "pipe"; "stdout" for standard error, as 2>&1
        makes it; or (name, mode), the file opened as the shell opens it,
        "wb" for >, "ab" for >>, "r+b" for <>. Returns the status and what
        each pipe got."""
        opened = []

        def stream(how):
            if how in ("pipe", "stdout"):
                return subprocess.PIPE if how == "pipe" else subprocess.STDOUT
            opened.append(open(self.path(how[0]), how[1]))
            return opened[-1]

        try:
            proc = subprocess.Popen([*wrap, TOOL, "d"], cwd=self.dir, stdout=stream(out), stderr=stream(err),
                                    stdin=subprocess.DEVNULL)
        finally:
            for f in opened:
                f.close()
        printed, errors = proc.communicate(timeout=600)
        return proc.returncode, (printed or b"").decode(), (errors or b"").decode()

    def stream_cases(self):
        """Each way of sending the report where the image is, with what the
        run prints on each stream and what the image file holds after it:
        (definition, standard output, standard error, status, printed, the
        file's bytes). `printed` maps "out" and "err", when they are pipes,
        and "log" (log.txt, opened for appending) to what each gets."""
        old = pattern(5000, 9)
        with_mbr, in_place = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n', 'b "boot.bin"\no "disk.img"\n'
        sizing = "mintotalclus = 0x1\ndataclus = 0xFFF5\n"
        lines = {with_mbr: "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\n" + sizing,
                 in_place: "bootsector: boot.bin\noutfile: disk.img\n" + sizing}
        log = ("log.txt", "ab")
        cases = []
        for definition in (with_mbr, in_place):
            for how in ("wb", "ab", "r+b"):  # >, >>, <>
                image, kept = ("disk.img", how), b"" if how == "wb" else old
                stdout_refused = lines[definition] + "outfile is standard output disk.img\n"
                cases += [
                    # the lines held back go to standard error with the refusal
                    (definition, image, "pipe", FAILED, {"err": stdout_refused}, kept),
                    (definition, image, log, FAILED, {"log": stdout_refused}, kept),
                    # 2>&1: both streams are the image, and nothing is printed
                    (definition, image, "stdout", FAILED, {}, kept),
                    # standard error the image: standard output takes them
                    (definition, "pipe", image, FAILED,
                     {"out": lines[definition] + "outfile is standard error disk.img\n"}, kept),
                ]
        # a failure before the check: its line too stays out of the image
        after = (in_place + "s 5000\n", "bootsector: boot.bin\noutfile: disk.img\n"
                 "error size out of range 5000 line 3\n")
        # and before the outfile line either stream may be the output:
        # only one that is no file takes the lines
        before = ("x\n" + in_place, "error unkown command x line 1\n")
        between = ('b "boot.bin"\nx\no "disk.img"\n', "bootsector: boot.bin\nerror unkown command x line 2\n")
        for (definition, printed), how in ((after, "r+b"), (before, "r+b"), (between, "ab")):
            image = ("disk.img", how)
            cases += [
                (definition, image, "pipe", FAILED, {"err": printed}, old),
                (definition, image, "stdout", FAILED, {}, old),
                (definition, "pipe", image, FAILED, {"out": printed}, old),
            ]
        cases += [
            (before[0], ("disk.img", "r+b"), log, FAILED, {"log": ""}, old),
            (after[0], ("disk.img", "r+b"), log, FAILED, {"log": after[1]}, old),
            # a definition read whole names its output, or none: a log takes the lines
            ('b "boot.bin"\n', log, "stdout", FAILED, {"log": "bootsector: boot.bin\n" + sizing +
                                                         "error no outfile\n"}, old),
            (with_mbr, log, "stdout", 0, {"log": lines[with_mbr] +
                                          "FirstDataSector = 0x500\nFirstDataSector * 512 = 000A0000\n"}, None),
        ]
        return old, cases

    def test_the_report_never_reaches_the_image(self):
        """Standard output or standard error that is the output: the lines
        are held back and go to the other stream with the refusal, and
        where both are the output (2>&1) nowhere. The file keeps its bytes,
        every input its own, and no file appears."""
        self.standard_inputs()
        old, cases = self.stream_cases()
        for definition, out, err, status, printed, kept in cases:
            with self.subTest(definition=definition, out=out, err=err):
                self.check_streams(old, definition, out, err, status, printed, kept)

        # With no temporary folder to hold the lines in (/tmp read-only, in a
        # mount namespace of the run's own, the scratch directory with it),
        # they wait in memory: the same lines on each stream, the same bytes
        # in the file.
        readonly_tmp = ["unshare", "-m", "sh", "-c",
                        'mount --make-rprivate / && mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && '
                        'exec "$@"', "sh"]
        probe = subprocess.run([*readonly_tmp, "sh", "-c", "mktemp /tmp/probe.XXXXXX"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND)
        self.assertNotEqual(probe.returncode, 0, "/tmp is still writable in the namespace")
        for definition, out, err, status, printed, kept in cases:
            if out != "pipe" and status == FAILED:  # lines held back, no image made
                with self.subTest(definition=definition, out=out, err=err, tmp="read-only"):
                    self.check_streams(old, definition, out, err, status, printed, kept, readonly_tmp)

    def check_streams(self, old, definition, out, err, status, printed, kept, wrap=()):
        self.write("disk.img", old)
        self.write("log.txt", b"earlier\n")
        self.write("d", definition.encode())
        inputs = lambda: {name: data for name, data in self.inputs().items() if name != "log.txt"}
        before = inputs()
        rc, got_out, got_err = self.run_streams(out, err, wrap)
        self.assertEqual((rc, got_out, got_err), (status, printed.get("out", ""), printed.get("err", "")))
        self.assertEqual(self.read("log.txt").decode(), "earlier\n" + printed.get("log", ""))
        if kept is not None:
            self.assertTrue(self.read("disk.img") == kept, "the image holds what it held")
        self.assertEqual(inputs(), before, "an input changed")
        self.assertEqual(sorted(os.listdir(self.dir)), ["boot.bin", "d", "disk.img", "log.txt", "mbr.bin"])

    def test_lines_held_back_reach_a_log_file(self):
        """Standard output that is another file gets every line, in order,
        whether the run succeeds or fails before its output is checked,
        once the output named is not that file."""
        self.standard_inputs()
        cases = [
            # definition, status, the lines in the log, those on standard error
            ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\n', 0, "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\n"
             "mintotalclus = 0x1\ndataclus = 0xFFF5\nFirstDataSector = 0x500\nFirstDataSector * 512 = 000A0000\n", ""),
            ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\nx\n', FAILED,
             "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nerror unkown command x line 4\n", ""),
            # before any outfile line the log may yet be the output: standard error
            ('r "mbr.bin"\nx\no "disk.img"\n', FAILED, "", "mbr: mbr.bin\nerror unkown command x line 2\n"),
        ]
        for definition, rc, lines, errors in cases:
            with self.subTest(definition=definition):
                self.write("log.txt", b"earlier\n")
                self.write("d", definition.encode())
                with open(self.path("log.txt"), "ab") as log:
                    proc = self.start_tool("d", stdout=log)
                    _, err = communicate(proc)
                self.assertEqual((proc.returncode, err.decode()), (rc, errors))
                self.assertEqual(self.read("log.txt").decode(), "earlier\n" + lines)

    def test_a_reader_that_closes_the_pipe_never_cuts_the_run(self):
        """Standard output a pipe whose reader is gone before the first line:
        the run goes on to the end and builds the same image, in place or
        from an mbr line; its status says whether it built it."""
        self.standard_inputs()
        self.write("a.bin", pattern(300000, 3))
        self.write("b.bin", pattern(5000, 4))
        old = pattern(1 << 20, 5)
        body = 'b "boot.bin"\no "disk.img"\nf "a.bin" "x"\nf "b.bin" "x/y"\n'
        cases = [
            # definition, the old image (None: none), the status
            ('r "mbr.bin"\n' + body, None, 0),
            ('r "mbr.bin"\n' + body, old, 0),
            (body, old, 0),  # in place: the old tree goes, the new one must be complete
            (body + 'f "missing.bin" ""\n', old, FAILED),
        ]
        for definition, before, rc in cases:
            with self.subTest(definition=definition, old=before is not None):
                self.write("d", definition.encode())
                inputs = self.inputs()
                images = []
                for closed in (False, True):
                    if before is None:
                        if os.path.exists(self.path("disk.img")):
                            os.remove(self.path("disk.img"))
                    else:
                        self.write("disk.img", before)
                    reader, writer = os.pipe()
                    if closed:
                        os.close(reader)
                    proc = self.start_tool("d", stdout=writer)
                    os.close(writer)
                    if not closed:
                        with os.fdopen(reader, "rb") as f:
                            f.read()
                    _, err = communicate(proc)
                    self.assertEqual((proc.returncode, err), (rc, b""))
                    self.assertEqual(self.inputs(), inputs, "an input changed")
                    images.append(self.read("disk.img") if os.path.exists(self.path("disk.img")) else None)
                self.assertTrue(images[0] == images[1], "the same image with the report lost")
                if rc == 0:
                    self.assert_fsck_clean(self.path("disk.img"))
                    self.assert_mtools_reads(self.path("disk.img"),
                                             {"X/A.BIN": self.path("a.bin"), "X/Y/B.BIN": self.path("b.bin")})
                else:
                    self.assertTrue(images[1] == before, "a failure before the first write leaves the old image")

    def test_a_report_that_cannot_be_written(self):
        """Standard output on a device or a file system with no room: the
        run says so on standard error in one line, as --help does, and its
        status still says whether the image was built. The image is the one
        a run with its report written builds; a failure leaves the old one;
        no input changes."""
        self.standard_inputs()
        self.write("a.bin", pattern(300000, 3))
        self.write("b.bin", pattern(5000, 4))
        old = pattern(1 << 20, 5)
        body = 'b "boot.bin"\no "disk.img"\nf "a.bin" "x"\nf "b.bin" "x/y"\n'
        # many lines: more than one buffer of them is lost
        many = "".join(f'f "b.bin" "d{i}"\n' for i in range(300))
        lost = "mkfatimg: write error: No space left on device\n"
        cases = [
            # definition, the status
            ('r "mbr.bin"\n' + body, 0),
            ('r "mbr.bin"\n' + body + many, 0),
            (body, 0),  # in place
            (body + 'f "missing.bin" ""\n', FAILED),
        ]
        mnt = self.path("full")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let the tests mount a small tmpfs")
        try:
            # a file system with no room left for a byte
            filler = os.open(os.path.join(mnt, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                with self.assertRaises(OSError):
                    for _ in range(1000):  # 64 MB at most, for a size of 64k
                        os.write(filler, b"x" * 65536)
            finally:
                os.close(filler)
            for definition, rc in cases:
                self.write("d", definition.encode())
                self.write("disk.img", old)
                written = self.run_tool("d")
                self.assertEqual(written.rc, rc, written.out)
                image = self.read("disk.img")
                for where in ("/dev/full", os.path.join(mnt, "report")):
                    with self.subTest(definition=definition[:40], where=where):
                        self.write("disk.img", old)
                        inputs = self.inputs()
                        with open(where, "wb") as out:
                            proc = self.start_tool("d", stdout=out)
                            _, err = proc.communicate(timeout=600)
                        self.assertEqual((proc.returncode, err.decode()), (rc, lost))
                        self.assertTrue(self.read("disk.img") == image, "the image of a run whose report went out")
                        self.assertEqual(self.inputs(), inputs, "an input changed")
                        if where != "/dev/full":
                            self.assertEqual(os.path.getsize(where), 0)
                            os.remove(where)
                if rc == 0:
                    self.assert_fsck_clean(self.path("disk.img"))
                else:
                    self.assertTrue(image == old, "a failure before the first write leaves the old image")
        finally:
            subprocess.run(["umount", mnt], check=True)
            os.rmdir(mnt)

    def test_the_permission_bits_of_the_new_image(self):
        self.standard_inputs()
        os.chmod(self.path("mbr.bin"), 0o4755)  # never passed on
        cases = [
            # umask, the old image's mode (None: no old image), the new image's mode
            (0o077, None, 0o600),
            (0o022, None, 0o644),
            (0o022, 0o600, 0o600),
            (0o077, 0o664, 0o664),
            (0o022, 0o6755, 0o755),  # the old file's access, not its set-id bits
        ]
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'
        self.write("d", definition.encode())
        for umask, old, mode in cases:
            with self.subTest(umask=oct(umask), old=old and oct(old)):
                if old is None:
                    if os.path.exists(self.path("disk.img")):
                        os.remove(self.path("disk.img"))
                else:
                    self.write("disk.img", b"old")
                    os.chmod(self.path("disk.img"), old)
                run = self.finish(self.start_tool("d", preexec_fn=lambda: os.umask(umask)))
                self.assertEqual(run.rc, 0, run.out)
                self.assertEqual(oct(os.stat(self.path("disk.img")).st_mode & 0o7777), oct(mode))
                self.assertEqual(os.path.getsize(self.path("disk.img")), 512 * (128 + 128 + 2 * 512 + 2 * 0xFFF5))

    def test_a_symlinked_output_is_replaced_where_it_points(self):
        self.standard_inputs()
        os.mkdir(self.path("real"))
        self.write("real/disk.img", b"old")
        os.chmod(self.path("real/disk.img"), 0o640)
        os.symlink("real/disk.img", self.path("disk.img"))
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\n', defname="d")
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(os.readlink(self.path("disk.img")), "real/disk.img")
        self.assertEqual(os.listdir(self.path("real")), ["disk.img"])
        self.assertEqual(os.stat(self.path("real/disk.img")).st_mode & 0o777, 0o640)
        self.assert_fsck_clean(self.path("real/disk.img"))

    def test_a_link_to_a_missing_file_makes_that_file(self):
        self.standard_inputs()
        os.mkdir(self.path("real"))
        os.symlink("real/new.img", self.path("disk.img"))
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\n', defname="d")
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(os.readlink(self.path("disk.img")), "real/new.img")
        self.assertEqual(os.listdir(self.path("real")), ["new.img"])
        self.assert_fsck_clean(self.path("real/new.img"))


if __name__ == "__main__":
    unittest.main()
