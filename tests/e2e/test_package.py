"""The Debian package that `cpack -G DEB` builds from the build folder:
lintian finds no error in it; it holds the tool, stripped, every manual
page the install rules install, gzipped, the copyright file and the
changelog, and nothing else; it declares the libraries the tool needs; and
the tool it holds runs."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BOUND
from test_install import BUILD


def run(*args, **options):
    proc = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND, **options)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


class Package(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="mkfatimg-deb-")
        self.addCleanup(shutil.rmtree, self.out, ignore_errors=True)
        status, text = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB",
                           "-B", self.out)
        self.assertEqual(status, 0, text)
        debs = glob.glob(os.path.join(self.out, "*.deb"))
        self.assertEqual(len(debs), 1, text)
        self.deb = debs[0]

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name)[1].strip()

    def test_lintian_finds_no_error(self):
        status, text = run("lintian", "--fail-on", "error", self.deb)
        print(text)  # kept in the test log, warnings and all
        self.assertEqual(status, 0, text)
        self.assertEqual([line for line in text.splitlines() if line.startswith("E: ")], [], text)

    def test_what_the_package_holds(self):
        staged = os.path.join(self.out, "staged")
        status, text = run("cmake", "--install", BUILD, "--prefix", staged)
        self.assertEqual(status, 0, text)
        pages = {}
        for top, _, names in os.walk(os.path.join(staged, "share", "man")):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    pages["usr/" + os.path.relpath(path, staged) + ".gz"] = f.read()
        self.assertIn("usr/share/man/man1/mkfatimg.1.gz", pages)

        unpacked = os.path.join(self.out, "unpacked")
        status, text = run("dpkg-deb", "--extract", self.deb, unpacked)
        self.assertEqual(status, 0, text)
        files = {os.path.relpath(os.path.join(top, name), unpacked)
                 for top, _, names in os.walk(unpacked) for name in names}
        doc = "usr/share/doc/mkfatimg/"
        self.assertEqual(files, {"usr/bin/mkfatimg", doc + "copyright", doc + "changelog.gz"} | set(pages))
        for name, text in pages.items():
            with gzip.open(os.path.join(unpacked, name)) as f:
                self.assertTrue(f.read() == text, f"{name} is not the installed page")

        tool = os.path.join(unpacked, "usr/bin/mkfatimg")
        status, version = run(tool, "--version")
        self.assertEqual(status, 0, version)
        self.assertEqual(version, f"mkfatimg {self.field('Version')}\n")
        status, sections = run("readelf", "--section-headers", "--wide", tool)
        self.assertEqual(status, 0, sections)
        self.assertIn(".text", sections)
        for section in (".symtab", ".debug_info", ".debug_line"):
            self.assertNotIn(section, sections, "the tool is not stripped")

        with gzip.open(os.path.join(unpacked, doc + "changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), rf"^mkfatimg \({re.escape(self.field('Version'))}\) ")

    def test_the_libraries_the_tool_needs_are_declared(self):
        depends = {re.sub(r"\s*\(.*", "", d.strip()) for d in self.field("Depends").split(",")}
        self.assertLessEqual({"libc6", "libstdc++6", "libgcc-s1"}, depends)
        self.assertEqual((self.field("Package"), self.field("Section")), ("mkfatimg", "utils"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@]+@[^<>@]+>$")


if __name__ == "__main__":
    unittest.main()
