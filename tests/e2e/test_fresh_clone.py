"""The README as a new user meets it, in a fresh clone: no build folder, no
cache, nothing built. The work tree is cloned into a temporary folder with
git, its files as they stand now (what a commit of them would hold) laid
over the clone. Then the README's set-up runs there, and after it the quick
start and every recipe, each on its own: whatever an earlier one made is
taken away first, so that each runs from what the set-up left, with the
quick start's install in place. Every command of a section's shell blocks
runs as written, in the README's order, on its own and bounded in time, the
files the README says to save saved under their names.

Each section is judged on what it claims: its commands succeed; what it
shows a command printing is what that command prints; each boot it shows
ends by itself with the output shown; the image of every definition it
saves is built and fsck.fat finds its volume clean; and what a recipe says
of its images holds: the board's card has its partitions, blob and ext4
file systems, a card written with the block map over random bytes passes
fsck.fat and e2fsck and boots, make, ninja and CMake build once for each
change and not otherwise, and an image rebuilt in place keeps its file.

The quick start's `cmake --install build --prefix ~/.local` installs into
a home folder of the test's own, whose `.local/bin` is on PATH, as Debian's
~/.profile puts it there."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import test_board
import test_boot
import test_uboot
from harness import ROOT, ToolTest, pattern, readme, volume_offset

# bounds for a command that hangs, far above what each takes: the set-up
# builds the tool and may fetch a package, a boot runs emulated
SETUP_BOUND = 3600
BOOT_BOUND = 600
COMMAND_BOUND = 300

# QEMU's status when the boot manager ends the machine through isa-debug-exit
QEMU_EXIT_OK = 33

# the commands this test does not run, and why
NOT_RUN = {
    "./dev.sh test": "runs every test, this one among them",
    "lsblk -o NAME,SIZE,TRAN,MODEL": "lists the machine's own disks",
}
# what stands for the card or stick a recipe writes: a loop device over a
# file of random bytes as long as the image, made anew for each command that
# names it
CARD = "/dev/sdX"

# The sections that run, in the README's order, each with the boots it must
# show (by the firmware's kind): the set-up, the quick start and one recipe
# for each common task.
SECTIONS = {
    "Set-up": set(),
    "Quick start": {"bios"},
    "A tree with long names": set(),
    "A BIOS boot": {"bios"},
    "A UEFI boot": {"ovmf", "aavmf", "uboot"},
    "An 8 MB FAT16 ESP": {"ovmf"},
    "A floppy of your own that boots": {"floppy"},
    "A board's SD card: a blob, the boot volume and an ext4 root": {"board"},
    "make, ninja and CMake": set(),
    "Writing a card with the block map": set(),
    "Rebuilding in place": set(),
}
# the prose before a file to save, and the file's name
SAVE = re.compile(r"Save\s+these\s+lines\s+as\s+`([^`]+)`[^`]*(?:`[^`]*`[^`]*)*:\s*$")
# what the example UEFI application prints last
UEFI_CLOSING = "UEFI application done\n"


def commands(block):
    """A shell block's commands, one a line, a line ending in a backslash
    joined to the next."""
    return re.sub(r"\\\n\s*", "", block).splitlines()


def shown_pattern(text):
    """What a block shows a command printing, as a pattern: the UEFI
    applications' sizes depend on the gnu-efi build, any other line is as
    shown."""
    lines = []
    for line in text.splitlines(keepends=True):
        m = re.fullmatch(r"(\s+BOOT(?:X64|AA64|IA32)\.EFI )\d+\n", line)
        lines.append(re.escape(m.group(1)) + r"\d+\n" if m else re.escape(line))
    return "".join(lines)


def sections(text):
    """The README's sections (## and ### headings) in order: each heading
    with the blocks below it, each block as (the prose before it, its tag,
    its text)."""
    found = []
    for part in re.split(r"^#{2,3} ", text, flags=re.M)[1:]:
        heading, _, body = part.partition("\n")
        pieces = re.split(r"^```(\w*)\n(.*?)^```$\n?", body, flags=re.M | re.S)
        found.append((heading, list(zip(pieces[0::3], pieces[1::3], pieces[2::3]))))
    return found


def boot_kind(command):
    """The firmware a QEMU command boots with."""
    if "isa-debug-exit" in command:
        return "floppy" if "if=floppy" in command else "bios"
    if "OVMF_CODE" in command:
        return "ovmf"
    if "AAVMF_CODE" in command:
        return "aavmf"
    if "-bios /usr/lib/u-boot/qemu_arm64/u-boot.bin" in command:
        return "uboot"
    if "-bios examples/board/u-boot.bin" in command:
        return "board"
    raise AssertionError(f"a boot of no known kind: {command}")


class FreshClone(ToolTest):
    def setUp(self):
        super().setUp()
        self.top = tempfile.mkdtemp(prefix="mkfatimg-clone-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.clone = os.path.join(self.top, "mkfatimg")
        self.home = os.path.join(self.top, "home")
        os.mkdir(self.home)
        subprocess.run(["git", "clone", "--quiet", ROOT, self.clone], check=True, timeout=COMMAND_BOUND)
        self.lay_over_work_tree()
        self.env = dict(os.environ, HOME=self.home, LC_ALL="C.UTF-8",
                        PATH=os.path.join(self.home, ".local/bin") + os.pathsep + os.environ["PATH"])
        for name in ("MKFATIMG", "MKFATIMG_FAULTY", "MKFATIMG_BUILD_DIR", "MANPATH"):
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

    def in_clone(self, name):
        return os.path.join(self.clone, name)

    def paths(self):
        """Every path in the clone."""
        found = set()
        for top, dirs, names in os.walk(self.clone):
            found.update(os.path.relpath(os.path.join(top, n), self.clone) for n in dirs + names)
        return found

    def reset(self):
        """Takes away whatever was made after the set-up."""
        for name in sorted(self.paths() - self.after_setup):
            full = self.in_clone(name)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            elif os.path.lexists(full):
                os.remove(full)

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

    def test_the_readme_in_a_fresh_clone(self):
        found = sections(readme())
        runnable = [(heading, items) for heading, items in found if heading in SECTIONS]
        self.assertEqual([heading for heading, _ in runnable], list(SECTIONS), "the README's sections")
        headings = [heading for heading, _ in found]
        recipes = headings[headings.index("Recipes") + 1:]
        self.assertEqual(recipes, list(SECTIONS)[2:], "the recipes, each a section of its own")
        for heading, items in runnable:
            with self.subTest(heading):
                print(f"## {heading}", flush=True)
                if heading != "Set-up":
                    self.reset()
                self.run_section(heading, items)
            if heading == "Set-up":
                self.after_setup = self.paths()

    def run_section(self, heading, items):
        """Runs one section's blocks in order and judges what it claims."""
        self.saved, self.outputs, self.boots = {}, {}, set()
        for n, (prose, tag, block) in enumerate(items):
            saved = SAVE.search(prose)
            if saved and tag not in ("sh", "text"):
                with open(self.in_clone(saved.group(1)), "w", encoding="utf-8") as f:
                    f.write(block)
                self.saved[saved.group(1)] = block
                continue
            if tag != "sh":
                continue
            # the text blocks that follow with only prose between: what it prints
            shown = []
            for _, later_tag, later in items[n + 1:]:
                if later_tag != "text":
                    break
                shown.append(later)
            self.run_block(commands(block), shown)
        self.assertEqual(self.boots, SECTIONS[heading], "the boots the section shows")
        for name, definition in self.saved.items():
            if name.endswith(".fatdef"):
                self.assert_image_of(definition)
        check = getattr(self, "check_" + re.sub(r"\W+", "_", heading.lower()).strip("_"), None)
        if check:
            check()

    def run_block(self, lines, shown):
        """Runs a shell block's commands, each needing what the ones before
        it made, and checks that each text shown is what one of them
        printed: the end of a boot's output, or the whole or a part of
        another's."""
        claimed = set()
        for command in lines:
            if command in NOT_RUN:
                continue
            try:
                out = self.check_command(command, shown)
            except AssertionError as failure:
                raise AssertionError(f"{command}\n{failure}") from None
            self.outputs.setdefault(command, []).append(out)
            for i, text in enumerate(shown):
                if out == text or (not command.startswith("qemu-system-") and text in out):
                    claimed.add(i)
                elif command.startswith("qemu-system-") and i == len(shown) - 1:
                    claimed.add(i)  # judged by check_command
        self.assertEqual(claimed, set(range(len(shown))), f"output shown that no command printed: {shown}")

    def check_command(self, command, shown):
        """Runs one command and judges its status; a boot also by what it
        printed last. Returns what it printed."""
        qemu = command.startswith("qemu-system-")
        bound = SETUP_BOUND if command.startswith("./dev.sh") else BOOT_BOUND if qemu else COMMAND_BOUND
        card = None
        if CARD in command:
            card, device = self.make_card(command)
            command = command.replace(CARD, device)
        inode = self.outfile_inode(command)
        status, out = self.run_command(command, bound)
        if card:
            self.detach_loop(device)  # which writes out what it holds
        if not qemu:
            self.assertEqual(status, 0, out[-4000:])
        if command == "./dev.sh example":
            for name in ("build/mkfatimg", "build/man/mkfatimg.1", "build/man/mkfatimg.fatdef.5",
                         "examples/demo.img", "examples/demo-gpt.img", "examples/floppy.img",
                         "examples/demo-board.img", "examples/bootx64.efi", "examples/bootia32.efi",
                         "examples/bootaa64.efi", "examples/boot/mbr.bin", "examples/boot/vbr12.bin"):
                self.assertTrue(os.path.isfile(self.in_clone(name)), name)
        if inode is not None:
            # written in place: the same file, rewritten
            self.assertEqual(os.stat(self.outfile_of(command)).st_ino, inode, "the image is a new file")
        if card:
            self.check_card(command, card)
        if qemu:
            kind = boot_kind(command)
            self.assertEqual(status, QEMU_EXIT_OK if kind in ("bios", "floppy") else 0, out[-4000:])
            self.assertTrue(shown, "a boot that shows nothing")
            want = shown_pattern(shown[-1])
            if kind == "board":
                # the kernel goes on past what its root's init prints
                self.assertRegex(out, want)
            else:
                self.assertRegex(out, want + re.escape("poweroff ...\n" if kind == "uboot" else "") + r"\Z")
            self.boots.add(kind)
        return out

    # --- the images a section makes ------------------------------------------------------

    def definition_of(self, command):
        """The saved definition a `mkfatimg` command builds, if any."""
        m = re.fullmatch(r"mkfatimg (?:--\w+ \S+ )*(\S+\.fatdef)", command)
        return self.saved.get(m.group(1)) if m else None

    def outfile_of(self, command):
        definition = self.definition_of(command)
        return self.in_clone(re.search(r'^(?:outfile|o) "([^"]*)"', definition, re.M).group(1))

    def outfile_inode(self, command):
        """For a run written in place (its definition has no mbr line and
        a partition table), the identity of its output before it."""
        definition = self.definition_of(command)
        if definition is None or re.search(r"^(?:mbr|r) |^nopartition$", definition, re.M):
            return None
        return os.stat(self.outfile_of(command)).st_ino

    def assert_image_of(self, definition):
        """The image of a saved definition is there, and fsck.fat finds its
        volume clean."""
        image = self.in_clone(re.search(r'^(?:outfile|o) "([^"]*)"', definition, re.M).group(1))
        self.assertTrue(os.path.isfile(image), image)
        offset = 0 if re.search(r"^nopartition$", definition, re.M) else volume_offset(image)
        self.assert_fsck_clean(image, offset=offset)

    def make_card(self, command):
        """In place of the card, a loop device over a file of random bytes as
        long as the image the command writes (a device, as a card is: what
        writes to a regular file may cut it short first): the file and the
        device."""
        image = self.in_clone(re.search(r"(?:^|[\s=])([\w./-]+\.img)\b", command).group(1))
        card = os.path.join(self.top, "card.bin")
        with open(card, "wb") as f:
            f.write(pattern(os.path.getsize(image), 12))
        return card, self.loop_device(card)

    def check_card(self, command, card):
        """A card written from the board's image: its FAT volume, its ext4
        root and its blob are the image's as readers see them. Where a block
        map wrote it, blocks the map left out kept the card's old bytes, and
        the card still boots: U-Boot, read back from its 8 KiB, starts the
        kernel, which mounts the root and runs its script."""
        image = self.in_clone(re.search(r"(?:^|[\s=])([\w./-]+\.img)\b", command).group(1))
        self.assert_fsck_clean(card, offset=volume_offset(card))
        self.assert_ext4_clean(card, 2)
        with open(self.in_clone("examples/board/u-boot.bin"), "rb") as f:
            blob = f.read()
        with open(card, "rb") as f:
            f.seek(8192)
            self.assertTrue(f.read(len(blob)) == blob, "the blob at 8 KiB")
        with open(card, "rb") as a, open(image, "rb") as b:
            same = a.read() == b.read()
        if not command.startswith("bmaptool"):
            self.assertTrue(same, "the card is not the image")
            return
        self.assertFalse(same, "the block map left out no block")
        firmware = os.path.join(self.top, "firmware.bin")
        with open(firmware, "wb") as f:
            f.write(blob)
        log = test_uboot.UBootReads.boot(self, card, bios=firmware, script=False)
        at = 0
        for step in test_board.BOOT_STEPS:
            found = log.find(step, at)
            self.assertGreaterEqual(found, 0, f"{step!r} after offset {at} of:\n{log[-4000:]}")
            at = found + len(step)

    # --- what each section says besides ------------------------------------------------

    def check_quick_start(self):
        """The tool runs from the build folder and once installed, and both
        manual pages are found beside it."""
        self.assertRegex(self.outputs["build/mkfatimg --version"][0], r"^mkfatimg \d+\.\d+\n$")
        self.assertIn("mkfatimg - build a bootable, partitioned FAT disk image", self.outputs["man mkfatimg"][0])
        status, out = self.run_command("man 5 mkfatimg.fatdef", COMMAND_BOUND)
        self.assertEqual(status, 0, out)
        self.assertIn("mkfatimg.fatdef - the definition file of mkfatimg", out)

    def check_a_board_s_sd_card_a_blob_the_boot_volume_and_an_ext4_root(self):
        """A card of 2 GiB, sparse: the volume at 1 MiB, two ext4 partitions
        after it on 1 MiB boundaries, both clean, the root of 1 GiB and the
        data partition to the card's end, and U-Boot's bytes at 8 KiB."""
        image = self.in_clone("sdcard.img")
        card = 2 << 30
        self.assertEqual(os.path.getsize(image), card)
        table = self.sfdisk(image)
        self.assertEqual(table["label"], "dos")
        self.assertEqual([(p["type"], p["start"] % 2048) for p in table["partitions"]], [("b", 0), ("83", 0), ("83", 0)])
        self.assertEqual(table["partitions"][0]["start"], 2048)
        root, data = table["partitions"][1:]
        self.assertEqual(root["size"] * 512, 1 << 30)
        self.assertEqual((data["start"] + data["size"]) * 512, card)
        for number in (2, 3):
            self.assert_ext4_clean(image, number)
        # what the card image's blocks cost: its inputs' and the FAT's, not the card's 2 GiB
        inputs = ("examples/board/root.ext4", "data.ext4", "examples/board/Image", "examples/board/initrd.img",
                  "examples/board/u-boot.bin", "examples/board/extlinux.conf")
        allocated = sum(os.stat(self.in_clone(name)).st_blocks for name in inputs) * 512
        self.assertLess(os.stat(image).st_blocks * 512, allocated + (16 << 20), "the card image is not sparse")
        with open(self.in_clone("examples/board/u-boot.bin"), "rb") as f:
            blob = f.read()
        with open(image, "rb") as f:
            f.seek(8192)
            self.assertTrue(f.read(len(blob)) == blob, "the blob at 8 KiB")

    def check_make_ninja_and_cmake(self):
        """make and ninja run the tool when the image is missing or an input
        changed, and not otherwise; so does CMake, whose image boots with
        the boot code it built."""
        ran = "outfile: disk.img\n"
        self.assertEqual([ran in out for out in self.outputs["make"]], [True, False, True])
        self.assertEqual(self.mtools("mtype", "::/etc/motd", image=self.in_clone("disk.img")), b"second\n")
        self.assertEqual([ran in out for out in self.outputs["ninja"]], [True, False])
        self.assertEqual([ran in out for out in self.outputs["cmake --build build-disk"]], [True, False])
        image = self.in_clone("build-disk/disk.img")
        self.assert_fsck_clean(image)
        with open(self.in_clone("examples/cmake/rootfs/docs/readme.txt")) as f:
            first_line = f.readline()
        log = test_boot.Boot.boot(self, image)
        self.assertTrue(log.endswith(f"DOCS/README.TXT: {first_line}boot manager done\n"), log)

    def check_writing_a_card_with_the_block_map(self):
        """Both ways of writing the card ran, each judged on its card."""
        self.assertTrue(any(command.startswith("dd ") for command in self.outputs))
        self.assertTrue(any(command.startswith("bmaptool copy ") for command in self.outputs))


if __name__ == "__main__":
    unittest.main()
