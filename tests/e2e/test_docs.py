"""What a user reads agrees with the tool: --help, the reference (the
sources of the manual pages mkfatimg(1) and mkfatimg.fatdef(5)) and the
README's recipes. --help and mkfatimg.fatdef(5) name the same commands,
each with the same one-letter form and arguments, and --help and
mkfatimg(1) the same command line and options; every line the tool's
sources can print is in mkfatimg(1)'s tables of printed and failure lines,
and every line there is one the sources can print; every line runs with
every command print is there; the recipes use the commands --help names;
and every link of the README and the reference leads to a heading or a
file that is there."""

import os
import re
import subprocess
import unittest

from harness import COMMAND_PAGE, DOCUMENTS, FORMAT_PAGE, ROOT, TOOL, ToolTest, bootsector_bytes, document, \
    mbr_bytes, pattern, readme, readme_blocks


def help_text():
    proc = subprocess.run([TOOL, "--help"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True,
                          timeout=60)
    return proc.stdout.decode()


def forms(rows):
    """{command: (one-letter form or "", its arguments, lower case)}"""
    found = {}
    for command, short, arguments in rows:
        assert command not in found, f"{command} twice"
        found[command] = (short, arguments.lower())
    return found


def help_commands(text):
    section = text.split("Definition file commands, one a line:\n", 1)[1]
    rows = []
    for line in section.splitlines():
        m = re.fullmatch(r"  (\w+)((?: \S+)*?)(?:  +|$)(?:\((\w)\) )?.*", line)
        if not m:
            break
        rows.append((m.group(1), m.group(3) or "", m.group(2).strip()))
    return forms(rows)


def section(page, heading):
    """The text of a page's section, up to the next section."""
    return page.split(f"\n# {heading}\n", 1)[1].split("\n# ", 1)[0]


def terms(text):
    """The terms of a definition list: each line before one that begins
    with ":   "."""
    lines = text.splitlines()
    return [term for term, definition in zip(lines, lines[1:]) if definition.startswith(":   ")]


def page_commands(page):
    rows = []
    for term in terms(section(page, "COMMANDS")):
        m = re.fullmatch(r"`(\w+)((?: [^`]+)?)`(?:, `(\w)`)?", term)
        assert m, term
        rows.append((m.group(1), m.group(3) or "", m.group(2).strip()))
    return forms(rows)


def documented_lines(page):
    """Each line mkfatimg(1) says the tool prints: the lines, in
    backticks, of the terms of its tables of printed and failure lines."""
    found = []
    for heading in ("PRINTED LINES", "FAILURE LINES"):
        for term in terms(section(page, heading)):
            spans = re.findall(r"`([^`]+)`", term)
            assert spans and re.fullmatch(r"`[^`]+`(?:, `[^`]+`)*", term), term
            found += spans
    return found


def line_pattern(line):
    """A documented line as a pattern for the lines a run prints: its words
    in capitals (PATH, N, XXXX-XXXX) and 0xN, FATn stand for what the run
    fills in."""
    parts = re.split(r"(\b[A-Z]+(?:-[A-Z]+)*\b|\b0xN\b|\bFATn\b)", line)
    out = ""
    for i, part in enumerate(parts):
        if i % 2 == 0:
            out += re.escape(part)
        elif part == "0xN":
            out += "0x[0-9A-F]+"
        elif part == "FATn":
            out += r"FAT\d+"
        else:
            out += ".+"
    return out


def source_formats():
    """Each line format the tool's sources print: every string literal that
    ends in a line break, or in one before the lines of a further string
    ("...\\n%s"), and starts with a letter or a conversion (the usage text
    left out), and each failure of the cluster writer's fail(WHAT, PATH);
    the definition reader's "error bad %s" once for each command that reads
    its value so, with that command's name for its value, and for each
    attribute list's WHAT."""
    formats = set()
    for top, _, names in os.walk(os.path.join(ROOT, "src")):
        for name in names:
            if not name.endswith(".cpp") or name.endswith("_test.cpp"):
                continue
            with open(os.path.join(top, name), encoding="utf-8") as f:
                text = f.read()
            if name == "main.cpp":
                text = re.sub(r"std::string usage\(\) \{.*?\n\}\n", "", text, flags=re.S)
            formats.update(m.group(1) for m in re.finditer(r'"((?:[^"\\]|\\.)*)\\n(?:%s)?"', text)
                           if re.match(r"[A-Za-z%]", m.group(1)))
            formats.update(m.group(1) + " %s" for m in re.finditer(r'\bfail\("([^"]*)"', text))
            if name == "deffile.cpp":
                table = text.split("const CommandRow commandtable[] = {", 1)[1].split("\n};", 1)[0]
                whats = re.findall(r'"([^"]+)"\},\s*$', table, re.M)
                whats += re.findall(r'return refuseattrs\([^;]*?"([^"]+)"', text)
    assert "fat type" in whats and "error bad %s %s line %d" in formats
    formats.remove("error bad %s %s line %d")
    formats.update(f"error bad {what} %s line %d" for what in whats)
    return formats


def format_pattern(fmt):
    """A printf format as a pattern: each conversion stands for anything."""
    return "".join(".+" if part.startswith("%") else re.escape(part.replace("\\\\", "\\"))
                   for part in re.split(r"(%[-.*0-9]*(?:ll|l)?[sduX])", fmt) if part)


class Reference(unittest.TestCase):
    def test_the_same_commands_forms_and_arguments(self):
        from_help = help_commands(help_text())
        self.assertEqual(from_help["bootsector"], ("b", "path"))
        self.assertEqual(from_help["time"], ("", '"yyyy-mm-dd hh:mm:ss"'))
        self.assertEqual(from_help["longnames"], ("", ""))
        self.assertEqual(page_commands(document(FORMAT_PAGE)), from_help)

    def test_the_same_command_line(self):
        text = help_text()
        usage = text.split("\nBuilds ", 1)[0]
        self.assertEqual(usage, "usage: mkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] [DEFINITION-FILE]\n"
                                "       mkfatimg --help | -h | --version")
        page = document(COMMAND_PAGE)
        synopsis = re.fullmatch(r"\s*```text\n(.*?)```\s*", section(page, "SYNOPSIS"), re.S).group(1)
        self.assertEqual(synopsis.splitlines(), [line.strip() for line in usage.replace("usage:", "").splitlines()])
        # the options with their arguments, as --help lists them, and those
        # of the usage's second form
        options = dict(re.findall(r"^  (--\w+) (\w+) ", text, re.M))
        options.update({word: "" for word in usage.splitlines()[1].split() if word.startswith("-")})
        described = {}
        for term in terms(section(page, "OPTIONS")):
            for option, argument in re.findall(r"`(-[-\w]+)(?: (\w+))?`", term):
                described[option] = argument
        self.assertEqual(described, options)

    def test_every_line_the_sources_print_is_documented_and_no_other(self):
        """Both ways: each line format of the sources matches a line of the
        reference's tables, and each line there matches a format that holds
        words of its own (not the bare "%s")."""
        formats = {fmt: format_pattern(fmt) for fmt in source_formats()}
        lines = documented_lines(document(COMMAND_PAGE))
        self.assertIn("error gptentries without gpt", lines)
        for fmt, want in formats.items():
            with self.subTest(format=fmt):
                self.assertTrue(any(re.fullmatch(want, line) for line in lines), f"{fmt!r} is not documented")
        worded = [want for fmt, want in formats.items() if re.search(r"[a-z]", re.sub(r"%\S", "", fmt))]
        for line in lines:
            with self.subTest(line=line):
                self.assertTrue(any(re.fullmatch(want, line) for want in worded),
                                f"{line!r} is no line the sources print")

    def test_the_sides_an_overlap_names(self):
        """Each part of the disk that an overlap line names, as the sources
        name it, is among the sides the reference lists."""
        sides = set()
        for name in ("writer/partitiontable.cpp", "writer/diskparts.cpp"):
            with open(os.path.join(ROOT, "src", name), encoding="utf-8") as f:
                sides.update(re.findall(r'"(the [a-z ]+)"', f.read()))
        self.assertIn("the backup gpt header", sides)
        cause = next(line for line in section(document(COMMAND_PAGE), "FAILURE LINES").split("\n\n")
                     if line.startswith("`WHAT (bytes A to B) overlaps WHAT (bytes C to D)`"))
        self.assertIn("the ebr of partition ", sides)
        for side in sides:
            # a side the sources end with its number ("the ebr of partition " + N)
            self.assertIn(f"`{side}N`" if side.endswith(" ") else f"`{side}`", " ".join(cause.split()))

    def test_the_rules_said_in_both(self):
        """A rule --help states in its own words, as the reference states it:
        the root's two prefixes, for put and for tree."""
        self.assertEqual(help_text().count("(leading / or \\ is the root)"), 2)
        commands = section(document(FORMAT_PAGE), "COMMANDS")
        for command in ("put PATH IMAGEPATH", "tree HOSTDIR DIR"):
            entry = commands.split(f"`{command}`\n", 1)[1].split("\n\n", 1)[0]
            self.assertIn("a leading `/` or `\\` names the root", " ".join(entry.split()))

    def test_the_recipes_use_the_commands_help_names(self):
        """Every line of every definition the README shows begins with a
        command --help names, in its long or one-letter form, and every
        option its commands give the tool is one --help names."""
        text = help_text()
        words = set()
        for command, (short, _) in help_commands(text).items():
            words.update({command, short} - {""})
        definitions = [block for tag, block in readme_blocks() if tag == ""]
        self.assertGreaterEqual(len(definitions), 10)
        for definition in definitions:
            for line in definition.splitlines():
                self.assertIn(line.split(" ", 1)[0], words, line)
        for tag, block in readme_blocks():
            for option in re.findall(r"\bmkfatimg((?: --\w+ \S+)+) ", block):
                for name in re.findall(r"--\w+", option):
                    self.assertRegex(text, rf"\n  {name} PATH ")


class PrintedLines(ToolTest):
    def test_every_line_of_runs_with_every_command_is_documented(self):
        """Runs that use every command, the default definition file and
        SOURCE_DATE_EPOCH print only lines of the reference's table."""
        self.standard_inputs()
        self.write("loader.sys", pattern(3000, 1))
        self.write("a.bin", pattern(100, 2))
        self.write("t/b.txt", pattern(10, 3))
        self.write("p.bin", pattern(5000, 4))
        self.write("spl.bin", pattern(3000, 5))
        every = ('mbr "mbr.bin"\nbootsector "boot.bin"\noutfile "all.img"\nsize 64\nbootmgr "loader.sys"\n'
                 'file "a.bin" "sys"\ntime "2026-12-01 12:00:00"\nlabel "ALL"\nlongnames\nput "a.bin" "boot/a.bin"\n'
                 'tree "t" "tree"\nparttype 0xEF\ngpt\nserial "1234-ABCD"\n'
                 'diskguid "01234567-89AB-CDEF-0123-456789ABCDEF"\nattrib "sys/a.bin" R\nfat 16\ncluster 2048\n'
                 'sector 512\nvolume 64M\nrootentries 512\npartstart 2048\n'
                 'partition "p.bin" linux "data" size 1M active attrs growfs guid "6D6B6661-7469-6D67-2072-6F6F74667321"\n'
                 'partition - linux rest "rest"\npartalign 1M\nraw "spl.bin" 8K\ngptentries 100\nalign 1M\n'
                 'disksig 0x4D4B4641\nhybrid 1 2\nvolumeattrs required,legacy-bios-bootable\n'
                 'volumeguid "6D6B6661-7469-6D67-2076-6F6C756D6521"\ndisksize 96M\n')
        floppy = 'b "boot.bin"\no "floppy.img"\nnopartition\nfat 12\nvolume 1440K\nf "a.bin" ""\n'
        # a volume line's own cluster and a root in whole sectors, printed as built
        shaped = 'r "mbr.bin"\nb "boot.bin"\no "shaped.img"\nfat 16\nvolume 128M\nrootentries 17\n'
        # the default definition file, with 4 KiB sectors and the one-letter forms
        default = 'r "mbr.bin"\nb "boot.bin"\no "big.img"\nsector 4096\nm "loader.sys"\ns 64\n'
        self.write("fat.fatdef", default.encode())
        definitions = {"every.fatdef": every, "floppy.fatdef": floppy, "shaped.fatdef": shaped}
        printed = []
        for args, env in ((["every.fatdef"], None), (["floppy.fatdef"], {"SOURCE_DATE_EPOCH": "1700000001"}),
                          (["shaped.fatdef"], None), ([], None)):
            if args:
                self.write(args[0], definitions[args[0]].encode())
            run = self.run_tool(*args, env=env)
            self.assertEqual(run.rc, 0, run.out)
            printed += run.out.splitlines()
        used = {line.split(" ", 1)[0] for line in (every + floppy + shaped + default).splitlines()}
        commands = help_commands(help_text())
        self.assertEqual({c for c, (short, _) in commands.items() if c not in used and short not in used}, set(),
                         "commands the runs leave out")
        self.assertIn("time: 2023-11-14 22:13:20 from SOURCE_DATE_EPOCH", printed)
        self.assertIn("cluster = 2048", printed)
        self.assertIn("rootentries = 32", printed)
        patterns = [line_pattern(line) for line in documented_lines(document(COMMAND_PAGE))]
        for line in printed:
            with self.subTest(line=line):
                self.assertTrue(any(re.fullmatch(p, line) for p in patterns), f"{line!r} is not documented")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


def headings(text):
    return re.findall(r"^#+ (.*)$", re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S), re.M)


class Links(unittest.TestCase):
    def test_every_link_leads_somewhere(self):
        """Each #anchor names a heading of its document, each file link a
        file of the project, and its #anchor a heading there."""
        for name in DOCUMENTS + ("doc/DEVELOPING.md",):
            with self.subTest(document=name):
                text = document(name)
                outside = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
                links = re.findall(r"\]\(([^)\s]+)\)", outside)
                self.assertTrue(links)
                for link in links:
                    target, _, anchor = link.partition("#")
                    if target:
                        path = os.path.normpath(os.path.join(ROOT, os.path.dirname(name), target))
                        self.assertTrue(os.path.exists(path), link)
                        if anchor:
                            with open(path, encoding="utf-8") as f:
                                self.assertIn(anchor, {slug(h) for h in headings(f.read())}, link)
                    else:
                        self.assertIn(anchor, {slug(h) for h in headings(text)}, link)

    def test_the_readme_lists_every_recipe_and_the_reference(self):
        """The list at the README's top links each recipe and both pages of
        the reference."""
        text = readme()
        top = text.split("\n## Set-up\n", 1)[0]
        listed = re.findall(r"\]\(([^)]+)\)", top)
        recipes = re.findall(r"^### (.*)$", text.split("\n## Recipes\n", 1)[1], re.M)
        self.assertGreaterEqual(len(recipes), 9)
        self.assertEqual([link[1:] for link in listed if link.startswith("#") and link[1:] not in
                          ("set-up", "quick-start")], [slug(r) for r in recipes])
        self.assertIn(COMMAND_PAGE, listed)
        self.assertIn(FORMAT_PAGE, listed)


if __name__ == "__main__":
    unittest.main()
