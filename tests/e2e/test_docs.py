"""The three documents a user reads agree: the README, the manual page and
--help name the same options and the same commands, each with the same
one-letter form and the same arguments; and the README's links lead to a
heading or a file that is there."""

import os
import re
import subprocess
import unittest

from harness import ROOT, TOOL, readme


def help_text():
    proc = subprocess.run([TOOL, "--help"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True,
                          timeout=60)
    return proc.stdout.decode()


def manual():
    with open(os.path.join(ROOT, "doc/mkfatimg.1"), encoding="utf-8") as f:
        return f.read()


def roff_text(line):
    """A roff line as the reader sees it. The font macros .B and .I set their
    words as they stand; .BI, .RB and the like join theirs, quoted or not,
    without a blank. Font changes and quotes go; \\-, \\e and \\(dq become
    plain characters."""
    macro, _, rest = line.partition(" ") if line.startswith(".") else ("", "", line)
    words = re.findall(r'"([^"]*)"|(\S+)', rest)
    words = [quoted or plain for quoted, plain in words]
    text = ("" if len(macro) == 3 else " ").join(words)
    text = re.sub(r"\\f[BIRP]", "", text).replace(r"\(dq", '"').replace(r"\-", "-").replace(r"\e", "\\")
    return " ".join(text.split())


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


def readme_commands(text):
    section = text.split("\n### Commands\n", 1)[1].split("\n### ", 1)[0]
    rows = []
    for line in section.splitlines():
        m = re.fullmatch(r"\| `([^`]+)` \| (?:`(\w)`)? *\|.*", line)
        if m:
            command, _, arguments = m.group(1).replace("\\|", "|").partition(" ")
            rows.append((command, m.group(2) or "", arguments))
    return forms(rows)


def manual_commands(page):
    section = page.split("\n.SH DEFINITION FILE\n", 1)[1].split("\n.SH ", 1)[0]
    rows = []
    lines = section.splitlines()
    for tag, entry in zip(lines, lines[1:]):
        if tag != ".TP":
            continue
        text = roff_text(entry)
        short = ""
        m = re.fullmatch(r"(.*), (\w)", text)
        if m:
            text, short = m.groups()
        command, _, arguments = text.partition(" ")
        rows.append((command, short, arguments))
    return forms(rows)


class ThreeSources(unittest.TestCase):
    def test_the_same_commands_forms_and_arguments(self):
        from_help = help_commands(help_text())
        self.assertIn("bootsector", from_help)
        self.assertEqual(from_help["bootsector"], ("b", "path"))
        self.assertEqual(from_help["time"], ("", '"yyyy-mm-dd hh:mm:ss"'))
        self.assertEqual(from_help["longnames"], ("", ""))
        self.assertEqual(readme_commands(readme()), from_help)
        self.assertEqual(manual_commands(manual()), from_help)

    def test_the_same_command_line(self):
        usage = help_text().split("\nBuilds ", 1)[0]
        self.assertEqual(usage, "usage: mkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] [DEFINITION-FILE]\n"
                                "       mkfatimg --help | -h | --version")
        self.assertIn("```text\nmkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] [DEFINITION-FILE]\n"
                      "mkfatimg --help | -h | --version\n```",
                      readme())
        synopsis = manual().split(".SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
        shown = [" ".join(roff_text(line) for line in form.splitlines()) for form in synopsis.split("\n.br\n")]
        self.assertEqual(shown, ["mkfatimg [--depfile path] [--map path] [--bmap path] [definition-file]",
                                 "mkfatimg --help | -h | --version"])

    def test_the_rules_said_in_all_three(self):
        """Rules each document states in its own words, checked where the
        words can be: the root's two prefixes, the label's blank, and the
        backslashes doubled before a blank, and a tab refused as a control
        character ninja cannot read."""
        text, page = help_text(), " ".join(roff_text(line) for line in manual().splitlines())
        self.assertEqual(text.count("(leading / or \\ is the root)"), 2, text)
        self.assertIn("a leading `/` or `\\` names the root", readme())
        self.assertEqual(page.count("a leading / or \\ names the root"), 1, page)
        self.assertIn("A leading / or \\ names the root", page)
        self.assertIn("and blanks, but not as its first byte", readme())
        self.assertIn("not starting with a blank", page)
        self.assertIn("blank gets a backslash, and the backslashes right before it are doubled", readme())
        self.assertIn("right before a blank are doubled", page)
        self.assertIn("a control character (a tab or a line break among them)", readme())
        self.assertIn("a control character (a tab or a line break)", page)


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


class Links(unittest.TestCase):
    def test_every_link_leads_somewhere(self):
        """Each #anchor names a heading of its document, each file link a
        file of the project; the contents name every heading below them."""
        for name in ("README.md", "doc/DEVELOPING.md"):
            with self.subTest(document=name):
                with open(os.path.join(ROOT, name), encoding="utf-8") as f:
                    text = f.read()
                outside = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
                anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", outside, re.M)}
                links = re.findall(r"\]\(([^)\s]+)\)", outside)
                self.assertTrue(links)
                for link in links:
                    target, _, anchor = link.partition("#")
                    if target:
                        path = os.path.normpath(os.path.join(ROOT, os.path.dirname(name), target))
                        self.assertTrue(os.path.exists(path), link)
                        if anchor:
                            with open(path, encoding="utf-8") as f:
                                other = re.sub(r"^```.*?^```$", "", f.read(), flags=re.M | re.S)
                            self.assertIn(anchor, {slug(h) for h in re.findall(r"^#+ (.*)$", other, re.M)}, link)
                    else:
                        self.assertIn(anchor, anchors, link)
        contents = readme().split("## Contents\n", 1)[1].split("\n## ", 1)[0]
        listed = re.findall(r"\]\(#([^)]+)\)", contents)
        headings = [slug(h) for h in re.findall(r"^##+ (.*)$", readme().split("\n## Quick start\n", 1)[1], re.M)]
        self.assertEqual(listed, ["quick-start"] + headings)


if __name__ == "__main__":
    unittest.main()
