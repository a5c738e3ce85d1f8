"""The run as a user sees it: the lines printed, the exit status, and which
files exist afterwards."""

import os
import unittest

from harness import ToolTest, pattern

FAILED = 255  # the tool's -1


class RunLines(ToolTest):
    def test_default_file_and_the_lines_of_a_successful_run(self):
        self.standard_inputs()
        self.write("k.bin", pattern(3000))
        run = self.run_tool(definition='mbr "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nf "k.bin" ""\n')
        self.assertEqual(run.out,
                         "use default file : fat.fatdef\nmbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\n"
                         "size: 64 mb\nfile: k.bin\nmintotalclus = 0x4\ndataclus = 0x10000\n"
                         "FirstDataSector = 0x502\nFirstDataSector * 512 = 000A0400\n")
        self.assertEqual(run.rc, 0)
        self.assertEqual(os.path.getsize(self.path("disk.img")), 67765248)

    def test_only_the_first_argument_names_the_definition(self):
        self.standard_inputs()
        self.write("other.fatdef", b'r "mbr.bin"\nb "boot.bin"\no "x.img"\n')
        run = self.run_tool("other.fatdef", "ignored", "--also", definition='o "never.img"\n')
        self.assertEqual(run.rc, 0)
        self.assertTrue(run.out.startswith("mbr: mbr.bin\n"))
        self.assertTrue(os.path.exists(self.path("x.img")))
        self.assertFalse(os.path.exists(self.path("never.img")))

    def test_a_missing_definition_file(self):
        run = self.run_tool()
        self.assertEqual(run.out, "use default file : fat.fatdef\nmintotalclus = 0x1\ndataclus = 0x1\n"
                                  "could not open \n")
        self.assertEqual(run.rc, FAILED)
        self.assertEqual(os.listdir(self.dir), [])

    def test_definition_errors_create_no_file(self):
        self.standard_inputs()
        self.write("m.bin", pattern(10))
        cases = [
            ('r "mbr.bin"\no "disk.img"\nbogus "x"\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                      "error unkown command bogus line 3\n"),
            ('r "mbr.bin"\no "disk.img"\nb "boot.bin"\n\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                           "bootsector: boot.bin\nerror unkown command  line 4\n"),
            ('r "mbr.bin"\no "disk.img"\ns "-3"\n', "mbr: mbr.bin\noutfile: disk.img\n"
                                                   "error size out of range -3 line 3\n"),
            ('r "mbr.bin"\no "disk.img"\nm "none.bin"\n', "mbr: mbr.bin\noutfile: disk.img\nbootmgr: none.bin\n"
                                                         "could not open none.bin\n"),
            ('r "mbr.bin"\no "disk.img"\nf "none.bin" "d"\n', "mbr: mbr.bin\noutfile: disk.img\nfile: none.bin\n"
                                                             "could not open none.bin\n"),
            ('r "mbr.bin"\no "disk.img"\nf ".hidden" ""\n', "mbr: mbr.bin\noutfile: disk.img\nfile: .hidden\n"
                                                           "toshort failed .hidden\n"),
            ('r "mbr.bin"\no "disk.img"\nf "m.bin" "A"\nf "m.bin" "a"\n',
             "mbr: mbr.bin\noutfile: disk.img\nfile: m.bin\nfile: m.bin\nname clash m.bin\n"),
            ('r "mbr.bin"\no "disk.img"\ns 4095\nf "m.bin" ""\n',
             "mbr: mbr.bin\noutfile: disk.img\nsize: 4095 mb\nfile: m.bin\n"
             "mintotalclus = 0x2\ndataclus = 0x3FFC00\nimage too large\n"),
        ]
        for definition, printed in cases:
            with self.subTest(definition=definition):
                run = self.run_tool("def", definition=definition, defname="def")
                self.assertEqual(run.out, printed)
                self.assertEqual(run.rc, FAILED)
                self.assertFalse(os.path.exists(self.path("disk.img")))

    def test_crlf_line_ends_read_like_lf(self):
        self.standard_inputs()
        self.write("k.bin", pattern(10))
        text = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "k.bin" "d"\n'
        lf = self.run_tool("lf", definition=text, defname="lf")
        crlf = self.run_tool("crlf", definition=text.replace("\n", "\r\n"), defname="crlf")
        self.assertEqual(lf.rc, 0)
        self.assertEqual(crlf.rc, 0)
        self.assertEqual(lf.out, crlf.out)

    def test_a_boot_manager_counts_twice(self):
        self.standard_inputs()
        self.write("loader.sys", pattern(1))
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\nm "loader.sys"\n', defname="d")
        self.assertEqual(run.rc, 0)
        # once at its line, once as a file, and one cluster for the root
        self.assertIn("mintotalclus = 0x3\ndataclus = 0x3\n", run.out)


class ContainerFailures(ToolTest):
    def definition(self, mbr='r "mbr.bin"\n', boot="boot.bin", out="disk.img"):
        return f'{mbr}b "{boot}"\no "{out}"\n'

    def test_failures_and_what_they_leave(self):
        self.standard_inputs()
        os.mkdir(self.path("adir"))
        sizing = "mintotalclus = 0x1\ndataclus = 0x1\n"
        cases = [
            # definition, line after the sizing lines, whether disk.img exists afterwards
            (self.definition(mbr='r "none.bin"\n'), "could not copy 'none.bin' to 'disk.img'\n", False),
            (self.definition(mbr='r "adir"\n'), "could not copy 'adir' to 'disk.img'\n", False),
            (self.definition(mbr=""), "could not open disk.img\n", False),
            (self.definition(boot="none.bin"), "could not open none.bin\n", True),
            (self.definition(boot="adir"), "could not open adir\n", True),
            (self.definition(mbr="", out="/dev/full"), "could not write /dev/full\n", False),
        ]
        for definition, line, exists in cases:
            with self.subTest(definition=definition):
                if os.path.exists(self.path("disk.img")):
                    os.remove(self.path("disk.img"))
                run = self.run_tool("d", definition=definition, defname="d")
                self.assertEqual(run.rc, FAILED)
                self.assertTrue(run.out.endswith(sizing + line), run.out)
                self.assertEqual(os.path.exists(self.path("disk.img")), exists)

    def test_a_missing_boot_sector_leaves_the_mbr_with_its_entry(self):
        self.standard_inputs()
        run = self.run_tool("d", definition=self.definition(boot="none.bin"), defname="d")
        self.assertEqual(run.rc, FAILED)
        image = self.read("disk.img")
        mbr = self.read("mbr.bin")
        self.assertEqual(len(image), 512)
        self.assertEqual(image[:446], mbr[:446])
        self.assertEqual(image[446:450], b"\x80\x01\x01\x00")
        self.assertEqual(image[462:], mbr[462:])


if __name__ == "__main__":
    unittest.main()
