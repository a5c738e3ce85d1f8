"""The dependency file: real make, real ninja and CMake's recipe with its
Ninja and Makefile generators read it, rebuild the image once for each kind
of input that changes, comes or goes, and not at all when none did; a
failed run leaves the earlier one as it was."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

from harness import BOUND, EXAMPLES, FAULTY, TOOL, bootsector_bytes, documented_blocks, mbr_bytes, pattern, readme_blocks, \
    ToolTest

FAILED = 255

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
        "  boot\\ sector.bin\n"
        # and an empty rule for each, as gcc -MP writes them
        "\nbuild\\ \\#1.fatdef:\n"
        "\nld\\ r.sys:\n"
        "\nmy\\ file\\#.bin:\n"
        "\na\\:b\\ $$x.bin:\n"
        "\ntree\\ \\#1:\n"
        "\ntree\\ \\#1/a\\ $$b.txt:\n"
        "\ntree\\ \\#1/sub\\ dir:\n"
        "\ntree\\ \\#1/sub\\ dir/c.txt:\n"
        "\nm$$br\\ \\#1.bin:\n"
        "\nboot\\ sector.bin:\n")


class Project(ToolTest):
    """A project whose image a build system makes from the definition."""

    image = "disk.img"  # the image, as a path in the scratch directory

    def make_inputs(self):
        self.write("m$br #1.bin", mbr_bytes())
        self.write("boot sector.bin", bootsector_bytes())
        self.write("ld r.sys", pattern(3000, 1))
        self.write("my file#.bin", pattern(5000, 2))
        self.write("a:b $x.bin", pattern(100, 3))
        self.write("tree #1/a $b.txt", pattern(70000, 4))
        self.write("tree #1/sub dir/c.txt", pattern(10, 5))
        self.write("build #1.fatdef", DEFINITION.encode())

    def past_image(self, *names):
        """Moves the times of `names` just past the image's, so that a build
        sees them changed whatever step the file system's clock takes; then
        waits, without sleeping, until that clock has passed them too, so
        that the image built next is newer still: a stamp file is touched
        until its time is later."""
        when = os.stat(self.path(self.image)).st_mtime_ns + 1000
        for name in names:
            os.utime(self.path(name), ns=(when, when))
        stamp = self.path("stamp")
        for _ in range(10**7):
            with open(stamp, "wb"):
                pass
            if os.stat(stamp).st_mtime_ns > when:
                os.remove(stamp)
                return
        self.fail("the file system's clock stands still")

    def changes(self):
        """Each kind of input, changed, added or taken out: (what, change,
        the paths whose times it changes, image paths the image then holds,
        image paths it then lacks)."""
        def rewrite(name, data):
            return lambda: self.write(name, data)

        def redefine():
            # one more line in the definition: a file the image then holds
            self.write("extra.bin", pattern(50, 9))
            self.write("build #1.fatdef", (DEFINITION + 'file "extra.bin" ""\n').encode())

        return [
            ("the definition", redefine, ["build #1.fatdef", "extra.bin"], ["::/EXTRA.BIN"], []),
            ("the MBR file", rewrite("m$br #1.bin", mbr_bytes()[:440] + pattern(72, 8)), ["m$br #1.bin"], [], []),
            ("the boot sector", rewrite("boot sector.bin", bootsector_bytes()[:500] + b"\x01" * 12),
             ["boot sector.bin"], [], []),
            ("the boot manager", rewrite("ld r.sys", pattern(3000, 11)), ["ld r.sys"], [], []),
            ("a file source", rewrite("my file#.bin", pattern(5000, 12)), ["my file#.bin"], [], []),
            ("a put source", rewrite("a:b $x.bin", pattern(100, 13)), ["a:b $x.bin"], [], []),
            ("a file in a tree", rewrite("tree #1/sub dir/c.txt", pattern(20, 14)), ["tree #1/sub dir/c.txt"], [],
             []),
            ("a new file in a tree directory", rewrite("tree #1/sub dir/new.txt", pattern(30, 15)),
             ["tree #1/sub dir/new.txt", "tree #1/sub dir"], ["::/T/SUBDIR/NEW.TXT"], []),
            ("a file taken out of a tree directory", lambda: os.remove(self.path("tree #1/sub dir/new.txt")),
             ["tree #1/sub dir"], ["::/T/SUBDIR/C.TXT"], ["::/T/SUBDIR/NEW.TXT"]),
            ("a directory taken out of a tree", lambda: shutil.rmtree(self.path("tree #1/sub dir")), ["tree #1"],
             ["::/T/A$B.TXT"], ["::/T/SUBDIR"]),
        ]

    def check_rebuilds(self, build, ran, nothing):
        """`build()` runs the build system and gives its output; `ran` is
        what it prints when it runs the tool, `nothing` (if anything) what
        it prints when it has nothing to do. The first build makes the
        image, and each change makes the next build run the tool once and
        the one after that do nothing."""
        self.make_inputs()
        self.assertEqual(build().count(ran), 1)
        with open(self.path(self.image), "rb") as f:
            self.assertEqual(f.read(512)[:440], self.mbr()[:440])
        self.assert_nothing_to_do(build, ran, nothing, "nothing changed")
        for what, change, moved, present, absent in self.changes():
            with self.subTest(what):
                print(f"# {what}")
                before = self.read(self.image)
                change()
                self.past_image(*moved)
                self.assertEqual(build().count(ran), 1, f"{what}: the image was not built once")
                self.assertNotEqual(self.read(self.image), before)
                self.assert_nothing_to_do(build, ran, nothing, f"{what}, and the image was built again")
                listing = self.mtools("mdir", "-/", "-b", "::/", image=self.path(self.image)).decode().splitlines()
                for name in present:
                    self.assertIn(name, listing)
                for name in absent:
                    self.assertFalse([line for line in listing if line.startswith(name)], name)
        self.assert_fsck_clean(self.path(self.image))

    def mbr(self):
        """The MBR file's bytes, as the project has them."""
        return mbr_bytes()

    def assert_nothing_to_do(self, build, ran, nothing, why):
        image = os.stat(self.path(self.image)).st_mtime_ns
        out = build()
        self.assertNotIn(ran, out, why)
        if nothing:
            self.assertIn(nothing, out, why)
        self.assertEqual(os.stat(self.path(self.image)).st_mtime_ns, image, why)


# make's messages in English, whatever the machine's language
BUILD_ENV = dict(os.environ, LC_ALL="C")


def run_build(test, argv):
    proc = subprocess.run(argv, cwd=test.dir, env=BUILD_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=BOUND)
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
        """The README's Makefile, with this build's tool and definition. A
        file or directory taken out of a tree has the empty rule of its
        name: make takes it for remade instead of stopping."""
        makefile = install_documented(self, "make", "Makefile")
        self.assertIn(f"\n\t{DOCUMENTED_RUN}\n", makefile)
        build = lambda: run_build(self, ["make", "--no-print-directory"])
        self.check_rebuilds(build, RAN, "make: 'disk.img' is up to date.")


class Ninja(Project):
    def test_ninja_rebuilds_once_for_each_kind_of_input(self):
        """The README's build.ninja, with this build's tool and definition:
        ninja 1.11 with deps = gcc reads the rule and its empty rules, and
        keeps every input, and only those, in its log."""
        rules = install_documented(self, "ninja", "build.ninja")
        self.assertIn(f"  command = {DOCUMENTED_RUN}\n", rules)
        self.assertIn("  deps = gcc\n", rules)
        build = lambda: run_build(self, ["ninja"])
        self.check_rebuilds(build, RAN, "ninja: no work to do.")
        deps = run_build(self, ["ninja", "-t", "deps", "disk.img"]).splitlines()
        self.assertRegex(deps[0], r"^disk\.img: #deps 9, deps mtime \d+ \(VALID\)$")
        self.assertEqual(deps[1:], ["    " + path for path in [
            "build #1.fatdef", "ld r.sys", "my file#.bin", "a:b $x.bin", "tree #1", "tree #1/a $b.txt", "extra.bin",
            "m$br #1.bin", "boot sector.bin"]] + [""])


# CMake's own recipe: examples/cmake, whose definition names the sources
# through the source directory
CMAKE_EXAMPLE = os.path.join(EXAMPLES, "cmake")


class CMake(Project):
    """examples/cmake as it is, built with each generator from a source
    directory with a blank in its name, into a build directory beside it:
    as a project of its own, and as a subdirectory of a project that asks
    for CMake 3.16, where policy CMP0116 would be unset but for the
    recipe's own cmake_minimum_required, and where the relative paths of
    the dependency file are read from the subdirectory's build directory.
    The boot code is built by the project from the sources beside it, as in
    examples/; the rest of its sources are named through the source
    directory."""

    # a text of each boot program's source, and what a change makes of it:
    # the same length, so that the code around it stays where it is
    BOOT_CHANGES = {"mbr": ("no active partition", "no ACTIVE partition"),
                    "bootsector": ("VBR: empty root", "VBR: EMPTY root"),
                    "bootmgr": ("boot manager done", "boot manager DONE")}

    def make_inputs(self):
        os.makedirs(self.path("my src"))
        for name in ("CMakeLists.txt", "disk.fatdef.in"):
            shutil.copy(os.path.join(CMAKE_EXAMPLE, name), self.path("my src"))
        shutil.copytree(os.path.join(EXAMPLES, "boot"), self.path("boot"), ignore=shutil.ignore_patterns("*.bin"))
        with open(self.path("my src/disk.fatdef.in")) as f:
            lines = [re.match(r'(\w+)(?: "([^"]*)")?', line).groups() for line in f]
        self.assertIn(("outfile", "disk.img"), lines)
        # each source of the definition (command: path in the scratch
        # directory), and the boot code the project builds (command: file)
        self.sources = {command: path.replace("@CMAKE_CURRENT_SOURCE_DIR@", "my src")
                        for command, path in lines if path and "@" in path}
        built = {command: path for command, path in lines if path and "@" not in path and command != "outfile"}
        self.assertEqual(sorted(self.sources), ["file", "put", "tree"])
        self.assertEqual(built, {"mbr": "mbr.bin", "bootsector": "vbr.bin", "bootmgr": "bootmgr.bin"})
        self.boot_sources = {command: "boot/" + name.removesuffix(".bin") + ".asm" for command, name in built.items()}
        for n, command in enumerate(("file", "put")):
            self.write(self.sources[command], pattern(3000, n))
        self.write(self.sources["tree"] + "/etc/fstab", pattern(100, 4))
        self.write(self.sources["tree"] + "/boot.cfg", pattern(10, 5))
        source = "my src"
        if self.subdirectory:
            source = "."
            self.write("CMakeLists.txt", b'cmake_minimum_required(VERSION 3.16)\nproject(top NONE)\n'
                                         b'add_subdirectory("my src" disk)\n')
        print(f"$ cmake -G {self.generator!r} -S {source!r} -B build")
        out = run_build(self, ["cmake", "-G", self.generator, "-S", source, "-B", "build", f"-DMKFATIMG={TOOL}"])
        self.assertNotIn("CMP0116", out)

    def mbr(self):
        # the MBR the project built, beside its image
        with open(os.path.join(os.path.dirname(self.path(self.image)), "mbr.bin"), "rb") as f:
            return f.read()

    def changes(self):
        tree = self.sources["tree"]

        def rewrite(command, data):
            return (f"the {command} source", lambda: self.write(self.sources[command], data), [self.sources[command]],
                    [], [])

        def reassemble(command):
            # a message of the boot program changed in its source: the
            # project builds it again, and the image after it
            source = self.boot_sources[command]
            was, now = self.BOOT_CHANGES[command]
            text = self.read(source).decode()
            self.assertIn(was, text)
            return (f"the {command}'s source", lambda: self.write(source, text.replace(was, now).encode()), [source],
                    [], [])

        def redefine():
            self.write("my src/extra.bin", pattern(50, 9))
            with open(self.path("my src/disk.fatdef.in"), "a") as f:
                f.write('file "@CMAKE_CURRENT_SOURCE_DIR@/extra.bin" ""\n')

        return [
            ("the definition", redefine, ["my src/disk.fatdef.in", "my src/extra.bin"], ["::/extra.bin"], []),
            reassemble("mbr"),
            reassemble("bootsector"),
            reassemble("bootmgr"),
            rewrite("file", pattern(3000, 12)),
            rewrite("put", pattern(3000, 13)),
            ("a file in a tree", lambda: self.write(tree + "/etc/fstab", pattern(20, 14)), [tree + "/etc/fstab"],
             [], []),
            ("a new file in a tree directory", lambda: self.write(tree + "/etc/new.txt", pattern(30, 15)),
             [tree + "/etc/new.txt", tree + "/etc"], ["::/etc/new.txt"], []),
            ("a file taken out of a tree directory", lambda: os.remove(self.path(tree + "/etc/new.txt")),
             [tree + "/etc"], ["::/etc/fstab"], ["::/etc/new.txt"]),
            ("a directory taken out of a tree", lambda: shutil.rmtree(self.path(tree + "/etc")), [tree],
             ["::/boot.cfg"], ["::/etc/"]),
        ]

    def check_generator(self, generator, nothing, subdirectory=False):
        def build():
            out = run_build(self, ["cmake", "--build", "build"])
            print(f"$ cmake --build build\n{out}", end="")
            return out

        self.generator, self.subdirectory = generator, subdirectory
        self.image = "build/disk/disk.img" if subdirectory else "build/disk.img"
        self.check_rebuilds(build, RAN, nothing)

    def test_ninja_generator(self):
        self.check_generator("Ninja", "ninja: no work to do.")

    def test_ninja_generator_in_a_subdirectory(self):
        self.check_generator("Ninja", "ninja: no work to do.", subdirectory=True)

    def test_unix_makefiles_generator(self):
        self.check_generator("Unix Makefiles", None)

    def test_unix_makefiles_generator_in_a_subdirectory(self):
        self.check_generator("Unix Makefiles", None, subdirectory=True)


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
                self.assert_run_refused("--depfile", "disk.d", "d.fatdef",
                                        line="depfile cannot name " + name.decode("latin-1") + "\n")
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
        documented_rule = [text for kind, text in documented_blocks() if text.startswith("disk.img: \\\n")]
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
                         " \\\n  m$$br\\ \\#1.bin \\\n  boot\\ sector.bin\n\nbuild\\ \\#1.fatdef:\n\nmy\\ file\\#.bin:\n"
                         "\nm$$br\\ \\#1.bin:\n\nboot\\ sector.bin:\n")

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
        # (what, definition, expected last line, environment)
        cases = [
            ("a missing source", DEFINITION + 'file "gone.bin" ""\n', "could not open gone.bin", None),
            ("a bad attrib", DEFINITION + 'attrib "DOCS" X\n', "error bad attrib X line 9", None),
            ("an attrib without an entry", DEFINITION + 'attrib "NONE" R\n', "error attrib without an entry NONE line 9",
             None),
            ("the rule in the image's place", DEFINITION.replace('"disk.img"', '"disk.d"'),
             "depfile is the outfile disk.d", None),
            ("a SOURCE_DATE_EPOCH that is no count of seconds", DEFINITION, "error bad SOURCE_DATE_EPOCH 1e9",
             {"SOURCE_DATE_EPOCH": "1e9"}),
        ]
        for what, definition, line, env in cases:
            with self.subTest(what):
                self.write("bad.fatdef", definition.encode())
                expected = self.state()
                run = self.run_tool("--depfile", "disk.d", "bad.fatdef", env=env)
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
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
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
            (["--depfile", "", "build #1.fatdef"], "error --depfile without a path"),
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
                self.assert_run_refused(*args, line=line + "\n")

    def test_refusals_come_before_anything_is_written(self):
        """A dependency file that would take the place of the image or of
        an input, however its path is spelled, of an image not made yet
        too, is refused before the image is written: a new one is not made,
        and one written in place keeps every byte. So is one that cannot be
        made, or a rule that cannot be written."""
        self.make_inputs()
        up = "../" + os.path.basename(self.dir) + "/"
        os.symlink(".", self.path("here"))
        os.symlink("disk.img", self.path("dangling"))
        self.write("boot\\", bootsector_bytes())
        in_place = DEFINITION.replace('mbr "m$br #1.bin"\n', "")
        modes = [
            # the definition, and whether an image stands at disk.img first
            (DEFINITION, False),
            (DEFINITION, True),
            (in_place, True),
        ]
        cases = [
            # --depfile PATH, a change to the definition, the last line
            ("./disk.img", None, "depfile is the outfile ./disk.img"),
            (self.path("disk.img"), None, f"depfile is the outfile {self.path('disk.img')}"),
            (up + "disk.img", None, f"depfile is the outfile {up}disk.img"),
            (".//disk.img", None, "depfile is the outfile .//disk.img"),
            ("here/disk.img", None, "depfile is the outfile here/disk.img"),
            ("tree #1/../disk.img", None, "depfile is the outfile tree #1/../disk.img"),
            ("dangling", None, "depfile is the outfile dangling"),
            # the image where a link that leads nowhere yet points
            ("disk.img", ('outfile "disk.img"', 'outfile "dangling"'), "depfile is the outfile disk.img"),
            ("here/bad.fatdef", None, "depfile is an input here/bad.fatdef"),
            ("./boot sector.bin", None, "depfile is an input ./boot sector.bin"),
            ("tree #1/sub dir/c.txt", None, "depfile is an input tree #1/sub dir/c.txt"),
            ("here/tree #1", None, "depfile is an input here/tree #1"),
            ("disk.d", ("boot sector.bin", "boot\\"), "depfile cannot name boot\\"),
            ("nodir/disk.d", None, "could not write nodir/disk.d"),
        ]
        for definition, old in modes:
            for path, change, line in cases:
                with self.subTest(path=path, change=change, old=old, in_place=definition == in_place):
                    if change == ('outfile "disk.img"', 'outfile "dangling"') and old:
                        continue  # the link leads to the old image: refused as the same file above
                    self.write("bad.fatdef", (definition.replace(*change) if change else definition).encode())
                    if old:
                        self.write("disk.img", pattern(200000, 6))
                    elif os.path.exists(self.path("disk.img")):
                        os.remove(self.path("disk.img"))
                    before = ToolTest.state(self)  # links included
                    run = self.run_tool("--depfile", path, "bad.fatdef")
                    self.assertEqual(run.rc, FAILED, run.out)
                    self.assertTrue(run.out.endswith("dataclus = 0x10000\n" + line + "\n"), run.out)
                    self.assertEqual(ToolTest.state(self), before)


if __name__ == "__main__":
    unittest.main()
