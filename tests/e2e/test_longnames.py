"""Real boot trees: long names, destination paths and whole directories,
read back by mtools, fsck.fat, 7-Zip and GRUB with every name as given."""

import hashlib
import os
import re
import shutil
import subprocess
import unittest

from harness import BOUND, ToolTest, pattern, mbr_bytes, bootsector_bytes

HEADER = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'

# The names a boot tree really holds, one of each kind.
TREE = {
    "vmlinuz-6.1.0-amd64": 5000,
    "initrd.img-6.1.0-amd64": 70000,
    "limine-bios.sys": 1,
    "README.TXT": 40,                      # already 8.3: no long name
    "MixedCase.Conf": 3,
    "lower.txt": 2,
    "name with spaces.txt": 1024,
    "many.dots.in.one.name": 1025,
    "Grüße.txt": 12,
    "日本語のファイル.bin": 7,
    "loader/entries/debian.conf": 60,
    "loader/loader.conf": 20,
    "EFI/BOOT/BOOTX64.EFI": 4000,
    "zero length": 0,
}
BIG_DIR = "many"      # 300 entries in one directory
BIG_COUNT = 300


class LongNames(ToolTest):
    def inputs(self):
        self.write("mbr.bin", mbr_bytes(100))
        self.write("boot.bin", bootsector_bytes(512))

    def make_tree(self):
        files = {}
        for seed, (name, size) in enumerate(sorted(TREE.items())):
            files[name] = self.write(os.path.join("src", name), pattern(size, 100 + seed))
        for n in range(BIG_COUNT):
            name = f"{BIG_DIR}/entry number {n:03d} of the big directory.dat"
            files[name] = self.write(os.path.join("src", name), pattern(n % 50, 1000 + n))
        os.makedirs(self.path("src/empty dir"))
        return files

    def image_tree(self, out):
        """What a reader extracted: image paths with their bytes."""
        found = {}
        for root, dirs, names in os.walk(out):
            for name in names:
                full = os.path.join(root, name)
                with open(full, "rb") as f:
                    found[os.path.relpath(full, out)] = f.read()
        return found

    def expect(self, expected):
        contents = {}
        for name, host in expected.items():
            with open(host, "rb") as f:
                contents[name] = f.read()
        return contents

    def assert_readers_agree(self, image, expected, dirs=()):
        """mtools, 7-Zip and GRUB each give back every file under its own
        name, byte for byte, and nothing else; fsck.fat has no remark."""
        want = self.expect(expected)
        self.assert_fsck_clean(image)

        out = self.path("mcopy-out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        self.mtools("mcopy", "-s", "-n", "-m", "::/*", out, image=image)
        self.assertEqual(self.image_tree(out), want, "mtools")
        for d in dirs:
            self.assertTrue(os.path.isdir(os.path.join(out, d)), d)

        part = self.partition_copy(image)
        out = self.path("7z-out")
        shutil.rmtree(out, ignore_errors=True)
        proc = subprocess.run(["7zz", "x", "-y", f"-o{out}", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BOUND)
        os.remove(part)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode("utf-8", "replace"))
        self.assertEqual(self.image_tree(out), want, "7-Zip")

        for name, host in expected.items():
            proc = subprocess.run(["grub-fstest", image, "cmp", f"(loop0,msdos1)/{name}", host],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
            self.assertEqual(proc.returncode, 0, f"GRUB reads {name}: {proc.stdout!r}")

    def test_a_long_named_tree_reads_back_everywhere(self):
        self.inputs()
        files = self.make_tree()
        self.write("kernel.elf", pattern(3000, 7))
        self.write("boot/bootmgr.bin", pattern(2000, 8))
        run = self.run_tool("d", defname="d", definition=HEADER + (
            'longnames\nm "boot/bootmgr.bin"\ntree "src" ""\n'
            'put "kernel.elf" "boot/x86_64/vmlinuz-6.1.0-amd64"\n'
            'put "kernel.elf" "boot\\x86_64\\Kernel.ELF"\n'
            'f "kernel.elf" "loader"\n'))
        self.assertEqual(run.rc, 0, run.out)
        self.assertIn('longnames: on\nbootmgr: boot/bootmgr.bin\ntree: src\nput: kernel.elf\nput: kernel.elf\n'
                      'file: kernel.elf\n', run.out)
        image = self.path("disk.img")
        expected = {name: host for name, host in files.items()}
        expected["BOOTMGR.BIN"] = self.path("boot/bootmgr.bin")  # the last component, 8.3
        expected["boot/x86_64/vmlinuz-6.1.0-amd64"] = self.path("kernel.elf")
        expected["boot/x86_64/Kernel.ELF"] = self.path("kernel.elf")
        expected["loader/kernel.elf"] = self.path("kernel.elf")
        self.assert_readers_agree(image, expected, dirs=["empty dir"])

        # the boot manager's short entry is the root's first record, and
        # sleuthkit lists the long names too
        root = self.fls(image)
        self.assertEqual(root[0], (0, "r", "BOOTMGR.BIN"))
        self.assertIn((0, "r", "vmlinuz-6.1.0-amd64"), root)
        self.assertIn((2, "r", "debian.conf"), root)

        # mdir shows each long name beside its alias
        listing = self.mtools("mdir", "::/", image=image).decode("utf-8")
        self.assertIn("vmlinuz-6.1.0-amd64", listing)
        self.assertRegex(listing, r"README\s+TXT\s+40")

    def test_aliases_stay_unique_past_nine(self):
        self.inputs()
        names = [f"longfilename{n}.txt" for n in range(12)] + ["LONGFI~1.TXT"]
        for n, name in enumerate(names):
            self.write(os.path.join("src", name), pattern(n + 1, n))
        run = self.run_tool("d", defname="d", definition=HEADER + 'longnames\ntree "src" "d"\n')
        self.assertEqual(run.rc, 0, run.out)
        listing = self.mtools("mdir", "-a", "::/d", image=self.path("disk.img")).decode()
        aliases = sorted(line.split()[0] + "." + line.split()[1] for line in listing.splitlines()
                         if line.startswith("LONG"))
        # the plain 8.3 name keeps its own; the long name it met moved on
        self.assertEqual(len(aliases), 13)
        self.assertEqual(len(set(aliases)), 13)
        self.assertIn("LONGF~10.TXT", aliases)
        self.assert_readers_agree(self.path("disk.img"),
                                  {f"d/{n}": self.path(f"src/{n}") for n in names})

    def test_aliases_that_meet_taken_names(self):
        # an alias taken back twice by plain names, and long names whose
        # basis spells a taken alias: every 8.3 name is there once
        self.inputs()
        names = ["read me.txt", "README~1.TXT", "README~2.TXT", "readme~3.txt", "read me~1.txt"]
        for n, name in enumerate(names):
            self.write(os.path.join("src", name), pattern(n + 1, n))
        run = self.run_tool("d", defname="d", definition=HEADER + "longnames\n" +
                            "".join(f'put "src/{name}" "d/{name}"\n' for name in names))
        self.assertEqual(run.rc, 0, run.out)
        listing = self.mtools("mdir", "-a", "::/d", image=self.path("disk.img")).decode()
        rows = [re.fullmatch(r"(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s*(.*)", line) for line in listing.splitlines()
                if line.startswith("README")]
        self.assertEqual(sorted((m.group(1) + "." + m.group(2), m.group(3)) for m in rows),
                         [("README~1.TXT", ""), ("README~2.TXT", ""), ("README~3.TXT", "read me.txt"),
                          ("README~4.TXT", "readme~3.txt"), ("README~5.TXT", "read me~1.txt")])
        self.assert_readers_agree(self.path("disk.img"), {f"d/{n}": self.path(f"src/{n}") for n in names})

    def test_a_leading_separator_names_the_root(self):
        self.inputs()
        self.write("x.txt", pattern(10, 1))
        self.write("y.txt", pattern(2000, 2))
        self.write("t/T.TXT", pattern(30, 3))
        image = self.path("disk.img")
        for mode in ("", "longnames\n"):
            with self.subTest(longnames=bool(mode)):
                run = self.run_tool("d", defname="d", definition=HEADER + mode + (
                    'put "x.txt" "/EFI/BOOT/X.TXT"\nput "y.txt" "\\EFI\\BOOT\\Y.TXT"\nput "x.txt" "/Z.TXT"\n'
                    'tree "t" "\\EFI\\TOOLS"\ntree "t" "/"\n'))
                self.assertEqual(run.rc, 0, run.out)
                self.assert_mtools_reads(image, {"EFI/BOOT/X.TXT": self.path("x.txt"),
                                                 "EFI/BOOT/Y.TXT": self.path("y.txt"), "Z.TXT": self.path("x.txt"),
                                                 "EFI/TOOLS/T.TXT": self.path("t/T.TXT"),
                                                 "T.TXT": self.path("t/T.TXT")})
                self.assertEqual([row for row in self.fls(image) if row[0] == 0],
                                 [(0, "d", "EFI"), (0, "r", "Z.TXT"), (0, "r", "T.TXT")])
                self.assert_fsck_clean(image)
                os.remove(image)

    def test_case_through_the_whole_plane(self):
        # names one reader would take for one: a name clash, in every script
        self.inputs()
        self.write("k.bin", b"k")
        as_bytes = lambda text: text.encode("utf-8").decode("latin-1")  # the definition goes out as bytes
        for small, capital in (("ґ", "Ґ"), ("աբ", "ԱԲ"), ("ạ", "Ạ"), ("ǆ", "Ǆ"), ("ａ", "Ａ"), ("ς", "Σ"), ("ı", "I")):
            with self.subTest(small=small):
                self.assert_refused(HEADER + as_bytes(
                    f'longnames\nput "k.bin" "d/{small}.txt"\nput "k.bin" "D/{capital}.TXT"\n'),
                    as_bytes(f"name clash /D/{capital}.TXT\n"))
        # and names that stay two
        names = ["ß", "ẞ", "i", "İ", "ﬀ", "FF"]
        for n, name in enumerate(names):
            self.write(os.path.join("src", name), pattern(n + 1, n))
        run = self.run_tool("d", defname="d", definition=HEADER + as_bytes(
            "longnames\n" + "".join(f'put "src/{name}" "{name}"\n' for name in names)))
        self.assertEqual(run.rc, 0, run.out)
        self.assert_readers_agree(self.path("disk.img"), {name: self.path(f"src/{name}") for name in names})

    def test_names_that_only_look_alike(self):
        # the reference's example of 8.3 names that stay apart: A.BC and A.BD
        self.inputs()
        self.write("x.txt", pattern(10, 1))
        self.write("y.txt", pattern(20, 2))
        run = self.run_tool("d", defname="d", definition=HEADER + 'put "x.txt" "a.b.c"\nput "y.txt" "a.b.d"\n')
        self.assertEqual(run.rc, 0, run.out)
        self.assert_mtools_reads(self.path("disk.img"), {"A.BC": self.path("x.txt"), "A.BD": self.path("y.txt")})
        self.assert_fsck_clean(self.path("disk.img"))

    def test_refusals(self):
        self.inputs()
        self.write("k.bin", b"k")
        self.write("src/Kernel.bin", b"1")
        self.write("src/KERNEL.BIN", b"2")
        self.write("bad/\udcff.bin", b"")  # the byte 0xFF, no UTF-8
        self.write("nonchar/x\ufffe.txt", b"")
        os.makedirs(self.path("loop/sub"))
        os.symlink("..", self.path("loop/sub/up"))
        os.makedirs(self.path("withfifo"))
        os.mkfifo(self.path("withfifo/pipe"))
        cases = [
            # a tree's entries are named by their image path and the host path they came from
            ('longnames\ntree "src" ""\n', "name clash /Kernel.bin (from src/Kernel.bin)\n"),
            ('longnames\ntree "src" "boot\\efi/"\n', "name clash /boot/efi/Kernel.bin (from src/Kernel.bin)\n"),
            ('longnames\ntree "src" "a:b"\n', "bad name /a:b: a character long names may not hold\n"),
            # a file line's by its host path, as ever
            ('longnames\nf "k.bin" "Boot"\nf "k.bin" "BOOT"\n', "name clash k.bin\n"),
            # a put line's by its image path
            ('longnames\nput "k.bin" "a/b:c"\n', "bad name /a/b:c: a character long names may not hold\n"),
            ('longnames\nput "k.bin" "d/' + "x" * 256 + '"\n', "bad name /d/" + "x" * 256 + ": longer than 255 characters\n"),
            ('longnames\nput "k.bin" "dir/../k"\n', "bad name /dir/../k: reserved name\n"),
            ('longnames\nput "k.bin" "trailing."\n', "bad name /trailing.: ends in a dot or a blank\n"),
            ('longnames\nput "k.bin" "sys /k"\n', "bad name /sys /k: ends in a dot or a blank\n"),
            # U+FFFF, which fills the records after a name's end, and U+FFFE
            # (in UTF-8, read here byte by byte)
            ('longnames\nput "k.bin" "a\xef\xbf\xbfb.txt"\n',
             "bad name /a\xef\xbf\xbfb.txt: a character long names may not hold\n"),
            ('longnames\ntree "nonchar" ""\n',
             "bad name /x\xef\xbf\xbe.txt (from nonchar/x\xef\xbf\xbe.txt): a character long names may not hold\n"),
            ('longnames\nput "k.bin" "/a/x"\nput "k.bin" "\\A\\X"\n', "name clash /A/X\n"),
            ('put "k.bin" "boot"\nput "k.bin" "boot/k"\n', "name clash /boot/k\n"),
            ('longnames\ntree "bad" ""\n', "bad name /\xff.bin (from bad/\xff.bin): not UTF-8\n"),
            ('tree "src" ""\n', "name clash /Kernel.bin (from src/Kernel.bin)\n"),  # 8.3 names clash as well
            ('put "k.bin" "docs/.git"\n', "toshort failed /docs/.git\n"),  # without long names, the 8.3 rule
            ('put "k.bin" "archive.tar.gz"\nput "k.bin" "archive.tar.bz2"\n', "name clash /archive.tar.bz2\n"),
            ('put "k.bin" "docs/"\n', "error put without a name docs/ line 4\n"),
            ('put "k.bin" "docs\\"\n', "error put without a name docs\\ line 4\n"),
            ('longnames\nput "k.bin" "\\"\n', "error put without a name \\ line 5\n"),
            ('put "k.bin" ""\n', "error put without a name  line 4\n"),
            ('longnames\ntree "loop" ""\n', "tree loop loop/sub/up\n"),
            ('longnames\ntree "withfifo" ""\n', "could not open withfifo/pipe\n"),
            ('longnames\ntree "none" ""\n', "could not open none\n"),
        ]
        for definition, line in cases:
            with self.subTest(definition=definition):
                self.assert_refused(HEADER + definition, line)


class UnchangedBytes(ToolTest):
    def test_a_definition_of_the_six_commands_gives_the_same_image(self):
        # the image and lines this definition gave before long names, put,
        # tree, time and label existed
        self.write("mbr.bin", mbr_bytes(512))
        self.write("boot.bin", bootsector_bytes(512))
        self.write("loader.sys", pattern(3000, 11))
        self.write("kernel.bin", pattern(70000, 12))
        self.write("readme.txt", pattern(100, 13))
        self.write("empty.dat", b"")
        run = self.run_tool("d", defname="d", definition=(
            'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nm "loader.sys"\nf "kernel.bin" "sys/boot"\n'
            'f "readme.txt" "docs"\nf "empty.dat" "docs"\n'))
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(run.out, "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nbootmgr: loader.sys\n"
                                  "file: kernel.bin\nfile: readme.txt\nfile: empty.dat\nmintotalclus = 0x50\n"
                                  "dataclus = 0xFFF5\nFirstDataSector = 0x500\nFirstDataSector * 512 = 000A0000\n")
        with open(self.path("disk.img"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(digest, "ba92cd758dd0886ec5283d6c4b992f5fbe884a8ac05f837d496774ce6106f6a2")


if __name__ == "__main__":
    unittest.main()
