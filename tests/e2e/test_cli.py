"""First contact and the stamp commands: help and version, clear errors for
a missing definition or outfile, and time stamps and a volume label that
every reader shows."""

import os
import re
import subprocess
import unittest

from harness import BOUND, TOOL, bootsector_bytes, documented_blocks, mbr_bytes, pattern, ToolTest

FAILED = 255
HEADER = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'


class FirstContact(ToolTest):
    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            run = self.run_tool(flag)
            self.assertEqual(run.rc, 0)
            self.assertTrue(run.out.startswith("usage: mkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] "
                                               "[DEFINITION-FILE]\n"
                                               "       mkfatimg --help | -h | --version\n"), run.out)
            for option in ("--depfile", "--map", "--bmap"):
                self.assertRegex(run.out, rf"\n  {option} PATH ")
            for command in ("bootsector", "mbr", "outfile", "size", "bootmgr", "file", "time", "label",
                            "longnames", "put", "tree", "attrib"):
                self.assertRegex(run.out, rf"\n  {command} ")
            self.assertTrue(run.out.endswith("\nManual: man mkfatimg, man 5 mkfatimg.fatdef\n"), run.out)
            self.assertIn("0 to 4064 (4065 to 4095: too large)", run.out)  # the sizes that build
            self.assertIn("into DIR (leading / or \\ is the root)", run.out)
        run = self.run_tool("--version")
        self.assertEqual(run.rc, 0)
        self.assertRegex(run.out, r"^mkfatimg \d+\.\d+\n$")
        self.assertEqual(os.listdir(self.dir), [], "neither reads nor writes a file")

    def test_help_and_version_that_cannot_be_written(self):
        for flag in ("--help", "--version"):
            with self.subTest(flag=flag), open("/dev/full", "wb") as full:
                proc = subprocess.run([TOOL, flag], cwd=self.dir, stdout=full, stderr=subprocess.PIPE, timeout=BOUND)
                self.assertEqual(proc.returncode, FAILED)
                self.assertEqual(proc.stderr, b"mkfatimg: write error: No space left on device\n")
                self.assertEqual(os.listdir(self.dir), [], "neither reads nor writes a file")

    def test_a_file_called_help_is_still_a_definition(self):
        run = self.run_tool("./--help")
        self.assertEqual((run.rc, run.out), (FAILED, "could not open ./--help\n"))

    def test_an_unknown_option_is_refused(self):
        usage = ("usage: mkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] [DEFINITION-FILE]\n"
                 "       mkfatimg --help | -h | --version\n")
        self.assertTrue(self.run_tool("--help").out.startswith(usage), "the usage lines --help begins with")
        self.standard_inputs()
        self.write("d", (HEADER + 's "64"\n').encode())
        # a file of each name that the refusals must leave unread
        for name in ("--bogus", "-x", "--", "--help=yes"):
            self.write(name, (HEADER + 's "64"\n').encode())
        cases = [
            (["--bogus"], "--bogus"),
            (["-x", "d"], "-x"),
            (["--"], "--"),
            (["--", "d"], "--"),
            (["--help=yes"], "--help=yes"),
            (["--depfile", "disk.d", "--bmap", "disk.bmap", "--bogus", "d"], "--bogus"),
            (["--bogus", "--depfile", "disk.d", "d"], "--bogus"),
        ]
        for args, option in cases:
            with self.subTest(args=args):
                run = self.assert_run_refused(*args, line="\n")
                self.assertEqual(run.out, f"unknown option {option}\n" + usage)

    def test_definitions_named_with_a_dash(self):
        self.standard_inputs()
        definition = (HEADER + 's "64"\n').encode()
        first = self.run_tool("d", definition=definition.decode(), defname="d")
        self.assertEqual(first.rc, 0, first.out)
        image = self.read("disk.img")
        # "-" alone is a file's name, as it is to most tools that take one
        for args, defname in ((["./-name"], "-name"), (["-"], "-"), (["--map", "disk.json", "./--bogus"], "--bogus")):
            with self.subTest(args=args):
                os.remove(self.path("disk.img"))
                self.write(defname, definition)
                run = self.run_tool(*args)
                self.assertEqual((run.rc, run.out), (0, first.out))
                self.assertTrue(self.read("disk.img") == image, "the image differs from the one of d")
        self.assertTrue(os.path.isfile(self.path("disk.json")))
        os.remove(self.path("-"))
        run = self.run_tool("-")
        self.assertEqual((run.rc, run.out), (FAILED, "could not open -\n"))

    def test_missing_definition_and_outfile(self):
        os.mkdir(self.path("adir"))
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        cases = [
            ((), None, "use default file : fat.fatdef\ncould not open fat.fatdef\n"),
            (("none.fatdef",), None, "could not open none.fatdef\n"),
            (("adir",), None, "could not open adir\n"),
            (("d",), 'r "mbr.bin"\nb "boot.bin"\n',
             "mbr: mbr.bin\nbootsector: boot.bin\nmintotalclus = 0x1\ndataclus = 0xFFF5\nerror no outfile\n"),
            (("d",), 'r "mbr.bin"\nb "boot.bin"\no ""\n',
             "mbr: mbr.bin\nbootsector: boot.bin\noutfile: \nmintotalclus = 0x1\ndataclus = 0xFFF5\n"
             "error no outfile\n"),
        ]
        for args, definition, out in cases:
            with self.subTest(args=args, definition=definition):
                before = sorted(os.listdir(self.dir))
                run = self.run_tool(*args, definition=definition, defname="d")
                self.assertEqual((run.rc, run.out), (FAILED, out))
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(set(before) | {"d"} if definition else before))


class Stamps(ToolTest):
    FILES = 'f "k.bin" "sys"\nf "z.bin" ""\n'

    def inputs(self):
        self.write("mbr.bin", mbr_bytes(100))
        self.write("boot.bin", b"\xeb\x58\x90" + bootsector_bytes(512)[3:])
        self.write("k.bin", pattern(3000, 1))
        self.write("z.bin", b"")

    def build(self, extra):
        self.inputs()
        return self.run_tool("d", defname="d", definition=HEADER + extra + self.FILES)

    def refused(self, extra, line):
        """`extra` ends the run with `line`; the old image and the inputs stay."""
        self.inputs()
        return self.assert_refused(HEADER + extra + self.FILES, line)

    def entries(self, image):
        """The root's and SYS's raw 32-byte records."""
        with open(image, "rb") as f:
            f.seek(0xA0000)
            root = f.read(1024)
            f.seek(0xA0000 + 1024)
            sys = f.read(1024)
        split = lambda c: [c[i:i + 32] for i in range(0, len(c), 32) if c[i] not in (0,)]
        return split(root), split(sys)

    def test_time_stamps_reach_every_entry_and_every_reader(self):
        run = self.build('time "2024-02-29 13:45:17"\n')
        self.assertEqual(run.rc, 0, run.out)
        self.assertIn("time: 2024-02-29 13:45:17\n", run.out)
        image = self.path("disk.img")
        date = (2024 - 1980) << 9 | 2 << 5 | 29
        time = 13 << 11 | 45 << 5 | 17 // 2  # an odd second is rounded down
        root, sys = self.entries(image)
        for record in root + sys:
            self.assertEqual(record[13], 0)
            self.assertEqual(record[14:20], time.to_bytes(2, "little") + date.to_bytes(2, "little") * 2)
            self.assertEqual(record[22:26], time.to_bytes(2, "little") + date.to_bytes(2, "little"))
        self.assertEqual([r[:11] for r in sys], [b".          ", b"..         ", b"K       BIN"])

        self.assertRegex(self.mtools("mdir", "::/SYS", image=image).decode(), r"K\s+BIN\s+3000 2024-02-29\s+13:45")
        part = self.partition_copy(image)
        listing = subprocess.run(["7zz", "l", part], stdout=subprocess.PIPE, check=True, timeout=BOUND).stdout.decode()
        os.remove(part)
        self.assertRegex(listing, r"2024-02-29 13:45:16 \S+\s+3000\s+\d+\s+SYS/K\.BIN")
        # sleuthkit now lists the 0-byte file too: its entry is no longer blank
        self.assertIn((0, "r", "Z.BIN"), self.fls(image))
        self.assert_fsck_clean(image)

    def test_without_a_time_line_every_stamp_is_zero(self):
        run = self.build("")
        self.assertEqual(run.rc, 0, run.out)
        root, sys = self.entries(self.path("disk.img"))
        for record in root + sys:
            self.assertEqual(record[13:20] + record[22:26], bytes(11))

    def test_bad_times(self):
        for text, line in [
            ("1979-12-31 23:59:59", "error time out of range 1979-12-31 23:59:59 line 4\n"),
            ("2108-01-01 00:00:00", "error time out of range 2108-01-01 00:00:00 line 4\n"),
            ("2023-02-29 00:00:00", "error time out of range 2023-02-29 00:00:00 line 4\n"),
            ("2024-01-01 24:00:00", "error time out of range 2024-01-01 24:00:00 line 4\n"),
            ("2024-01-01 23:60:00", "error time out of range 2024-01-01 23:60:00 line 4\n"),
            ("2024-01-01 23:59:60", "error time out of range 2024-01-01 23:59:60 line 4\n"),
            # a NUL byte is no digit and no separator, and no end of the text;
            # the line shows the text up to it
            ("2024-01-01\0" + "00:00:00", "error bad time 2024-01-01 line 4\n"),
            ("2024-01-01 00:00:0\0", "error bad time 2024-01-01 00:00:0 line 4\n"),
            ("2024-01-01 00:00:00\0", "error bad time 2024-01-01 00:00:00 line 4\n"),
            ("2024-1-01 00:00:00", "error bad time 2024-1-01 00:00:00 line 4\n"),
            ("2024-01-01T00:00:00", "error bad time 2024-01-01T00:00:00 line 4\n"),
            ("", "error bad time  line 4\n"),
        ]:
            with self.subTest(text=text):
                self.refused(f'time "{text}"\n', line)
        for text, stamp in (("1980-01-01 00:00:00", (0, 0x21)), ("2107-12-31 23:59:59", (0xBF7D, 0xFF9F))):
            with self.subTest(text=text):
                self.assertEqual(self.build(f'time "{text}"\n').rc, 0)
                root, _ = self.entries(self.path("disk.img"))
                self.assertEqual(root[0][22:26], stamp[0].to_bytes(2, "little") + stamp[1].to_bytes(2, "little"))

    def assert_stamped(self, image, date, time):
        """Every record of the root and of SYS carries the stamp."""
        root, sys = self.entries(image)
        self.assertEqual(len(root + sys), 5)
        for record in root + sys:
            self.assertEqual(record[13], 0)
            self.assertEqual(record[14:20], time.to_bytes(2, "little") + date.to_bytes(2, "little") * 2)
            self.assertEqual(record[22:26], time.to_bytes(2, "little") + date.to_bytes(2, "little"))

    # 2023-11-14 22:13:21 UTC: an odd second, which FAT's step takes down
    EPOCH = {"SOURCE_DATE_EPOCH": "1700000001"}
    EPOCH_DATE = (2023 - 1980) << 9 | 11 << 5 | 14
    EPOCH_TIME = 22 << 11 | 13 << 5 | 20 // 2

    def test_source_date_epoch_reaches_every_entry_and_every_reader(self):
        self.inputs()
        run = self.run_tool("d", defname="d", definition=HEADER + self.FILES, env=self.EPOCH)
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(run.out.splitlines()[:6], ["mbr: mbr.bin", "bootsector: boot.bin", "outfile: disk.img",
                                                    "file: k.bin", "file: z.bin",
                                                    "time: 2023-11-14 22:13:20 from SOURCE_DATE_EPOCH"])
        image = self.path("disk.img")
        self.assert_stamped(image, self.EPOCH_DATE, self.EPOCH_TIME)
        self.assertRegex(self.mtools("mdir", "::/SYS", image=image).decode(), r"K\s+BIN\s+3000 2023-11-14\s+22:13")
        part = self.partition_copy(image)
        listing = subprocess.run(["7zz", "l", part], stdout=subprocess.PIPE, check=True, timeout=BOUND).stdout.decode()
        os.remove(part)
        self.assertRegex(listing, r"2023-11-14 22:13:20 \S+\s+3000\s+\d+\s+SYS/K\.BIN")
        self.assertRegex(listing, r"2023-11-14 22:13:20 D\.{4}\s+SYS\n")
        self.assert_fsck_clean(image)

    def test_source_date_epoch_gives_the_same_bytes_at_any_clock_time(self):
        """Two runs under clocks 29 years apart, with every source's time
        moved between them, give the same bytes; another epoch does not."""
        self.inputs()
        env = dict(os.environ, **self.EPOCH,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        year = subprocess.run(["faketime", "2001-01-01 00:00:00", "date", "-u", "+%Y"], stdout=subprocess.PIPE,
                              check=True, timeout=BOUND).stdout
        self.assertEqual(year, b"2001\n", "faketime moves no clock here")
        images = []
        for clock, mtime in (("2001-01-01 00:00:00", 10**9), ("2030-06-15 12:00:01", 2 * 10**9)):
            for name in ("mbr.bin", "boot.bin", "k.bin", "z.bin"):
                os.utime(self.path(name), (mtime, mtime))
            self.write("d", (HEADER + self.FILES).encode())
            proc = subprocess.run(["faketime", clock, TOOL, "d"], cwd=self.dir, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout.decode("latin-1"))
            images.append(self.read("disk.img"))
        self.assertTrue(images[0] == images[1], "the clock or the sources' times reached the image")
        self.assert_stamped(self.path("disk.img"), self.EPOCH_DATE, self.EPOCH_TIME)
        run = self.run_tool("d", env={"SOURCE_DATE_EPOCH": "1700000003"})
        self.assertEqual(run.rc, 0, run.out)
        self.assertNotEqual(self.read("disk.img"), images[0])

    def test_source_date_epoch_is_clamped_to_what_fat_holds(self):
        first, last = ((0, 1 << 5 | 1), (23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31))
        for value, (time, date), line in [
            ("315532799", first, "time: 1980-01-01 00:00:00 from SOURCE_DATE_EPOCH\n"),
            ("0", first, "time: 1980-01-01 00:00:00 from SOURCE_DATE_EPOCH\n"),
            ("-86400", first, "time: 1980-01-01 00:00:00 from SOURCE_DATE_EPOCH\n"),
            ("315532800", first, "time: 1980-01-01 00:00:00 from SOURCE_DATE_EPOCH\n"),
            ("4354819199", last, "time: 2107-12-31 23:59:58 from SOURCE_DATE_EPOCH\n"),
            ("4354819200", last, "time: 2107-12-31 23:59:58 from SOURCE_DATE_EPOCH\n"),
            ("99999999999999999999999", last, "time: 2107-12-31 23:59:58 from SOURCE_DATE_EPOCH\n"),
        ]:
            with self.subTest(value=value):
                self.inputs()
                run = self.run_tool("d", defname="d", definition=HEADER + self.FILES,
                                    env={"SOURCE_DATE_EPOCH": value})
                self.assertEqual(run.rc, 0, run.out)
                self.assertIn(line, run.out)
                self.assert_stamped(self.path("disk.img"), date, time)
                self.assert_fsck_clean(self.path("disk.img"))

    def test_a_time_line_wins_over_source_date_epoch(self):
        # the variable is not read: not even a value that is no count of seconds fails the run
        for value in ("1700000001", "yesterday"):
            with self.subTest(value=value):
                self.inputs()
                run = self.run_tool("d", defname="d", definition=HEADER + 'time "2024-02-29 13:45:17"\n' + self.FILES,
                                    env={"SOURCE_DATE_EPOCH": value})
                self.assertEqual(run.rc, 0, run.out)
                self.assertIn("time: 2024-02-29 13:45:17\n", run.out)
                self.assertNotIn("SOURCE_DATE_EPOCH", run.out)
                self.assert_stamped(self.path("disk.img"), (2024 - 1980) << 9 | 2 << 5 | 29, 13 << 11 | 45 << 5 | 8)

    def test_a_source_date_epoch_that_is_no_count_of_seconds(self):
        """One line, before anything is written: the old image, an image
        updated in place and every input stay as they were."""
        lines = "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nfile: k.bin\nfile: z.bin\n"
        for value, shown in [("", ""), ("1.5", "1.5"), ("+1700000001", "+1700000001"), (" 1700000001", " 1700000001"),
                             ("1700000001\n", "1700000001?"), ("2023-11-14T22:13:21Z", "2023-11-14T22:13:21Z"),
                             ("0x6553F101", "0x6553F101"), ("１７", "１７".encode().decode("latin-1"))]:
            for mode, definition in (("a new image", HEADER), ("in place", HEADER.replace('r "mbr.bin"', 'o "disk.img"'))):
                with self.subTest(value=value, mode=mode):
                    self.inputs()
                    run = self.assert_refused(definition + self.FILES, f"error bad SOURCE_DATE_EPOCH {shown}\n",
                                              env={"SOURCE_DATE_EPOCH": value})
                    expected = lines if mode == "a new image" else lines.replace("mbr: mbr.bin", "outfile: disk.img")
                    self.assertEqual(run.out, expected + f"error bad SOURCE_DATE_EPOCH {shown}\n")

    def test_the_label_in_the_boot_sector_and_the_root(self):
        self.write("mgr.bin", pattern(1500, 2))
        run = self.build('m "mgr.bin"\nlabel "Boot Disk"\n')
        self.assertEqual(run.rc, 0, run.out)
        self.assertIn("label: Boot Disk\n", run.out)
        image = self.path("disk.img")
        with open(image, "rb") as f:
            f.seek(65536 + 71)
            self.assertEqual(f.read(11), b"BOOT DISK  ")
        root, _ = self.entries(image)
        # the boot manager stays first, the label's entry right after it
        self.assertEqual([(r[:11], r[11]) for r in root],
                         [(b"MGR     BIN", 0), (b"BOOT DISK  ", 0x08), (b"SYS        ", 0x10),
                          (b"Z       BIN", 0)])
        self.assertEqual(self.mtools("mlabel", "-s", "::", image=image).decode().strip(),
                         "Volume label is BOOT DISK")
        part = self.partition_copy(image)
        blkid = subprocess.run(["blkid", "-p", "-o", "value", "-s", "LABEL", part], stdout=subprocess.PIPE,
                               timeout=BOUND).stdout
        os.remove(part)
        self.assertEqual(blkid.decode().strip(), "BOOT DISK")
        self.assert_fsck_clean(image)

        # without a boot manager the label's entry is the root's first record,
        # before the long-name records of the next entry too
        label, sysdir, z, longrecord = (b"BOOT DISK  ", 0x08), (b"SYS        ", 0x10), (b"Z       BIN", 0), 0x0F
        for mode, want in (("", [label, sysdir, z]),
                           ("longnames\n", [label, longrecord, sysdir, longrecord, z])):
            with self.subTest(longnames=bool(mode)):
                run = self.build(mode + 'label "Boot Disk"\n')
                self.assertEqual(run.rc, 0, run.out)
                root, _ = self.entries(image)
                self.assertEqual([r[11] if r[11] == longrecord else (r[:11], r[11]) for r in root], want)
                self.assert_fsck_clean(image)

    def test_bad_labels(self):
        # bytes from 0x80 up: a reader would take them in its own code page
        utf8 = [t.encode("utf-8").decode("latin-1") for t in ("ÄÖ", "café")] + ["\x80", "\xff"]
        for text in ["", "TWELVE BYTES", " LEADING", "A*B", "DOT.TED"] + utf8:
            with self.subTest(text=text):
                self.refused(f'label "{text}"\n', f"error bad label {text} line 4\n")


class DocumentedExamples(ToolTest):
    """Every definition the README and the reference show builds an image
    that fsck.fat accepts, run as a user would run it."""

    # a definition's first line names the MBR file or the boot sector file
    FIRST_WORDS = ("mbr", "r", "bootsector", "b")

    def definitions(self):
        return [text for tag, text in documented_blocks() if tag == "" and text.split(" ", 1)[0] in self.FIRST_WORDS]

    def test_every_documented_definition_builds(self):
        definitions = self.definitions()
        self.assertGreaterEqual(len(definitions), 15)
        for n, definition in enumerate(definitions):
            with self.subTest(definition=definition):
                out = re.search(r'^(?:outfile|o) "([^"]*)"', definition, re.M).group(1)
                inplace = not re.search(r"^(?:mbr|r) ", definition, re.M)
                if inplace:
                    # written in place: over an image built before
                    self.write(out, bytes(1 << 20))
                # every host path the definition names, as a small file or a folder
                for line in definition.splitlines():
                    words = re.findall(r'"([^"]*)"', line)
                    command = line.split()[0]
                    if command in ("mbr", "r"):
                        self.write(words[0], mbr_bytes())
                    elif command in ("bootsector", "b"):
                        self.write(words[0], bootsector_bytes())
                    elif command == "tree":
                        self.write(os.path.join(words[0], "loader/entries/debian.conf"), b"title Debian\n")
                    elif command in ("bootmgr", "m", "file", "f", "put", "raw"):
                        self.write(words[0], pattern(1500, n))
                    elif command == "partition" and line.split()[1] != "-":
                        self.write(words[0], pattern(70000, n))
                run = self.run_tool(f"ex{n}.fatdef", definition=definition, defname=f"ex{n}.fatdef")
                self.assertEqual(run.rc, 0, run.out)
                # a volume without a partition table starts at byte 0
                offset = 0 if re.search(r"^nopartition$", definition, re.M) else None
                self.assert_fsck_clean(self.path(out), offset=offset)
                os.remove(self.path(out))


if __name__ == "__main__":
    unittest.main()
