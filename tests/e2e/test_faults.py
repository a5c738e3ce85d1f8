"""Bad input and faults: every failure is one line on standard output, exit
status 255, nothing on standard error, and no harm to any input file."""

import hashlib
import os
import shutil
import subprocess
import unittest

from harness import ToolTest, pattern

FAILED = 255
FAULTY = os.path.abspath(os.environ.get("MKFATIMG_FAULTY", os.path.join(os.path.dirname(__file__),
                                                                       "../../build/tests/mkfatimg_faulty")))
FULL_LENGTH = 67765248  # size 64
SIZING = "mintotalclus = 0xF\ndataclus = 0x10000\n"  # the standard inputs below
BOOT_LINES = "FirstDataSector = 0x502\nFirstDataSector * 512 = 000A0400\n"

BASE = ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nm "loader.sys"\n'
        'f "a.bin" "x"\nf "b.bin" "x/y"\n')
BASE_LINES = ("mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nsize: 64 mb\nbootmgr: loader.sys\n"
              "file: a.bin\nfile: b.bin\n")


class Faults(ToolTest):
    def setUp(self):
        super().setUp()
        self.standard_inputs()
        self.write("loader.sys", pattern(3000, 1))
        self.write("a.bin", pattern(5000, 2))
        self.write("b.bin", pattern(2, 3))
        os.mkdir(self.path("adir"))
        os.mkfifo(self.path("fifo"))

    def snapshot(self):
        sums = {}
        for name in os.listdir(self.dir):
            full = self.path(name)
            if os.path.isfile(full) and not name.startswith("disk.img"):
                st = os.stat(full)
                if st.st_size > 64 * 1024 * 1024:  # the sparse 4 GiB file: its length and time stamp
                    sums[name] = (st.st_size, st.st_mtime_ns)
                    continue
                with open(full, "rb") as f:
                    sums[name] = hashlib.sha256(f.read()).hexdigest()
        return sums

    def run_case(self, definition, fault=None, tool=None):
        """Runs one definition, checking that no input changes."""
        self.write("d", definition.encode("latin-1"))
        before = self.snapshot()
        env = dict(os.environ)
        if fault:
            env["MKFATIMG_FAULT"] = fault
        proc = subprocess.run([tool or FAULTY, "d"], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.snapshot(), before, "an input file changed")
        return proc.returncode, proc.stdout.decode("latin-1")

    def output_state(self):
        image = self.path("disk.img")
        if not os.path.exists(image):
            return "absent"
        size = os.path.getsize(image)
        if size == 512:
            return "mbr"
        with open(image, "rb") as f:
            f.seek(256 * 512)
            fat_written = f.read(4) == b"\xf8\xff\xff\x0f"
        return "complete" if size == FULL_LENGTH and fat_written else "partial"

    def test_every_failure_line(self):
        self.write("huge.bin", b"")
        os.truncate(self.path("huge.bin"), 1 << 32)
        cases = [
            # what is changed in the definition, fault, last line, output afterwards
            (("s 64", "s 64\nsize 64 mb\nbogus"), None, "error unkown command bogus line 6\n", "absent"),
            (("s 64", "s 4096"), None, "error size out of range 4096 line 4\n", "absent"),
            (("s 64", "s 4095"), None, "dataclus = 0x3FFC00\nimage too large\n", "absent"),
            (("s 64", "s 4000\nf \"huge.bin\" \"\""), None, "file too large huge.bin\n", "absent"),
            (('m "loader.sys"', 'm "adir"'), None, "could not open adir\n", "absent"),
            (('m "loader.sys"', 'm "huge.bin"'), None, "file too large huge.bin\n", "absent"),
            (('"x/y"', '"x//y"'), None, "toshort failed b.bin\n", "absent"),
            (('"x/y"', '"x/y"\nf "fifo" "x"'), None, "could not open fifo\n", "absent"),
            (('"x/y"', '"x/y"\nf "A.BIN" "X"'), None, "name clash A.BIN\n", "absent"),
            (('s 64', 's 4064\nf "huge.bin" "big"'), None, "file too large huge.bin\n", "absent"),
            (('r "mbr.bin"', 'r "adir"'), None, "could not copy 'adir' to 'disk.img'\n", "absent"),
            (('r "mbr.bin"', 'r "fifo"'), None, "could not copy 'fifo' to 'disk.img'\n", "absent"),
            (('r "mbr.bin"\n', ''), None, "could not open disk.img\n", "absent"),
            (('o "disk.img"', 'o "a.bin"'), None, "outfile is an input a.bin\n", "absent"),
            (('o "disk.img"', 'o "d"'), None, "outfile is an input d\n", "absent"),
            (('b "boot.bin"', 'b "fifo"'), None, "could not open fifo\n", "mbr"),
            (('b "boot.bin"', 'b "adir"'), None, "could not open adir\n", "mbr"),
            (None, "open:5", "could not copy 'mbr.bin' to 'disk.img'\n", "absent"),
            (None, "open:6", "could not open disk.img\n", "mbr"),
            (None, "open:7", "could not open boot.bin\n", "mbr"),
            (None, "seek:1", "could not read boot.bin\n", "mbr"),
            (None, "shortread:1", "could not read boot.bin\n", "mbr"),
            (None, "write:1", "could not write disk.img\n", "mbr"),
        ]
        for change, fault, line, state in cases:
            with self.subTest(change=change, fault=fault):
                if os.path.exists(self.path("disk.img")):
                    os.remove(self.path("disk.img"))
                definition = BASE.replace(*change) if change else BASE
                rc, out = self.run_case(definition, fault)
                self.assertEqual(rc, FAILED, out)
                self.assertTrue(out.endswith(line), out)
                self.assertEqual(out.count("\n"), len(out.splitlines()))
                self.assertEqual(self.output_state(), state)

    def test_faults_in_the_cluster_writer_leave_the_image_unfinished(self):
        # opens: loader.sys twice and both files for their sizes, the MBR
        # copy, the image, the boot sector; then each file's data in turn
        cases = [
            ("open:9", "could not open a.bin\n"),  # as if a.bin vanished after its size was taken
            ("shortread:3", "could not read a.bin\n"),
            ("read:4", "could not read b.bin\n"),
            ("write:6", "could not write disk.img\n"),
        ]
        for fault, line in cases:
            with self.subTest(fault=fault):
                rc, out = self.run_case(BASE, fault)
                self.assertEqual(rc, FAILED)
                # the line of the failure is the last one: nothing follows it
                self.assertEqual(out, BASE_LINES + SIZING + BOOT_LINES + line)
                self.assertEqual(self.output_state(), "partial")
                with open(self.path("disk.img"), "rb") as f:
                    f.seek(256 * 512)
                    self.assertEqual(f.read(8), bytes(8), "no FAT is written")

    def test_the_fault_free_run_is_complete(self):
        rc, out = self.run_case(BASE)
        self.assertEqual(rc, 0)
        self.assertEqual(out, BASE_LINES + SIZING + BOOT_LINES)
        self.assertEqual(self.output_state(), "complete")
        self.assert_fsck_clean(self.path("disk.img"))

    def test_a_full_device(self):
        rc, out = self.run_case(BASE.replace('r "mbr.bin"\n', "").replace("disk.img", "/dev/full"))
        self.assertEqual(rc, FAILED)
        self.assertTrue(out.endswith(SIZING + "could not write /dev/full\n"), out)

    def test_a_full_file_system(self):
        mnt = self.path("small")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let the tests mount a small tmpfs")
        try:
            self.write("a.bin", pattern(1024 * 1024, 2))
            rc, out = self.run_case(BASE.replace("disk.img", "small/disk.img"))
            self.assertEqual(rc, FAILED)
            self.assertTrue(out.endswith("could not write small/disk.img\n"), out)
        finally:
            subprocess.run(["umount", mnt], check=True)

    def as_nobody(self, definition):
        os.chmod(self.dir, 0o755)
        for name in os.listdir(self.dir):
            os.chmod(self.path(name), 0o755 if os.path.isdir(self.path(name)) else 0o644)
        tool = self.path("mkfatimg-copy")
        shutil.copy(FAULTY, tool)
        os.chmod(tool, 0o755)
        self.write("d", definition.encode())
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "d"],
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.stderr, b"")
        return proc.returncode, proc.stdout.decode()

    def test_permissions_as_an_ordinary_user(self):
        os.mkdir(self.path("ro"))
        os.chmod(self.path("ro"), 0o555)
        rc, out = self.as_nobody(BASE.replace("disk.img", "ro/disk.img"))
        self.assertEqual(rc, FAILED)
        self.assertTrue(out.endswith("could not copy 'mbr.bin' to 'ro/disk.img'\n"), out)
        self.assertFalse(os.path.exists(self.path("ro/disk.img")))

        self.write("disk.img", b"old")
        os.chmod(self.path("disk.img"), 0o444)
        rc, out = self.as_nobody(BASE.replace('r "mbr.bin"\n', ""))
        os.chmod(self.path("disk.img"), 0o644)
        self.assertEqual(rc, FAILED)
        self.assertTrue(out.endswith("could not open disk.img\n"), out)
        self.assertEqual(self.read("disk.img"), b"old")


class OddDefinitions(ToolTest):
    def test_nul_bytes_do_not_shorten_a_path(self):
        self.standard_inputs()
        self.write("a", b"the file a")
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "a\0.bin" ""\n',
                            defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith("file: a\ncould not open a\n"), run.out)

        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk\0.img"\n', defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith("could not copy 'mbr.bin' to 'disk'\n"), run.out)
        self.assertFalse(os.path.exists(self.path("disk")))

    def test_a_line_of_a_megabyte(self):
        self.standard_inputs()
        junk = "x" * (1 << 20)
        run = self.run_tool("d", definition=f'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64 {junk}\n', defname="d")
        self.assertEqual(run.rc, 0)
        self.assertIn("size: 64 mb\n", run.out)
        run = self.run_tool("d", definition=f'r "mbr.bin"\nb "boot.bin"\no "{junk}"\n', defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith(f"could not copy 'mbr.bin' to '{junk}'\n"))

    def test_a_definition_of_200000_lines(self):
        self.standard_inputs()
        lines = ['r "mbr.bin"\n', 'b "boot.bin"\n', 'o "disk.img"\n']
        lines += [f'f "{path}" "d{n % 200}"\n' for n, path in enumerate(self.aliases(200000, b"x"))]
        run = self.run_tool("d", definition="".join(lines), defname="d")
        self.assertEqual(run.rc, 0, run.out[-300:])
        # one cluster for every file, 7 for the root, 32 for each directory of 1002 records
        self.assertIn("mintotalclus = 0x%X\n" % (200000 + 7 + 200 * 32), run.out)
        self.assert_fsck_clean(self.path("disk.img"))


if __name__ == "__main__":
    unittest.main()
