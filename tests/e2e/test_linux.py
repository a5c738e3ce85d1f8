"""Linux reads the volume: a Debian kernel under QEMU mounts the partition
read-only with its vfat driver and reports every file's checksum and the
whole tree on the serial port: an image of 8.3 names, one of long names and
one with a GUID partition table, in one boot, two whose volume starts at
sector 2048 with more partitions after it, each of which the kernel's MBR
and GPT parsers find, and one whose second partition holds an ext4 image
beside the volume, which the ext4 driver mounts; the stamps of a time line
and of SOURCE_DATE_EPOCH; and the attribute bits of attrib lines, through
the driver's FAT_IOCTL_GET_ATTRIBUTES."""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from harness import BOUND, ToolTest, pattern

# The utf8 mount option turns long names into UTF-8 with the kernel's own
# code, so no nls_utf8: iocharset=utf8 would need it, and would make the
# driver warn that the volume turns case-sensitive. nls_cp437 is the
# codepage of 8.3 names, nls_ascii the default iocharset. ext4 asks the
# crypto API for crc32c, which only a module gives.
MODULES = ["virtio_pci", "virtio_blk", "vfat", "nls_cp437", "nls_ascii", "crc32c_generic", "ext4"]

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do insmod /modules/$m; done
# report NAME DEVICE OPTIONS: the tree, each file's checksum and each
# entry's last-write and last-access time
report() {
    for i in $(seq 100); do [ -b $2 ] && break; sleep 0.1; done
    mkdir -p /mnt/$1
    if mount -t vfat -o $3 $2 /mnt/$1; then echo "@@MOUNTED $1"; fi
    cd /mnt/$1
    echo "@@TREE $1"
    find . | sort
    echo "@@SUMS $1"
    find . -type f | sort | while IFS= read -r f; do sha256sum "$f"; done
    echo "@@STAMPS $1"
    find . -mindepth 1 | sort | while IFS= read -r f; do stat -c '%y|%x|%n' "$f"; done
    echo "@@ATTRS $1"
    find . -mindepth 1 | sort | while IFS= read -r f; do fatattr "$f"; done
    echo "@@DONE $1"
    cd /
}
# report_ext4 NAME DEVICE: the tree, each file's checksum, each link's
# target and the file read through the link
report_ext4() {
    for i in $(seq 100); do [ -b $2 ] && break; sleep 0.1; done
    mkdir -p /mnt/$1
    if mount -t ext4 -o ro $2 /mnt/$1; then echo "@@MOUNTED $1"; fi
    cd /mnt/$1
    echo "@@TREE $1"
    find . | sort
    echo "@@SUMS $1"
    find . -type f | sort | while IFS= read -r f; do sha256sum "$f"; done
    echo "@@LINKS $1"
    find . -type l | sort | while IFS= read -r f; do echo "$f -> $(readlink "$f")"; done
    echo "@@THROUGH $1"
    sha256sum "./link to big"
    echo "@@DONE $1"
    cd /
}
report short /dev/vda1 ro
report long /dev/vdb1 ro,utf8,tz=UTC
report gpt /dev/vdc1 ro,tz=UTC
report mbrparts /dev/vdd1 ro
report gptparts /dev/vde1 ro
report board /dev/vdf1 ro
report_ext4 root /dev/vdf2
# every partition the kernel's own parsers found: name, first sector, sectors
echo "@@PARTITIONS"
for p in /sys/block/vd*/vd*[0-9]; do echo "$(basename $p) $(cat $p/start) $(cat $p/size)"; done
echo "@@KERNEL"
dmesg | grep -i -E "FAT-fs|EXT4-fs.*(error|warn)"
echo "@@END"
poweroff -f
"""


# Debian's kernel package unpacked by ./dev.sh test, not installed on the host
KERNEL_DIR = os.environ.get("MKFATIMG_KERNEL_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build/cache/kernel"))


def kernel():
    kernels = sorted(glob.glob(os.path.join(KERNEL_DIR, "boot/vmlinuz-*")))
    assert kernels, f"no kernel in {KERNEL_DIR}/boot: ./dev.sh test unpacks one there"
    image = kernels[-1]
    return image, os.path.join(KERNEL_DIR, "lib/modules", os.path.basename(image)[len("vmlinuz-"):])


def section(text, name, drive):
    return text.split(f"@@{name} {drive}\n")[1].split("\n@@")[0].splitlines()


class LinuxReads(ToolTest):
    def initramfs(self, moddir, init=INIT, programs=("fatattr",)):
        """A cpio archive that boots into `init` with the modules loaded and
        the host's `programs` (Debian's fatattr without) on their paths."""
        root = self.path("initramfs")
        for sub in ("bin", "proc", "sys", "dev", "modules"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        subprocess.run(["cp", "/bin/busybox", os.path.join(root, "bin/busybox")], check=True, timeout=BOUND)
        # Debian's fatattr, which asks the driver with FAT_IOCTL_GET_ATTRIBUTES,
        # and the C library it runs on
        for name in programs:
            for program in [shutil.which(name)] + self.libraries(shutil.which(name)):
                os.makedirs(os.path.dirname(root + program), exist_ok=True)
                shutil.copy(program, root + program)
        with open(os.path.join(root, "init"), "w") as f:
            f.write(init)
        os.chmod(os.path.join(root, "init"), 0o755)
        # the modules and what they need, dependencies first
        deps = {}
        with open(os.path.join(moddir, "modules.dep")) as f:
            for line in f:
                path, _, needs = line.partition(":")
                deps[os.path.basename(path)[:-3]] = (path, needs.split())
        order = []

        def add(name):
            path, needs = deps[name]
            for need in reversed(needs):
                add(os.path.basename(need)[:-3])
            if path not in order:
                order.append(path)

        for name in MODULES:
            add(name)
        for path in order:
            subprocess.run(["cp", os.path.join(moddir, path), os.path.join(root, "modules")], check=True, timeout=BOUND)
        with open(os.path.join(root, "modules.order"), "w") as f:
            f.write("\n".join(os.path.basename(p) for p in order) + "\n")
        archive = self.path("initramfs.cpio")
        files = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True, timeout=BOUND).stdout
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files, stdout=out, check=True,
                           timeout=BOUND)
        return archive

    def boot_linux(self, drives, init=INIT, memory="256", programs=("fatattr",)):
        """Boots the kernel under QEMU with the initramfs of `init` and
        `programs` and the QEMU arguments `drives`; the serial log, which
        reaches the init's end."""
        vmlinuz, moddir = kernel()
        log = self.path("serial.log")
        subprocess.run(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", memory, "-display", "none", "-no-reboot",
             "-monitor", "none", "-net", "none", "-serial", f"file:{log}",
             "-kernel", vmlinuz, "-initrd", self.initramfs(moddir, init, programs),
             "-append", "console=ttyS0 quiet loglevel=3 panic=-1", *drives],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND, check=True)
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace").replace("\r", "")
        print(text)
        self.assertIn("@@END\n", text)
        return text

    @staticmethod
    def libraries(program):
        """The shared objects `program` loads, the loader among them."""
        out = subprocess.run(["ldd", program], stdout=subprocess.PIPE, check=True, timeout=BOUND).stdout.decode()
        return [p for p in re.findall(r"(/\S+) \(0x", out)]

    def shortimage(self, image="short.img", extra="", env=None):
        """short.img (or `image`, with `extra` definition lines and `env`
        added to the run's environment), 8.3 names only; the paths Linux
        must show, mapped to their host files."""
        files = {
            "loader.sys": ("", 3000),
            "zero.dat": ("", 0),
            "one.dat": ("sys", 1),
            "k1024.bin": ("sys/drivers", 1024),
            "k1025.bin": ("sys/drivers/net", 1025),
            "big.img": ("data", 5 * 1024 * 1024 + 3),
        }
        lines = []
        expected = {}
        for i, (name, (dest, size)) in enumerate(files.items()):
            host = self.write(name, pattern(size, i + 1))
            if name == "loader.sys":
                lines.append(f'm "{name}"\n')
            else:
                lines.append(f'f "{name}" "{dest}"\n')
            expected[os.path.join(".", dest.upper(), name.upper()).replace("/./", "/")] = host
        for i in range(45):  # more than 32 entries: the directory spans two clusters
            host = self.write(f"m{i}.txt", pattern(i * 50, 60 + i))
            lines.append(f'f "m{i}.txt" "many"\n')
            expected[f"./MANY/M{i}.TXT"] = host
        run = self.run_tool("s", definition=f'r "mbr.bin"\nb "boot.bin"\no "{image}"\ns 64\n{extra}' +
                            "".join(lines), defname="s", env=env)
        self.assertEqual(run.rc, 0, run.out)
        return expected, {"./SYS", "./SYS/DRIVERS", "./SYS/DRIVERS/NET", "./DATA", "./MANY"}

    def longimage(self):
        """long.img, with long names from file, put and tree lines, a boot
        manager and a time line; the paths Linux must show, mapped to their
        host files, and its directories."""
        expected = {}
        seed = iter(range(1000, 10000))

        def host(path, size):
            return self.write(path, pattern(size, next(seed)))

        lines = ['r "mbr.bin"\n', 'b "boot.bin"\n', 'o "long.img"\n', "longnames\n",
                 'time "2026-12-01 12:34:57"\n', 'label "LONG NAMES"\n']
        # the boot manager keeps a plain 8.3 name: its path's last component
        lines.append('m "bm/Loader.Sys"\n')
        # attribute bits, which the driver gives through its ioctl
        lines += ['attrib "loader.sys" RHS\n', 'attrib "Docs/Read Me" H\n',
                  'attrib "Docs/Read Me/Mixed Case File.TXT" RA\n', 'attrib "LOWER.TXT" S\n']
        expected["./LOADER.SYS"] = host("bm/Loader.Sys", 3000)
        # a file line's name is its host path's last component
        lines.append('file "host/Mixed Case File.TXT" "Docs/Read Me"\n')
        expected["./Docs/Read Me/Mixed Case File.TXT"] = host("host/Mixed Case File.TXT", 1025)
        puts = [
            ("lower.txt", 10), ("MixedCase.Txt", 11), ("PLAIN.TXT", 12), ("with space.txt", 13),
            ("two  spaces  inside.txt", 14), ("archive.tar.gz", 1024), ("v1.2.3.release.notes", 15),
            (".hidden", 16), ("a+b,c;d=e[f].txt", 17), ("Grüße.txt", 18), ("日本語.txt", 19),
            ("Ελληνικά.txt", 20), ("smile 🙂.txt", 21), ("x" * 251 + ".txt", 22),
            # a plain name that an earlier alias took: the alias moves on
            ("Read Me.txt", 23), ("README~1.TXT", 24),
            # one directory, whatever the case of the path leading into it
            ("docs/another file.txt", 25),
            ("Deep/Nested Dir/third.level/Fourth Level/deepest file.bin", 3000),
            # into a directory that the tree line below makes
            ("From a Tree/sub dir/added by put.txt", 26),
        ]
        for i, (path, size) in enumerate(puts):
            name = f"put{i}.bin"
            lines.append(f'put "{name}" "{path}"\n')
            expected["./" + path.replace("docs/", "Docs/")] = host(name, size)
        tree = {"Many Entries/entry %03d with a long name.txt" % n: n * 7 for n in range(1, 301)}
        tree.update({"sub dir/ünïcödé.dat": 2049, "Zeta.TXT": 1, "alpha.txt": 0, "Nested/Deeper/leaf.txt": 5})
        for path, size in tree.items():
            expected["./From a Tree/" + path] = host("tree/" + path, size)
        os.makedirs(self.path("tree/empty dir"))
        lines.append('tree "tree" "From a Tree"\n')
        self.write("l.fatdef", "".join(lines).encode("utf-8"))
        run = self.run_tool("l.fatdef")
        self.assertEqual(run.rc, 0, run.out)

        first_data = int(re.search(r"FirstDataSector = 0x([0-9A-F]+)", run.out).group(1), 16)
        first = self.read("long.img", first_data * 512, 32)
        self.assertEqual((first[:11], first[11] & 0x3F != 0x0F), (b"LOADER  SYS", True),
                         "the boot manager is the root's first record, with no long-name record before it")
        dirs = {"./From a Tree/empty dir"}
        for path in expected:
            parts = path.split("/")[1:-1]
            dirs.update("./" + "/".join(parts[:i]) for i in range(1, len(parts) + 1))
        return expected, dirs

    def test_the_vfat_driver_reads_every_file(self):
        """Every name as given, every file's bytes, and the stamp of the
        time line and of SOURCE_DATE_EPOCH (an odd second rounded down) on
        every file and directory."""
        self.standard_inputs()
        # the third through a GUID partition table: the kernel's own GPT parser
        # finds vdc1; its stamps are the build's time from SOURCE_DATE_EPOCH,
        # 2023-11-14 22:13:21 UTC
        images = {"short": self.shortimage(), "long": self.longimage(),
                  "gpt": self.shortimage("gpt.img", "gpt\n", env={"SOURCE_DATE_EPOCH": "1700000001"})}
        self.assert_fsck_clean(self.path("long.img"))
        # further partitions, from a file and of a size alone, and a blob
        self.write("part.img", pattern(3 << 20, 90))
        self.write("blob.bin", pattern(9000, 91))
        parts = 'partstart 2048\nraw "blob.bin" 8K\npartition "part.img" {}\npartition - {} 2M {}\n'
        images["mbrparts"] = self.shortimage("mbrparts.img", parts.format("0x83", "0x82", ""))
        images["gptparts"] = self.shortimage("gptparts.img", "gpt\ngptentries 64\n" +
                                             parts.format('linux "root"', "swap", '"swap"') +
                                             'partition - "E6D6D379-F507-44C2-A23C-238F2A3DF928" 1M\n')
        # the sixth: the volume at 1 MiB and an ext4 image made by mke2fs -d
        # as partition 2
        root_files, root_links, root_dirs = self.ext4_tree()
        self.make_ext4("ext4")
        images["board"] = self.shortimage("board.img", 'partstart 2048\npartition "root.ext4" 0x83\n')
        self.assert_ext4_clean(self.path("board.img"), 2)

        text = self.boot_linux([
            "-drive", f"file={self.path('short.img')},format=raw,if=virtio,readonly=on",
            "-drive", f"file={self.path('long.img')},format=raw,if=virtio,readonly=on",
            "-drive", f"file={self.path('gpt.img')},format=raw,if=virtio,readonly=on",
            "-drive", f"file={self.path('mbrparts.img')},format=raw,if=virtio,readonly=on",
            "-drive", f"file={self.path('gptparts.img')},format=raw,if=virtio,readonly=on",
            "-drive", f"file={self.path('board.img')},format=raw,if=virtio,readonly=on",
        ])
        found = text.split("@@PARTITIONS\n")[1].split("@@KERNEL\n")[0].split()
        expected_parts = []
        for drive, image in zip("abcdef", ("short", "long", "gpt", "mbrparts", "gptparts", "board")):
            for n, entry in enumerate(self.sfdisk(self.path(image + ".img"))["partitions"], 1):
                expected_parts += [f"vd{drive}{n}", str(entry["start"]), str(entry["size"])]
        self.assertEqual(found, expected_parts)
        self.assertEqual(len([name for name in found if name.startswith(("vdd", "vde"))]), 3 + 4)
        kernel_lines = text.split("@@KERNEL\n")[1].split("@@END\n")[0].strip()
        self.assertEqual(kernel_lines, "", "the kernel complained about a volume")

        for drive, (expected, dirs) in images.items():
            with self.subTest(drive):
                self.assertIn(f"@@MOUNTED {drive}\n", text)
                tree = section(text, "TREE", drive)
                self.assertEqual(sorted(tree), sorted({"."} | dirs | set(expected)))
                got = {}
                for line in section(text, "SUMS", drive):
                    digest, path = line.split("  ", 1)
                    got[path] = digest
                self.assertEqual(sorted(got), sorted(expected))
                for path, host in expected.items():
                    with open(host, "rb") as f:
                        self.assertEqual(got[path], hashlib.sha256(f.read()).hexdigest(), path)

        # the ext4 partition: every file by its checksum, every link with its
        # target, and the file behind a link read through it
        with self.subTest("root"):
            self.assertIn("@@MOUNTED root\n", text)
            self.assertEqual(sorted(section(text, "TREE", "root")),
                             sorted({".", "./lost+found"} | {"./" + p for p in
                                                             set(root_files) | set(root_links) | root_dirs}))
            got = dict(reversed(line.split("  ", 1)) for line in section(text, "SUMS", "root"))
            self.assertEqual(sorted(got), sorted("./" + p for p in root_files))
            for path, host in root_files.items():
                with open(host, "rb") as f:
                    self.assertEqual(got["./" + path], hashlib.sha256(f.read()).hexdigest(), path)
            self.assertEqual(sorted(section(text, "LINKS", "root")),
                             sorted(f"./{p} -> {t}" for p, t in root_links.items()))
            with open(root_files["data/big.bin"], "rb") as f:
                self.assertEqual(section(text, "THROUGH", "root"),
                                 [hashlib.sha256(f.read()).hexdigest() + "  ./link to big"])

        # the attrib lines' bits, and the directory bit, as the driver's
        # ioctl gives them; fatattr shows r h s v d a in eight columns
        attributes = {}
        for line in section(text, "ATTRS", "long"):
            attributes[line[8:].lstrip(" ")] = "".join(c for c in line[:8] if c != " ")
        marked = {"./LOADER.SYS": "rhs", "./Docs/Read Me": "hd", "./Docs/Read Me/Mixed Case File.TXT": "ra",
                  "./lower.txt": "s"}
        expected, dirs = images["long"]
        self.assertEqual(attributes, {path: marked.get(path, "d" if path in dirs else "")
                                      for path in dirs | set(expected)})

        # FAT keeps the last-write time in 2-second steps and the last
        # access as a date alone
        for drive, (write, access) in (("long", ("2026-12-01 12:34:56", "2026-12-01 00:00:00")),
                                       ("gpt", ("2023-11-14 22:13:20", "2023-11-14 00:00:00"))):
            with self.subTest(drive):
                expected, dirs = images[drive]
                stamps = section(text, "STAMPS", drive)
                self.assertEqual(sorted(line.split("|", 2)[2] for line in stamps), sorted(dirs | set(expected)))
                for line in stamps:
                    self.assertEqual(line.split("|")[:2], [write + ".000000000 +0000", access + ".000000000 +0000"],
                                     line)


if __name__ == "__main__":
    unittest.main()
