"""Linux reads the volume: a Debian kernel under QEMU mounts the partition
read-only with its vfat driver and reports every file's checksum and the
whole tree on the serial port."""

import glob
import hashlib
import os
import subprocess
import unittest

from harness import ToolTest, pattern

MODULES = ["virtio_pci", "virtio_blk", "vfat", "nls_cp437", "nls_ascii"]

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do insmod /modules/$m; done
for i in $(seq 100); do [ -b /dev/vda1 ] && break; sleep 0.1; done
mkdir -p /mnt
if mount -t vfat -o ro /dev/vda1 /mnt; then echo "@@MOUNTED"; fi
cd /mnt
echo "@@TREE"
find . | sort
echo "@@SUMS"
find . -type f | sort | while read f; do sha256sum "$f"; done
echo "@@KERNEL"
dmesg | grep -i "FAT-fs"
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


class LinuxReads(ToolTest):
    def initramfs(self, moddir):
        root = self.path("initramfs")
        for sub in ("bin", "proc", "sys", "dev", "modules"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        subprocess.run(["cp", "/bin/busybox", os.path.join(root, "bin/busybox")], check=True)
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT)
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
            subprocess.run(["cp", os.path.join(moddir, path), os.path.join(root, "modules")], check=True)
        with open(os.path.join(root, "modules.order"), "w") as f:
            f.write("\n".join(os.path.basename(p) for p in order) + "\n")
        archive = self.path("initramfs.cpio")
        files = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files, stdout=out, check=True)
        return archive

    def test_the_vfat_driver_reads_every_file(self):
        vmlinuz, moddir = kernel()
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
        self.standard_inputs()
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\n' + "".join(lines),
                            defname="d")
        self.assertEqual(run.rc, 0, run.out)

        log = self.path("serial.log")
        subprocess.run(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
             "-monitor", "none", "-net", "none", "-serial", f"file:{log}",
             "-kernel", vmlinuz, "-initrd", self.initramfs(moddir),
             "-append", "console=ttyS0 quiet loglevel=3 panic=-1",
             "-drive", f"file={self.path('disk.img')},format=raw,if=virtio,readonly=on"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, check=True)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        print(text)
        self.assertIn("@@MOUNTED\n", text)
        self.assertIn("@@END\n", text)
        tree = text.split("@@TREE\n")[1].split("@@SUMS\n")[0].split()
        sums = text.split("@@SUMS\n")[1].split("@@KERNEL\n")[0].splitlines()
        kernel_lines = text.split("@@KERNEL\n")[1].split("@@END\n")[0].strip()
        self.assertEqual(kernel_lines, "", "the kernel complained about the volume")

        dirs = {"./SYS", "./SYS/DRIVERS", "./SYS/DRIVERS/NET", "./DATA", "./MANY"}
        self.assertEqual(sorted(tree), sorted({"."} | dirs | set(expected)))
        got = {}
        for line in sums:
            digest, path = line.split(None, 1)
            got[path] = digest
        for path, host in expected.items():
            with open(host, "rb") as f:
                self.assertEqual(got.get(path), hashlib.sha256(f.read()).hexdigest(), path)


if __name__ == "__main__":
    unittest.main()
