"""The dependency file: real make and real ninja read it, rebuild the image
once for each kind of input that changes and not at all when none did; a
failed run leaves the earlier one as it was."""

import os
import shlex
import shutil
import subprocess
import unittest

from harness import TOOL, ToolTest, bootsector_bytes, mbr_bytes, pattern, readme_blocks

FAILED = 255
FAULTY = os.path.abspath(os.environ.get("MKFATIMG_FAULTY", os.path.join(os.path.dirname(__file__),
                                                                       "../../build/tests/mkfatimg_faulty")))

# Every kind of input, with blanks, '#', '$' and ':' in their names.
DEFINITION = ('mbr "m$br #1.bin"\n'
              'bootsector "boot sector.bin"\n'
              'outfile "disk.img"\n'
              'size 64\n'
              'bootmgr "ld r.sys"\n'
              'file "my file#.bin" "DOCS"\n'
              'put "a:b $x.bin" "DOCS/PUT.BIN"\n'
              'tree "tree #1" "T"\n')
# The rule a run of it writes, in the order the run reads its inputs: the
# definition, the boot manager and the file lines as the tree takes them,
# each tree directory before what it holds, then the MBR and boot sector.
RULE = ("disk.img: \\\n"
        "  build\\ \\#1.fatdef \\\n"
        "  ld\\ r.sys \\\n"
        "  my\\ file\\#.bin \\\n"
        "  a\\:b\\ $$x.bin \\\n"
        "  tree\\ \\#1 \\\n"
        "  tree\\ \\#1/a\\ $$b.txt \\\n"
        "  tree\\ \\#1/sub\\ dir \\\n"
        "  tree\\ \\#1/sub\\ dir/c.txt \\\n"
        "  m$$br\\ \\#1.bin \\\n"
        "  boot\\ sector.bin\n")


class Project(ToolTest):
    """A project whose image a build system makes from the definition."""

    def make_inputs(self):
        self.write("m$br #1.bin", mbr_bytes())
        self.write("boot sector.bin", bootsector_bytes())
        self.write("ld r.sys", pattern(3000, 1))
        self.write("my file#.bin", pattern(5000, 2))
        self.write("a:b $x.bin", pattern(100, 3))
        self.write("tree #1/a $b.txt", pattern(70000, 4))
        self.write("tree #1/sub dir/c.txt", pattern(10, 5))
        self.write("build #1.fatdef", DEFINITION.encode())

    def after_image(self):
        """Waits until what is changed next is newer than the image."""
        self.wait_past_stamp(self.path("disk.img"))

    # each kind of input, changed: (name, change)
    def changes(self):
        def rewrite(name, data):
            return lambda: self.write(name, data)

        def redefine():
            # one more line in the definition: a file the image then holds
            self.write("extra.bin", pattern(50, 9))
            self.write("build #1.fatdef", (DEFINITION + 'file "extra.bin" ""\n').encode())

        return [
            ("the definition", redefine),
            ("the MBR file", rewrite("m$br #1.bin", mbr_bytes()[:440] + pattern(72, 8))),
            ("the boot sector", rewrite("boot sector.bin", bootsector_bytes()[:500] + b"\x01" * 12)),
            ("the boot manager", rewrite("ld r.sys", pattern(3000, 11))),
            ("a file source", rewrite("my file#.bin", pattern(5000, 12))),
            ("a put source", rewrite("a:b $x.bin", pattern(100, 13))),
            ("a file in a tree", rewrite("tree #1/sub dir/c.txt", pattern(20, 14))),
            ("a new file in a tree directory", rewrite("tree #1/sub dir/new.txt", pattern(30, 15))),
        ]

    def check_rebuilds(self, build, ran, nothing):
        """`build()` runs the build system and gives its output; `ran` is
        what it prints when it runs the tool, `nothing` when it has nothing
        to do."""
        self.make_inputs()
        first = build()
        self.assertIn(ran, first)
        with open(self.path("disk.img"), "rb") as f:
            self.assertEqual(f.read(512)[:440], mbr_bytes()[:440])
        second = build()
        self.assertIn(nothing, second)
        self.assertNotIn(ran, second)
        for what, change in self.changes():
            with self.subTest(what):
                self.after_image()
                before = self.read("disk.img")
                change()
                out = build()
                self.assertIn(ran, out, f"{what} changed, and the image was not rebuilt")
                self.assertNotEqual(self.read("disk.img"), before)
                again = build()
                self.assertIn(nothing, again, f"{what} changed, and the image was rebuilt twice")
        # what was added is in the image: the rebuilds read it
        listing = self.mtools("mdir", "-/", "-b", "::/", image=self.path("disk.img")).decode()
        self.assertIn("::/T/SUBDIR/NEW.TXT", listing.splitlines())
        self.assertIn("::/EXTRA.BIN", listing.splitlines())
        self.assert_fsck_clean(self.path("disk.img"))

    def take_out(self):
        """Takes the added file out of its tree directory again."""
        self.after_image()
        os.remove(self.path("tree #1/sub dir/new.txt"))

    def assert_taken_out(self):
        listing = self.mtools("mdir", "-/", "-b", "::/", image=self.path("disk.img")).decode()
        self.assertNotIn("::/T/SUBDIR/NEW.TXT", listing.splitlines())
        self.assertIn("::/T/SUBDIR/C.TXT", listing.splitlines())


# make's messages in English, whatever the machine's language
BUILD_ENV = dict(os.environ, LC_ALL="C")


def run_build(test, argv):
    proc = subprocess.run(argv, cwd=test.dir, env=BUILD_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=600)
    out = proc.stdout.decode("latin-1")
    test.assertEqual(proc.returncode, 0, out)
    return out


def documented(tag):
    """The README's build file of that kind."""
    found = [text for kind, text in readme_blocks() if kind == tag]
    assert len(found) == 1, found
    return found[0]


# what the tool's report lines show when a build runs it
RAN = "outfile: disk.img\n"
# the command line of the README's build files
DOCUMENTED_RUN = "mkfatimg --depfile disk.d disk.fatdef"


def install_documented(test, tag, name):
    """The README's build file of that kind as `name`, running this build's
    tool on a definition whose name needs escaping."""
    text = documented(tag)
    test.assertIn(DOCUMENTED_RUN, text)
    tool = shlex.quote(TOOL).replace("$", "$$")
    with open(test.path(name), "w") as f:
        f.write(text.replace(DOCUMENTED_RUN, f'{tool} --depfile disk.d "build #1.fatdef"'))
    return text


class Make(Project):
    def test_make_rebuilds_once_for_each_kind_of_input(self):
        """The README's Makefile, with this build's tool and definition."""
        makefile = install_documented(self, "make", "Makefile")
        self.assertIn(f"\n\t{DOCUMENTED_RUN}\n", makefile)
        build = lambda: run_build(self, ["make", "--no-print-directory"])
        self.check_rebuilds(build, RAN, "make: 'disk.img' is up to date.")
        # a file taken out is a prerequisite make cannot find: it stops and
        # leaves the image, until the image and its rule are removed
        self.take_out()
        image, rule = self.read("disk.img"), self.read("disk.d")
        proc = subprocess.run(["make", "--no-print-directory"], cwd=self.dir, env=BUILD_ENV, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600)
        out = proc.stdout.decode("latin-1")
        self.assertNotEqual(proc.returncode, 0, out)
        self.assertIn("No rule to make target 'tree #1/sub dir/new.txt', needed by 'disk.img'.", out)
        self.assertNotIn(RAN, out)
        self.assertEqual((self.read("disk.img"), self.read("disk.d")), (image, rule))
        os.remove(self.path("disk.img"))
        os.remove(self.path("disk.d"))
        self.assertIn(RAN, build())
        self.assertIn("make: 'disk.img' is up to date.", build())
        self.assert_taken_out()


class Ninja(Project):
    def test_ninja_rebuilds_once_for_each_kind_of_input(self):
        """The README's build.ninja, with this build's tool and definition."""
        rules = install_documented(self, "ninja", "build.ninja")
        self.assertIn(f"  command = {DOCUMENTED_RUN}\n", rules)
        build = lambda: run_build(self, ["ninja"])
        self.check_rebuilds(build, RAN, "ninja: no work to do.")
        # a file taken out makes the image out of date
        self.take_out()
        self.assertIn(RAN, build())
        self.assertIn("ninja: no work to do.", build())
        self.assert_taken_out()


# Every printable ASCII character a host name may hold but "/", and a few
# bytes beyond ASCII, once each in a file's name: the blank, "#", "$", ":"
# and "\\" escaped, the rest as they are.
NINJA_READS = (" !#$%()+,-.:=@[\\]_{}~" + "0123456789" + "AZaz" + "\xc3\xa9\xe2\x82\xac").encode("latin-1")
# What ninja 1.11 ends a name at, or keeps the backslash before: the tab
# and the other control characters, and these
NINJA_CANNOT_READ = b"\t\x01\x1b\x7f" + b"\"&'*;<>?^`|"


class NinjaNames(Project):
    """Real ninja reads a rule of every name the tool may write into one,
    byte for byte; a name with a character it cannot read is refused, and
    the run leaves everything as it was."""

    def test_ninja_reads_every_name_the_rule_holds(self):
        install_documented(self, "ninja", "build.ninja")
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        names = [b"c" + bytes([c]) + b".txt" for c in NINJA_READS]
        for i, name in enumerate(names):
            with open(os.path.join(self.dir.encode(), name), "wb") as f:
                f.write(pattern(10, i))
        with open(self.path("build #1.fatdef"), "wb") as f:
            f.write(b'mbr "mbr.bin"\nbootsector "boot.bin"\noutfile "disk.img"\nlongnames\n' +
                    b"".join(b'put "%s" "F%d"\n' % (name, i) for i, name in enumerate(names)))
        self.assertIn(RAN, run_build(self, ["ninja"]))
        deps = subprocess.run(["ninja", "-t", "deps", "disk.img"], cwd=self.dir, env=BUILD_ENV, timeout=600,
                              stdout=subprocess.PIPE, check=True).stdout
        read = [line.strip() for line in deps.split(b"\n")[1:] if line.strip()]
        self.assertEqual(read, [b"build #1.fatdef", *names, b"mbr.bin", b"boot.bin"])
        self.assertIn("ninja: no work to do.", run_build(self, ["ninja"]))

    def test_a_name_ninja_cannot_read_is_refused(self):
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bootsector_bytes())
        self.write("disk.img", pattern(3000, 99))
        self.write("disk.d", b"disk.img: \\\n  an earlier rule\n")
        # in a tree, where a name may hold what a definition's quotes cannot
        os.mkdir(self.path("t"))
        self.write("d.fatdef", b'mbr "mbr.bin"\nbootsector "boot.bin"\noutfile "disk.img"\ntree "t" "T"\n')
        for c in NINJA_CANNOT_READ:
            name = b"t/se" + bytes([c]) + b"mi.txt"
            with self.subTest(name=name):
                with open(os.path.join(self.dir.encode(), name), "wb") as f:
                    f.write(pattern(10, c))
                before = self.state()
                run = self.run_tool("--depfile", "disk.d", "d.fatdef")
                self.assertEqual(run.rc, FAILED, run.out)
                self.assertTrue(run.out.endswith("depfile cannot name " + name.decode("latin-1") + "\n"), run.out)
                self.assertEqual(self.state(), before)
                os.remove(os.path.join(self.dir.encode(), name))


class Rule(Project):
    def test_the_rule_names_every_input_escaped(self):
        self.make_inputs()
        run = self.run_tool("--depfile", "disk.d", "build #1.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(self.read("disk.d").decode(), RULE)
        # the report lines are those of a run without the option
        shutil.copy(self.path("disk.img"), self.path("first.img"))
        plain = self.run_tool("build #1.fatdef")
        self.assertEqual(plain.out, run.out)
        self.assertEqual(self.read("disk.img"), self.read("first.img"))

    def test_the_documented_rule(self):
        documented_rule = [text for kind, text in readme_blocks() if text.startswith("disk.img: \\\n")]
        self.assertEqual(len(documented_rule), 1)
        self.write("mbr.bin", mbr_bytes())
        self.write("vbr.bin", bootsector_bytes())
        self.write("loader.sys", pattern(100, 1))
        self.write("my kernel.bin", pattern(100, 2))
        self.write("rootfs/etc/fstab", pattern(100, 3))
        run = self.run_tool("--depfile", "disk.d", "disk.fatdef", defname="disk.fatdef", definition=(
            'mbr "mbr.bin"\nbootsector "vbr.bin"\noutfile "disk.img"\nbootmgr "loader.sys"\n'
            'file "my kernel.bin" ""\ntree "rootfs" ""\n'))
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(self.read("disk.d").decode(), documented_rule[0])

    def test_a_file_placed_twice_is_named_once(self):
        self.make_inputs()
        self.write("build #1.fatdef", b'r "m$br #1.bin"\nb "boot sector.bin"\no "disk.img"\n'
                   b'f "my file#.bin" "A"\nf "my file#.bin" "B"\n')
        run = self.run_tool("--depfile", "disk.d", "build #1.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(self.read("disk.d").decode(), "disk.img: \\\n  build\\ \\#1.fatdef \\\n  my\\ file\\#.bin"
                         " \\\n  m$$br\\ \\#1.bin \\\n  boot\\ sector.bin\n")

    def state(self):
        """The names in the project's top folder, and every file below it
        with its bytes."""
        files = {}
        for top, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.relpath(os.path.join(top, name), self.dir)
                files[path] = self.read(path)
        return sorted(os.listdir(self.dir)), files

    def test_a_failed_run_leaves_the_earlier_rule(self):
        self.make_inputs()
        run = self.run_tool("--depfile", "disk.d", "build #1.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        before = self.state()
        # (what, definition, expected last line)
        cases = [
            ("a missing source", DEFINITION + 'file "gone.bin" ""\n', "could not open gone.bin"),
            ("a bad attrib", DEFINITION + 'attrib "DOCS" X\n', "error bad attrib X line 9"),
            ("an attrib without an entry", DEFINITION + 'attrib "NONE" R\n', "error attrib without an entry NONE line 9"),
            ("the rule in the image's place", DEFINITION.replace('"disk.img"', '"disk.d"'),
             "depfile is the outfile disk.d"),
        ]
        for what, definition, line in cases:
            with self.subTest(what):
                self.write("bad.fatdef", definition.encode())
                expected = self.state()
                run = self.run_tool("--depfile", "disk.d", "bad.fatdef")
                self.assertEqual(run.rc, FAILED, run.out)
                self.assertEqual(run.out.splitlines()[-1], line)
                self.assertEqual(self.state(), expected)
                os.remove(self.path("bad.fatdef"))
        self.assertEqual(self.state(), before)

    def test_a_fault_in_any_write_or_close_leaves_the_earlier_rule(self):
        """Every write and every close of the run fails in turn, the rule's
        own among them: the earlier rule stays, and the image unless it was
        complete and in place before the rule's commit failed."""
        self.make_inputs()
        run = self.run_tool("--depfile", "disk.d", "build #1.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        rule = self.read("disk.d")
        self.write("extra.bin", pattern(50, 9))
        self.write("build #1.fatdef", (DEFINITION + 'file "extra.bin" ""\n').encode())
        image = self.read("disk.img")
        failures = set()
        for kind in ("write", "close"):
            for n in range(1, 200):
                env = dict(os.environ, MKFATIMG_FAULT=f"{kind}:{n}")
                proc = subprocess.run([FAULTY, "--depfile", "disk.d", "build #1.fatdef"], cwd=self.dir, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if proc.returncode == 0:
                    break
                with self.subTest(fault=f"{kind}:{n}"):
                    out = proc.stdout.decode()
                    self.assertEqual(proc.returncode, FAILED, out)
                    last = out.splitlines()[-1]
                    failures.add(last)
                    self.assertEqual(self.read("disk.d"), rule)
                    if last != "could not write disk.d":
                        self.assertEqual(self.read("disk.img"), image)
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(self.state()[0]))
            self.assertEqual(proc.returncode, 0, f"every {kind} fault failed the run")
        # both the image's and the rule's own write and commit were among them
        self.assertIn("could not write disk.img", failures)
        self.assertIn("could not write disk.d", failures)
        self.assertNotEqual(self.read("disk.d"), rule)  # the run without a fault wrote the new rule

    def test_refusals_of_the_option(self):
        self.make_inputs()
        # no rule can name a path with a line break, nor one that ends in a backslash
        self.write("line\nbreak.fatdef", DEFINITION.encode())
        self.write("mbr\\", mbr_bytes())
        self.write("backslash.fatdef", DEFINITION.replace("m$br #1.bin", "mbr\\").encode())
        cases = [
            (["--depfile"], "error --depfile without a path"),
            (["build #1.fatdef", "--depfile", "disk.d"], "error --depfile after the definition file"),
            (["--depfile", "disk.d", "line\nbreak.fatdef"], "depfile cannot name line\nbreak.fatdef"),
            (["--depfile", "disk.d", "backslash.fatdef"], "depfile cannot name mbr\\"),
            (["--depfile", "nodir/disk.d", "build #1.fatdef"], "could not write nodir/disk.d"),
            # nor may the rule take the place of anything the run read
            (["--depfile", "build #1.fatdef", "build #1.fatdef"], "depfile is an input build #1.fatdef"),
            (["--depfile", "./m$br #1.bin", "build #1.fatdef"], "depfile is an input ./m$br #1.bin"),
            (["--depfile", "tree #1/sub dir/c.txt", "build #1.fatdef"], "depfile is an input tree #1/sub dir/c.txt"),
            (["--depfile", "tree #1/sub dir", "build #1.fatdef"], "depfile is an input tree #1/sub dir"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                before = self.state()
                run = self.run_tool(*args)
                self.assertEqual(run.rc, FAILED, run.out)
                self.assertTrue(run.out.endswith(line + "\n"), run.out)
                self.assertEqual(self.state(), before)


if __name__ == "__main__":
    unittest.main()
