"""attrib lines: the entry an image path names gets exactly the attribute
bits its flags give, on a file, a directory and the boot manager, with and
without long names, as mtools, 7-Zip and fsck.fat read them; and the lines
refused, with the output and every input left as they were."""

import os
import re
import subprocess
import unittest

from harness import BOUND, FORMAT_PAGE, bootsector_bytes, document, mbr_bytes, pattern, readme_blocks, ToolTest

FAILED = 255
# each flag alone, all of them, and none: (flags, the letters readers show)
FLAGS = [("R", "R"), ("H", "H"), ("S", "S"), ("A", "A"), ("RHSA", "RHSA"), ("SH", "HS"), ("-", "")]
LETTERS = "RHSA"  # the order the tests write them in


class Attributes(ToolTest):
    maxDiff = None

    def definition(self, longnames):
        """Per flag: a file with those bits in an attributed directory, which
        holds one more file without any; the boot manager "RHS" overruled by
        a later line. Returns the definition and the letters each image path
        (as 7-Zip shows it) must carry."""
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        self.write("loader.sys", pattern(1000, 1))
        self.write("plain.bin", pattern(100, 2))
        lines = ['r "mbr.bin"', 'b "boot.bin"', 'o "disk.img"', "s 64", 'm "loader.sys"']
        if longnames:
            lines.append("longnames")
        expected = {}
        for i, (flags, letters) in enumerate(FLAGS):
            d = f"Dir Number {i}" if longnames else f"DIR{i}"
            f = f"{d}/File Number {i}.bin" if longnames else f"{d}/FILE{i}.BIN"
            self.write(f"f{i}.bin", pattern(10 + i, 10 + i))
            lines += [f'put "f{i}.bin" "{f}"', f'put "plain.bin" "{d}/PLAIN.BIN"',
                      f'attrib "{f}" {flags}', f'attrib "{d}" {flags}']
            expected[f] = letters
            expected[d] = letters + "D"
            expected[f"{d}/PLAIN.BIN"] = ""
        # the boot manager is named by its 8.3 name, in any case
        lines += ['attrib "LOADER.SYS" RHS', 'attrib "loader.sys" SR']
        expected["LOADER.SYS"] = "RS"
        return "\n".join(lines) + "\n", expected

    def seven_zip(self, image):
        """Each path 7-Zip lists in the image, with its attributes."""
        proc = subprocess.run(["7zz", "l", "-slt", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BOUND)
        text = proc.stdout.decode("latin-1")
        self.assertEqual(proc.returncode, 0, text)
        listed, path = {}, None
        for line in text.splitlines():
            if line.startswith("Path = "):
                path = line[len("Path = "):]
            elif line.startswith("Attributes = ") and path is not None:
                listed[path] = line[len("Attributes = "):]
        return listed

    def mattrib(self, image):
        """Each path mattrib lists, with the letters it shows."""
        out = self.mtools("mattrib", "-/", "::/", image=image).decode("latin-1")
        listed = {}
        for line in out.splitlines():
            flags, _, path = line.partition("::/")
            if path:  # the root's own line names no entry
                listed[path] = "".join(c for c in LETTERS if c in flags)
        return listed

    def check(self, longnames):
        definition, expected = self.definition(longnames)
        run = self.run_tool(definition=definition)
        self.assertEqual(run.rc, 0, run.out)
        # each line reports itself as it is read
        self.assertIn('attrib: Dir Number 4/File Number 4.bin RHSA\n' if longnames else "attrib: DIR4/FILE4.BIN RHSA\n",
                      run.out)
        self.assertIn("attrib: loader.sys SR\n", run.out)
        image = self.path("disk.img")
        # mattrib shows the same letters but for a directory's
        self.assertEqual(self.mattrib(image), {p: l.replace("D", "") for p, l in expected.items()})
        listed = {p: "".join(c for c in LETTERS + "D" if c in a) for p, a in self.seven_zip(image).items()
                  if p not in ("disk.img", "0.fat")}
        self.assertEqual(listed, expected)
        self.assert_fsck_clean(image)

    def test_every_flag_on_files_directories_and_the_boot_manager(self):
        self.check(longnames=False)

    def test_every_flag_with_long_names(self):
        self.check(longnames=True)

    def test_every_flag_on_the_boot_manager_and_on_file_and_tree_entries(self):
        """One image per flag and naming rule: the boot manager, a file
        line's file, and a tree line's directory and the file in it carry
        the bits; what else the tree holds keeps none."""
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        self.write("loader.sys", pattern(1000, 1))
        self.write("kernel.bin", pattern(200, 2))
        self.write("rootfs/Sub Dir/Inner File.txt", pattern(300, 3))
        self.write("rootfs/Sub Dir/other.txt", pattern(30, 4))
        for longnames in (False, True):
            sub = "ROOTFS/Sub Dir" if longnames else "ROOTFS/SUBDIR"
            inner = f"{sub}/Inner File.txt" if longnames else f"{sub}/INNERFIL.TXT"
            other = f"{sub}/other.txt" if longnames else f"{sub}/OTHER.TXT"
            for flags, letters in FLAGS:
                with self.subTest(longnames=longnames, flags=flags):
                    lines = ['r "mbr.bin"', 'b "boot.bin"', 'o "disk.img"', "s 64", 'm "loader.sys"',
                             'file "kernel.bin" "SYS"', 'tree "rootfs" "ROOTFS"']
                    if longnames:
                        lines.append("longnames")
                    kernel = "SYS/kernel.bin" if longnames else "SYS/KERNEL.BIN"
                    targets = {"LOADER.SYS": letters, kernel: letters, sub: letters + "D", inner: letters}
                    # named in another case than the one they are shown in
                    lines += [f'attrib "{path.swapcase()}" {flags}' for path in targets]
                    run = self.run_tool(definition="\n".join(lines) + "\n")
                    self.assertEqual(run.rc, 0, run.out)
                    image = self.path("disk.img")
                    expected = dict(targets, SYS="D", ROOTFS="D")
                    expected[other] = ""
                    self.assertEqual(self.mattrib(image), {p: l.replace("D", "") for p, l in expected.items()})
                    listed = {p: "".join(c for c in LETTERS + "D" if c in a)
                              for p, a in self.seven_zip(image).items() if p not in ("disk.img", "0.fat")}
                    self.assertEqual(listed, expected)
                    self.assert_fsck_clean(image)

    def test_attrib_on_the_boot_manager_keeps_it_first(self):
        definition, _ = self.definition(longnames=False)
        self.run_tool(definition=definition)
        with open(self.path("disk.img"), "rb") as f:
            f.seek(0x0A0400)  # the root's first record
            entry = f.read(32)
        self.assertEqual(entry[:11], b"LOADER  SYS")
        self.assertEqual(entry[11], 0x05)  # ATTR_READ_ONLY | ATTR_SYSTEM

    def test_the_documented_example(self):
        blocks = [text for _, text in readme_blocks(document(FORMAT_PAGE))]
        at = next(i for i, text in enumerate(blocks) if text.startswith("mbr ") and "\nattrib " in text)
        definition, listing = blocks[at], blocks[at + 1]
        self.write("boot/mbr.bin", mbr_bytes())
        self.write("boot/vbr.bin", bootsector_bytes())
        self.write("loader.sys", pattern(100, 1))
        self.write("kernel.bin", pattern(100, 2))
        run = self.run_tool(definition=definition)
        self.assertEqual(run.rc, 0, run.out)
        # the command as the reference gives it, the root's own line first
        command = "mattrib -/ -i disk.img@@65536 ::/"
        self.assertIn(f"`{command}` then lists", document(FORMAT_PAGE))
        shown = subprocess.run(command.split(), cwd=self.dir, env=self.mtools_env(), stdout=subprocess.PIPE,
                               check=True, timeout=BOUND).stdout.decode()
        self.assertEqual(shown, listing)
        self.assert_fsck_clean(self.path("disk.img"))

    def test_an_entry_is_named_as_its_put_line_names_it(self):
        """However a put line spells its image path, an attrib line that
        spells it the same way, or as any other put line would name that
        place, names its entry."""
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        self.write("h.txt", pattern(100, 1))
        spellings = ["sub//g.txt", "/sub/g.txt", "\\sub\\g.txt", "sub\\/g.txt", "SUB/G.TXT"]
        for put in spellings:
            for attrib in (put, "sub/g.txt"):
                with self.subTest(put=put, attrib=attrib):
                    run = self.run_tool(definition=f'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'
                                                   f'put "h.txt" "{put}"\nattrib "{attrib}" H\n')
                    self.assertEqual(run.rc, 0, run.out)
                    self.assertEqual(self.mattrib(self.path("disk.img")), {"SUB": "", "SUB/G.TXT": "H"})

    def state(self):
        return {n: self.read(n) for n in sorted(os.listdir(self.dir))}

    def test_refusals_leave_everything_as_it_was(self):
        base = ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nlabel "BOOT"\n'
                'put "plain.bin" "DIR/FILE.BIN"\nput "plain.bin" "LONGFILE.BIN"\n')
        # (what, the attrib line, the last line printed)
        cases = [
            ("no such entry", 'attrib "DIR/NONE.BIN" R', "error attrib without an entry DIR/NONE.BIN line 8"),
            ("no such directory", 'attrib "NODIR/FILE.BIN" R', "error attrib without an entry NODIR/FILE.BIN line 8"),
            ("below a file", 'attrib "DIR/FILE.BIN/X" R', "error attrib without an entry DIR/FILE.BIN/X line 8"),
            ("the root", 'attrib "" H', "error attrib without an entry  line 8"),
            ("the root by a slash", 'attrib "/" H', "error attrib without an entry / line 8"),
            ("the volume label", 'attrib "BOOT" H', "error attrib without an entry BOOT line 8"),
            ("a trailing slash", 'attrib "DIR/" H', "error attrib without an entry DIR/ line 8"),
            ("an unknown letter", 'attrib "DIR" X', "error bad attrib X line 8"),
            ("a lower-case letter", 'attrib "DIR" rh', "error bad attrib rh line 8"),
            ("the directory bit", 'attrib "DIR" D', "error bad attrib D line 8"),
            ("letters apart", 'attrib "DIR" R H', "error bad attrib H line 8"),
            ("a dash before a letter", 'attrib "DIR" -R', "error bad attrib -R line 8"),
            ("a dash after the flags", 'attrib "DIR" RH -', "error bad attrib - line 8"),
            ("a blank among them", 'attrib "DIR" "R H"', "error bad attrib R H line 8"),
            ("no flags", 'attrib "DIR"', "error bad attrib  line 8"),
            ("a dash and a letter", 'attrib "DIR" "-R"', "error bad attrib -R line 8"),
        ]
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        self.write("plain.bin", pattern(100, 2))
        self.write("disk.img", pattern(70000, 3))  # an earlier image
        for what, line, last in cases:
            with self.subTest(what):
                self.write("fat.fatdef", (base + line + "\n").encode())
                before = self.state()
                run = self.run_tool()
                self.assertEqual(run.rc, FAILED, run.out)
                self.assertEqual(run.out.splitlines()[-1], last)
                self.assertEqual(self.state(), before)
        # with long names an alias names nothing, as in a put line
        self.write("fat.fatdef", (base.replace("LONGFILE.BIN", "Long File Name.bin") +
                                  'longnames\nattrib "LONGFI~1.BIN" R\n').encode())
        before = self.state()
        run = self.run_tool()
        self.assertEqual(run.rc, FAILED, run.out)
        self.assertEqual(run.out.splitlines()[-1], "error attrib without an entry LONGFI~1.BIN line 9")
        self.assertEqual(self.state(), before)


if __name__ == "__main__":
    unittest.main()
