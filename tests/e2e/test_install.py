"""`cmake --install` puts the tool and its manual page where they belong,
and the page renders."""

import os
import re
import subprocess
import tempfile
import unittest

from harness import BOUND

BUILD = os.environ.get("MKFATIMG_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))


class Install(unittest.TestCase):
    def test_installs_the_binary_and_a_rendering_man_page(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL,
                           timeout=BOUND)
            tool = os.path.join(prefix, "bin", "mkfatimg")
            page = os.path.join(prefix, "share", "man", "man1", "mkfatimg.1")
            self.assertTrue(os.access(tool, os.X_OK))
            proc = subprocess.run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stderr, b"")
            text = re.sub(".\x08", "", proc.stdout.decode())  # bold and underline by overstrike
            for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "DEFINITION FILE", "OUTPUT", "EXIT STATUS", "EXAMPLE"):
                self.assertIn("\n" + heading + "\n", text)
            self.assertIn("mkfatimg - build a bootable, partitioned FAT disk image", text)


if __name__ == "__main__":
    unittest.main()
