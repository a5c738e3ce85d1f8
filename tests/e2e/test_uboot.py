"""U-Boot as one more FAT reader: its FAT driver, written apart from the
others, lists every directory of the reader images and reads every file,
checked against the host's CRC-32, and its ext4 driver does the same for an
ext4 image in a partition beside the volume. A boot script on the image,
which U-Boot's distro boot finds as /boot.scr, runs the commands and powers
the machine off, so no one types at the console."""

import os
import re
import subprocess
import threading
import unittest
import zlib

import test_longnames
import test_readers
from harness import BOUND, ToolTest, ended, pattern

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
DISK = "virtio 0:1"


def nvme_4k(image):
    """`image` as an NVMe namespace of 4 KiB logical blocks."""
    return ["-drive", f"file={image},format=raw,if=none,id=disk",
            "-device", "nvme,serial=mkfatimg,drive=disk,logical_block_size=4096,physical_block_size=4096"]


def virtio_4k(image):
    """`image` as a virtio disk of 4 KiB logical sectors."""
    return ["-drive", f"file={image},format=raw,if=none,id=disk",
            "-device", "virtio-blk-pci,drive=disk,logical_block_size=4096,physical_block_size=4096"]


def as_uboot_names(name):
    """A long name as U-Boot's FAT driver spells it: it keeps only the low
    byte of each UTF-16 unit the long-name records hold, where the standard
    makes every unit a whole Unicode character, so "Grüße" comes out as the
    Latin-1 bytes of its units and a Japanese name as bytes of no meaning.
    The names in the script and on the console are those bytes, here each
    byte as the character of that value."""
    assert all(ord(c) < 0x10000 for c in name), "a unit per character"
    return "".join(chr(ord(c) & 0xFF) for c in name)


def console(image, bios=UBOOT, drive=None):
    """Boots `image` (a virtio disk, or on the QEMU options
    `drive(image)`) under U-Boot (`bios`): what it printed, whether it
    reached its prompt, and QEMU's exit status. The serial port is read
    as it comes: at the prompt, U-Boot's boot is over without a power
    off, and the machine is stopped there."""
    disk = drive(image) if drive else ["-drive", f"file={image},format=raw,if=virtio"]
    proc = subprocess.Popen(
        ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-accel", "tcg", "-m", "512",
         "-display", "none", "-no-reboot", "-net", "none", "-monitor", "none", "-serial", "stdio",
         "-bios", bios, *disk],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    hang = threading.Timer(BOUND, proc.kill)  # a bound for a hang only
    hang.start()
    out, prompt = bytearray(), False
    try:
        while chunk := proc.stdout.read1(65536):
            out += chunk
            if not prompt and b"\n=> " in out[-len(chunk) - 4:]:
                prompt = True
                proc.kill()
    finally:
        hang.cancel()
        ended(proc)
    text = out.decode("latin-1").replace("\r", "")
    print(text)  # kept in the test log
    return text, prompt, proc.returncode


class UBootReads(ToolTest):
    def script(self, dirs, files, disk=DISK):
        """The boot script: `dirs` listed, `files` loaded and summed from
        U-Boot's `disk`, each after a marker line naming it, then the power
        off."""
        lines = []
        for d in dirs:
            lines += [f'echo "== dir /{d}"', f'fatls {disk} "/{d}"']
        for f in files:
            lines += [f'echo "== file /{f}"', f'fatload {disk} ${{kernel_addr_r}} "/{f}"',
                      "crc32 ${kernel_addr_r} ${filesize}"]
        self.script_of(lines)

    def script_of(self, lines, encoding="latin-1"):
        """boot.scr from the commands of `lines`, between the markers of
        its beginning and its end, then the power off."""
        lines = ['echo "== begin"'] + lines + ['echo "== end"', "poweroff"]
        self.write("boot.txt", ("\n".join(lines) + "\n").encode(encoding))
        subprocess.run(["mkimage", "-A", "arm64", "-T", "script", "-C", "none", "-n", "reader check",
                        "-d", self.path("boot.txt"), self.path("boot.scr")], check=True, stdout=subprocess.DEVNULL,
                        timeout=BOUND)

    def read_with_uboot(self, definition, expected, dirs=(), script="boot.scr", disk=DISK, drive=None):
        """Builds the image of `definition` with the boot script added to
        its root; `expected` maps image paths ('/'-separated, as the reader
        should name them, the script's as `script`) to host files, `dirs`
        adds directories without files. U-Boot must list each directory
        with exactly its entries and sizes and give each file's length and
        CRC-32. The disk is U-Boot's `disk`, on the QEMU options
        `drive(image)` (a virtio disk without). Returns what U-Boot printed."""
        self.assertIn(script, expected)
        expected = {as_uboot_names(name): host for name, host in expected.items()}
        dirs = [as_uboot_names(d) for d in dirs]
        folders = {""} | set(dirs)
        for name in list(expected) + list(dirs):
            parts = name.split("/")
            folders.update("/".join(parts[:i]) for i in range(1, len(parts)))
        self.script(sorted(folders), sorted(expected), disk)
        tree = {d: {} for d in folders}
        for name in list(expected) + list(dirs):
            parent, _, last = name.rpartition("/")
            tree[parent][last if name in expected else last + "/"] = (
                os.path.getsize(expected[name]) if name in expected else None)
        for d in folders - {""}:
            parent, _, last = d.rpartition("/")
            tree[parent][last + "/"] = None
        run = self.run_tool("d", definition=definition + 'f "boot.scr" ""\n', defname="d")
        self.assertEqual(run.rc, 0, run.out)

        log = self.boot(self.path("disk.img"), drive=drive)
        seen_dirs, seen_files = self.sections(log)
        self.assertEqual(sorted(seen_dirs), sorted(tree))
        self.assertEqual(sorted(seen_files), sorted(expected))
        for d, entries in tree.items():
            with self.subTest(directory=d):
                self.assertEqual(self.fatls(seen_dirs[d], root=d == ""), entries, seen_dirs[d])
        for name, host in expected.items():
            with self.subTest(file=name):
                with open(host, "rb") as f:
                    data = f.read()
                text = seen_files[name]
                self.assert_crc32(text, data)
        return log

    def sections(self, log):
        """What the script printed after each of its marker lines: the
        directories' listings and the files' reads, each by its path."""
        self.assertIn("== end\n", log)
        sections = re.split(r"^== (dir|file) /(.*)\n", log.split("== begin\n", 1)[1].split("== end\n")[0],
                            flags=re.M)[1:]
        seen_dirs, seen_files = {}, {}
        for kind, name, text in zip(sections[0::3], sections[1::3], sections[2::3]):
            (seen_dirs if kind == "dir" else seen_files)[name] = text
        return seen_dirs, seen_files

    def assert_crc32(self, text, data):
        """A load's report and crc32's: the host file's length and CRC-32."""
        self.assertRegex(text, rf"^{len(data)} bytes read in \d+ ms", text)
        m = re.search(r"^crc32 for [0-9a-f]+ \.\.\. [0-9a-f]+ ==> ([0-9a-f]{8})$", text, re.M)
        self.assertIsNotNone(m, text)
        self.assertEqual(int(m.group(1), 16), zlib.crc32(data), text)

    def fatls(self, text, root):
        """fatls' listing as {name: size}, a directory as "name/": None."""
        entries = {}
        lines = text.rstrip("\n").split("\n")
        m = re.fullmatch(r"(\d+) file\(s\), (\d+) dir\(s\)", lines[-1])
        self.assertIsNotNone(m, text)
        for line in lines[:-1]:
            if not line.strip():
                continue
            d = re.fullmatch(r" {12}(.+/)", line)
            f = re.fullmatch(r" +(\d+)   (.+)", line)
            self.assertTrue(d or f, line)
            if d:
                entries[d.group(1)] = None
            else:
                entries[f.group(2)] = int(f.group(1))
        self.assertEqual(int(m.group(1)) + int(m.group(2)), len(entries), text)
        if not root:
            # a subdirectory's own "." and ".." entries
            self.assertEqual((entries.pop("./"), entries.pop("../")), (None, None), text)
        return entries

    def boot(self, image, bios=UBOOT, script=True, drive=None):
        """Boots `image` under U-Boot (`bios`) and returns what it printed,
        once the machine is off, which a script on the image (or the
        system U-Boot boots) does."""
        text, prompt, status = console(image, bios, drive)
        self.assertFalse(prompt, "U-Boot stopped at its prompt:\n" + text[-3000:])
        # the power off ends QEMU
        self.assertEqual(status, 0, text[-3000:])
        if script:
            self.assertIn("## Executing script at", text)
        return text

    def test_a_long_named_tree(self):
        """Long and mixed-case names, names with spaces and many dots, a
        directory of 300 long-named entries over many clusters, an empty
        directory and a 0-byte file, listed by their long names."""
        self.write("mbr.bin", test_longnames.mbr_bytes(100))
        self.write("boot.bin", test_longnames.bootsector_bytes(512))
        files = test_longnames.LongNames.make_tree(self)
        self.write("kernel.elf", pattern(3000, 7))
        definition = test_longnames.HEADER + ('longnames\ntree "src" ""\n'
                                              'put "kernel.elf" "boot/x86_64/vmlinuz-6.1.0-amd64"\n')
        files["boot/x86_64/vmlinuz-6.1.0-amd64"] = self.path("kernel.elf")
        files["boot.scr"] = self.path("boot.scr")
        self.read_with_uboot(definition, files, dirs=["empty dir"])
        self.assertGreater(len(self.clusters(test_longnames.BIG_DIR)), 1)

    def test_files_past_cluster_65536(self):
        """The readers' payload (a boot manager, nested directories, a
        directory of 40 entries over two clusters, files from 0 bytes to
        9 MB) on a 1 GB volume of 1 KB clusters, after a 65 MB file that
        takes clusters 2 to 66,561: every chain after it, the two-cluster
        directory's too, starts past cluster 65,536 and needs
        DIR_FstClusHI."""
        payload, expected = test_readers.Readers.make_payload(self)
        expected = {name: host for name, host in expected.items()}
        self.write("filler.bin", pattern(65 * 1024 * 1024, 5))
        self.standard_inputs()
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 1024\nf "filler.bin" ""\n' + payload
        expected["FILLER.BIN"] = self.path("filler.bin")
        expected["BOOT.SCR"] = self.path("boot.scr")
        self.read_with_uboot(definition, expected, script="BOOT.SCR")
        for name in expected:
            if name not in ("LOADER.SYS", "FILLER.BIN") and os.path.getsize(expected[name]) > 0:
                self.assertGreater(self.clusters(name)[0], 65536, name)
        many = self.clusters("MANY")
        self.assertEqual(len(many), 2)
        self.assertGreater(many[0], 65536)

    def test_a_disk_of_4k_sectors(self):
        """The readers' payload on FAT32 in a GPT of 4 KiB sectors. U-Boot's
        NVMe driver takes the namespace's 4 KiB blocks, finds the GPT in
        block 1, and its FAT driver lists and reads everything. Its virtio
        block driver (U-Boot 2023.01) counts in 512-byte blocks whatever
        block size the device gives, so on a virtio disk it finds no
        partition table, as its own lines say."""
        payload, expected = test_readers.Readers.make_payload(self)
        self.standard_inputs()
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ngpt\nsector 4096\n' + payload
        expected["BOOT.SCR"] = self.path("boot.scr")
        log = self.read_with_uboot(definition, expected, script="BOOT.SCR", disk="nvme 0:1", drive=nvme_4k)
        size = os.path.getsize(self.path("disk.img"))
        self.assertRegex(log, rf"\n +Capacity: [0-9.]+ MB = [0-9.]+ GB \({size // 4096} x 4096\)\n")

        text, prompt, _ = console(self.path("disk.img"), drive=virtio_4k)
        self.assertTrue(prompt, text[-3000:])
        self.assertRegex(text, rf"\n +Capacity: [0-9.]+ MB = [0-9.]+ GB \({size // 512} x 512\)\n")
        self.assertIn("** No partition table - virtio 0 **\n", text)
        self.assertNotIn("## Executing script at", text)

    def test_an_ext4_partition_beside_the_volume(self):
        """U-Boot's ext4 driver lists every directory of partition 2, an
        ext4 image made by mke2fs -d beside the volume at 1 MiB, with each
        entry's kind and size, and gives every file's length and CRC-32, one
        of them read through a symbolic link; the 0-byte file by its size
        alone, as U-Boot's ext4load loads no file that holds nothing. The
        script and a file beside it come from the FAT volume."""
        self.standard_inputs()
        files, links, dirs = self.ext4_tree()
        self.make_ext4("ext4")
        self.write("kernel.bin", pattern(5000, 9))
        reads = dict(files, **{"link to big": files["data/big.bin"]})
        lines = []
        for d in sorted({""} | dirs):
            lines += [f'echo "== dir /{d}"', f'ext4ls virtio 0:2 "/{d}"']
        for name, host in sorted(reads.items()):
            lines.append(f'echo "== file /{name}"')
            if os.path.getsize(host):
                lines += [f'ext4load virtio 0:2 ${{kernel_addr_r}} "/{name}"', "crc32 ${kernel_addr_r} ${filesize}"]
            else:
                lines += [f'size virtio 0:2 "/{name}"', 'echo "size ${filesize}"']
        lines += ['echo "== file /fat/KERNEL.BIN"', f'fatload {DISK} ${{kernel_addr_r}} /KERNEL.BIN',
                  "crc32 ${kernel_addr_r} ${filesize}"]
        self.script_of(lines, encoding="utf-8")
        run = self.run_tool("d", defname="d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\npartstart 2048\n'
                            'f "boot.scr" ""\nf "kernel.bin" ""\npartition "root.ext4" 0x83\n')
        self.assertEqual(run.rc, 0, run.out)
        self.assert_ext4_clean(self.path("disk.img"), 2)

        log = self.boot(self.path("disk.img")).encode("latin-1").decode("utf-8")
        seen_dirs, seen_files = self.sections(log)
        expected = {d: {("<DIR>", "."), ("<DIR>", "..")} for d in {""} | dirs}
        expected[""].add(("<DIR>", "lost+found"))
        for d in dirs:
            expected[os.path.dirname(d)].add(("<DIR>", os.path.basename(d)))
        for name, host in files.items():
            expected[os.path.dirname(name)].add((os.path.getsize(host), os.path.basename(name)))
        for name, target in links.items():
            expected[os.path.dirname(name)].add(("<SYM>", os.path.basename(name), len(target)))
        self.assertEqual(sorted(seen_dirs), sorted(expected))
        for d, entries in expected.items():
            with self.subTest(directory=d):
                listed = set()
                for line in filter(str.strip, seen_dirs[d].splitlines()):
                    m = re.fullmatch(r"(<DIR>|<SYM>)? +(\d+) (.+)", line)
                    self.assertIsNotNone(m, line)
                    kind, size, name = m.groups()
                    # a directory's size is its blocks'; a link's, its target's length
                    listed.add(("<DIR>", name) if kind == "<DIR>" else ("<SYM>", name, int(size)) if kind
                               else (int(size), name))
                self.assertEqual(listed, entries, seen_dirs[d])
        self.assertEqual(sorted(seen_files), sorted(["fat/KERNEL.BIN"] + list(reads)))
        for name, host in dict(reads, **{"fat/KERNEL.BIN": self.path("kernel.bin")}).items():
            with self.subTest(file=name):
                with open(host, "rb") as f:
                    data = f.read()
                if data:
                    self.assert_crc32(seen_files[name], data)
                else:
                    self.assertEqual(seen_files[name].splitlines()[-1], "size 0", seen_files[name])

    def test_part_list_shows_the_logical_partitions(self):
        """U-Boot's DOS partition code lists every partition of an MBR disk
        with logical ones where sfdisk does: the primary ones, the extended
        one (0x0F) and the logical ones from 5, by the chain of EBRs (one at
        an offset, the last to the disk's end); its FAT driver still reads
        the volume."""
        self.standard_inputs()
        self.write("kernel.bin", pattern(5000, 9))
        self.script_of(['echo "== dir /part"', f"part list {DISK.split()[0]} 0",
                        'echo "== file /fat/KERNEL.BIN"', f"fatload {DISK} ${{kernel_addr_r}} /KERNEL.BIN",
                        "crc32 ${kernel_addr_r} ${filesize}"])
        run = self.run_tool("d", defname="d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\npartstart 2048\n'
                            'f "boot.scr" ""\nf "kernel.bin" ""\npartition - linux 1M\npartition - swap 2M\n'
                            'partition - 0x0c 3M\npartition - linux 1M offset 100M\npartition - linux rest\n'
                            "disksize 256M\n")
        self.assertEqual(run.rc, 0, run.out)
        log = self.boot(self.path("disk.img"))
        seen_dirs, seen_files = self.sections(log)
        listed = re.findall(r"^ +(\d+)\t(\d+) +\t(\d+) +\t\S+\t([0-9a-f]{2})", seen_dirs["part"], re.M)
        expected = [(int(p["node"][len(self.path("disk.img")):]), p["start"], p["size"], int(p["type"], 16))
                    for p in self.sfdisk(self.path("disk.img"))["partitions"]]
        self.assertEqual([(int(n), int(s), int(z), int(t, 16)) for n, s, z, t in listed], expected, seen_dirs["part"])
        self.assertEqual([n for n, *_ in expected], [1, 2, 3, 4, 5, 6, 7])
        with open(self.path("kernel.bin"), "rb") as f:
            self.assert_crc32(seen_files["fat/KERNEL.BIN"], f.read())

    def clusters(self, name):
        """The clusters of `name` on disk.img in chain order, as mtools
        follows the FAT."""
        chain = self.mtools("mshowfat", "::/" + name, image=self.path("disk.img")).decode("latin-1")
        runs = re.fullmatch(r"::/.* <([0-9 -]+)>\n", chain)
        self.assertIsNotNone(runs, chain)
        numbers = []
        for run in runs.group(1).split():
            first, _, last = run.partition("-")
            numbers += range(int(first), int(last or first) + 1)
        return numbers

if __name__ == "__main__":
    unittest.main()
