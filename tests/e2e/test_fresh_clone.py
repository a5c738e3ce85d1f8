"""The README's set-up and example commands work as the README shows them,
in a fresh clone: no build folder, no cache, nothing built. The work tree
is cloned into a temporary folder with git, its files as they stand now
(what a commit of them would hold) laid over the clone; then every command
of the README's shell blocks runs there in the README's order, each on its
own and bounded in time, the definitions the README says to save saved
under their names. The quick start's image and the demo images boot under
SeaBIOS, OVMF on x86-64 and 32-bit x86, edk2 on AArch64 and U-Boot, and
each boot must end by itself with the output the README shows.

`cmake --install build` installs into a staging folder (DESTDIR), whose
bin folder the later commands find `mkfatimg` in."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ROOT, readme, readme_blocks

# bounds for a command that hangs, far above what each takes: the set-up
# builds the tool and may fetch a package, a boot runs emulated
SETUP_BOUND = 3600
BOOT_BOUND = 600
COMMAND_BOUND = 300

# QEMU's status when the boot manager ends the machine through isa-debug-exit
QEMU_EXIT_OK = 33

# the shell blocks this test does not run, by their first line, and why
NOT_RUN = {
    "lsblk -o NAME,SIZE,TRAN,MODEL": "writes a USB stick or SD card, which the test machine has not",
    "bmaptool copy --bmap examples/demo.bmap examples/demo.img /dev/sdX": "the same, with the block map",
    "apt-get install g++-mingw-w64-x86-64": "the Windows build, which tests/cross/run.sh builds and tests",
}

# what the boot programs print around the listing, as the README names them
README_LINE = "DOCS/README.TXT: Hello from a FAT32 volume built by mkfatimg."
BIOS_OPENING = "mkfatimg demo boot manager\nloaded whole: 5000 bytes\n"
BIOS_CLOSING = README_LINE + "\nboot manager done\n"
UEFI_OPENING = "mkfatimg demo UEFI application\n"
UEFI_CLOSING = README_LINE + "\nUEFI application done\n"
UBOOT_FOUND = "Found EFI removable media binary efi/boot/bootaa64.efi\n"
UBOOT_CLOSING = "poweroff ...\n"


def commands(block):
    """A shell block's commands, one a line, a line ending in a backslash
    joined to the next."""
    return re.sub(r"\\\n\s*", "", block).splitlines()


def listing_pattern(text):
    """A listing as a pattern: the UEFI applications' sizes depend on the
    gnu-efi build, any other line is as shown."""
    lines = []
    for line in text.splitlines(keepends=True):
        m = re.fullmatch(r"(\s+BOOT(?:X64|AA64|IA32)\.EFI )\d+\n", line)
        lines.append(re.escape(m.group(1)) + r"\d+\n" if m else re.escape(line))
    return "".join(lines)


class FreshClone(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="mkfatimg-clone-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.clone = os.path.join(self.top, "mkfatimg")
        self.staging = os.path.join(self.top, "staging")
        subprocess.run(["git", "clone", "--quiet", ROOT, self.clone], check=True, timeout=COMMAND_BOUND)
        self.lay_over_work_tree()
        self.env = dict(os.environ, DESTDIR=self.staging,
                        PATH=os.path.join(self.staging, "usr/local/bin") + os.pathsep + os.environ["PATH"])
        for name in ("MKFATIMG", "MKFATIMG_FAULTY", "MKFATIMG_BUILD_DIR"):
            self.env.pop(name, None)

    def lay_over_work_tree(self):
        """The work tree's files as they stand, tracked or new but not
        ignored, over the clone's, and the ones taken out taken out."""
        def listed(*options):
            out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", *options], stdout=subprocess.PIPE,
                                 check=True, timeout=COMMAND_BOUND).stdout.decode()
            return [name for name in out.split("\0") if name]

        gone = set(listed("--deleted"))
        for name in listed("--cached", "--others", "--exclude-standard"):
            target = os.path.join(self.clone, name)
            if name in gone:
                if os.path.lexists(target):
                    os.remove(target)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.lexists(target):
                os.remove(target)
            shutil.copy2(os.path.join(ROOT, name), target, follow_symlinks=False)

    def run_command(self, command, bound):
        """One command in the clone's top folder, as a user's shell runs it,
        with nothing on standard input: its status and what it printed on
        either stream, carriage returns taken out."""
        print(f"$ {command}", flush=True)
        proc = subprocess.run(["bash", "-c", command], cwd=self.clone, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=bound)
        out = proc.stdout.decode("latin-1").replace("\r", "")
        print(out[-4000:], flush=True)  # kept in the test log
        return proc.returncode, out

    def test_the_readme_commands_in_a_fresh_clone(self):
        text = readme()
        self.assertIn("(QEMU's exit status is then 33)", text)
        for line in (BIOS_OPENING + BIOS_CLOSING + UEFI_OPENING + UEFI_CLOSING).splitlines():
            self.assertIn(f"`{line}`", text.replace("\n", " "))
        self.assertIn(f"`{UBOOT_FOUND.strip()}`", text.replace("\n", " "))
        self.assertIn(f"`{UBOOT_CLOSING.strip()}`", text)

        # the demo's two listings, as the README shows them side by side
        side_by_side = next(block for tag, block in readme_blocks() if block.startswith("BIOS boot manager "))
        column = side_by_side.index("UEFI application")
        rows = side_by_side.splitlines()[1:]
        bios = "".join(row[:column].rstrip() + "\n" for row in rows)
        uefi = "".join(row[column:].rstrip() + "\n" for row in rows)
        expected_end = {
            "bios": listing_pattern(BIOS_OPENING + bios + BIOS_CLOSING),
            "uefi": listing_pattern(UEFI_OPENING + uefi + UEFI_CLOSING),
            "uboot": listing_pattern(UEFI_OPENING + uefi + UEFI_CLOSING + UBOOT_CLOSING),
        }

        # the README in order: each block, with the prose before it
        pieces = re.split(r"^```(\w*)\n(.*?)^```$\n", text, flags=re.M | re.S)
        prose, blocks = pieces[0::3], list(zip(pieces[1::3], pieces[2::3]))
        ran, boots = [], set()
        for n, (tag, block) in enumerate(blocks):
            saved = re.search(r"Save these lines as `([^`]+)`[^`]*(?:`[^`]*`[^`]*)*:\s*$", prose[n])
            if tag == "" and saved:
                with open(os.path.join(self.clone, saved.group(1)), "w", encoding="utf-8") as f:
                    f.write(block)
                continue
            if tag != "sh":
                continue
            lines = commands(block)
            if lines[0] in NOT_RUN:
                continue
            # the text blocks that follow with only prose between: what it prints
            shown = []
            for later_tag, later in blocks[n + 1:]:
                if later_tag != "text":
                    break
                shown.append(later)
            # each command needs what the ones before it made: the first
            # that fails ends the test
            for command in lines:
                try:
                    self.check(command, shown, expected_end, boots)
                except AssertionError as failure:
                    raise AssertionError(f"{command}\n{failure}") from None
                ran.append(command)
        self.assertIn("./dev.sh example", ran)
        self.assertEqual(boots, {"quick start", "bios", "uefi", "uboot", "board"})
        listed = {commands(block)[0] for tag, block in blocks if tag == "sh"}
        self.assertLessEqual(set(NOT_RUN), listed, "a block left out that the README no longer shows")

    def check(self, command, shown, expected_end, boots):
        """Runs one command of the README and judges what it did."""
        qemu = command.startswith("qemu-system-")
        bound = SETUP_BOUND if command.startswith("./dev.sh") else BOOT_BOUND if qemu else COMMAND_BOUND
        if "examples/demo.fatdef" in command or "mkfatimg demo.fatdef" in command:
            demo = os.path.join(self.clone, "examples/demo.img")
            with open(demo, "rb") as f:
                before = f.read()
        status, out = self.run_command(command, bound)
        if not qemu:
            self.assertEqual(status, 0, out[-4000:])
        if command == "./dev.sh example":
            for name in ("build/mkfatimg", "examples/demo.img", "examples/demo-gpt.img", "examples/floppy.img",
                         "examples/demo-board.img", "examples/bootx64.efi", "examples/bootia32.efi",
                         "examples/bootaa64.efi", "examples/boot/mbr.bin", "examples/boot/vbr12.bin"):
                self.assertTrue(os.path.isfile(os.path.join(self.clone, name)), name)
            self.assertNotIn("left out", out)
        elif command == "cmake --install build":
            self.assertTrue(os.access(os.path.join(self.staging, "usr/local/bin/mkfatimg"), os.X_OK))
        elif command == "mkfatimg disk.fatdef":
            # the quick start's report, as shown
            self.assertEqual(out, shown[0])
        elif command == "cd examples && mkfatimg demo.fatdef":
            # the same inputs give the same image as the set-up's
            with open(demo, "rb") as f:
                self.assertTrue(f.read() == before, "the demo image came out different")
        elif qemu:
            if "file=disk.img," in command:
                # the quick start's own image: the boot manager's output as shown
                self.assertEqual(status, QEMU_EXIT_OK, out[-4000:])
                self.assertTrue(out.endswith(shown[-1]), out[-4000:])
                boots.add("quick start")
                return
            if "file=examples/demo-board.img," in command:
                # the board's card: U-Boot boots the kernel, whose root
                # partition's script prints what the README shows and
                # powers the machine off
                self.assertEqual(status, 0, out[-4000:])
                self.assertIn(shown[0], out)
                boots.add("board")
                return
            if "isa-debug-exit" in command:
                kind, want = "bios", QEMU_EXIT_OK
            elif "u-boot.bin" in command:
                kind, want = "uboot", 0
                self.assertIn(UBOOT_FOUND, out)
            else:
                kind, want = "uefi", 0
            self.assertEqual(status, want, out[-4000:])
            self.assertRegex(out, expected_end[kind] + r"\Z")
            boots.add(kind)


if __name__ == "__main__":
    unittest.main()
