"""`cmake --install` puts the tool and its two manual pages where they
belong, the pages render without a warning, and `man` finds them beside the
tool once its folder is on PATH, as after the README's install without
root."""

import os
import re
import subprocess
import tempfile
import unittest

from harness import BOUND

BUILD = os.environ.get("MKFATIMG_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))

# each page: its file under share/man, its NAME line and its sections
PAGES = {
    "man1/mkfatimg.1": ("mkfatimg - build a bootable, partitioned FAT disk image",
                        ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PRINTED LINES", "FAILURE LINES",
                         "EXIT STATUS", "ENVIRONMENT", "SEE ALSO"]),
    "man5/mkfatimg.fatdef.5": ("mkfatimg.fatdef - the definition file of mkfatimg",
                               ["NAME", "SYNOPSIS", "DESCRIPTION", "SYNTAX", "COMMANDS", "LIMITS", "EXAMPLES",
                                "SEE ALSO"]),
}


def plain(text):
    """man's output without bold and underline by overstrike."""
    return re.sub(".\x08", "", text)


class Install(unittest.TestCase):
    def test_installs_the_binary_and_both_pages(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL,
                           timeout=BOUND)
            tool = os.path.join(prefix, "bin", "mkfatimg")
            self.assertTrue(os.access(tool, os.X_OK))
            env = dict(os.environ, LC_ALL="C.UTF-8", PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
            env.pop("MANPATH", None)
            for page, (name, headings) in PAGES.items():
                with self.subTest(page=page):
                    path = os.path.join(prefix, "share", "man", page)
                    for width in ("60", "80", "132"):
                        proc = subprocess.run(["man", "-l", path], env=dict(env, MANWIDTH=width),
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        self.assertEqual(proc.stderr, b"", width)
                    text = plain(proc.stdout.decode())
                    for heading in headings:
                        self.assertIn("\n" + heading + "\n", text)
                    self.assertIn(name, text)
                    # the page by its name and section, found beside the tool on PATH
                    section, title = page[3], os.path.basename(page).rsplit(".", 1)[0]
                    proc = subprocess.run(["man", "-w", section, title], env=env, stdout=subprocess.PIPE,
                                          timeout=BOUND)
                    self.assertEqual(proc.stdout.decode(), path + "\n")
                    proc = subprocess.run(["man", section, title], env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=BOUND)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertIn(name, plain(proc.stdout.decode()))
                    # lexgrog reads the NAME line, as mandb and lintian do
                    proc = subprocess.run(["lexgrog", path], stdout=subprocess.PIPE, timeout=BOUND)
                    self.assertEqual(proc.stdout.decode(), f'{path}: "{name}"\n')


if __name__ == "__main__":
    unittest.main()
