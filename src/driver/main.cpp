// mkfatimg: builds a bootable, partitioned FAT32 disk image from a
// definition file. Each phase prints its own line when it fails; the run
// then ends with -1 (exit status 255).
#include "deffile/deffile.h"
#include "host/host.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "writer/bootrecords.h"
#include "writer/clusters.h"
#include "writer/container.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char usage[] =
    "usage: mkfatimg [DEFINITION-FILE]\n"
    "       mkfatimg --help | --version\n"
    "Builds a bootable, partitioned FAT32 disk image from a definition file\n"
    "(fat.fatdef in the current directory when none is named).\n"
    "\n"
    "Definition file commands, one a line:\n"
    "  bootsector PATH      (b) boot sector file, at the start of the partition\n"
    "  mbr PATH             (r) MBR file; the image replaces the output once complete\n"
    "  outfile PATH         (o) the image; without mbr it must exist and is updated in place\n"
    "  size MB              (s) smallest volume size in MB, 0 to 4095\n"
    "  bootmgr PATH         (m) boot manager, the root directory's first entry\n"
    "  file PATH DIR        (f) a host file into directory DIR of the image\n"
    "  time \"YYYY-MM-DD HH:MM:SS\"  time stamp of every entry\n"
    "  label NAME           volume label\n"
    "  longnames            long names for the whole volume\n"
    "  put PATH IMAGEPATH   a host file at a full image path\n"
    "  tree HOSTDIR DIR     a host directory's whole contents into DIR\n"
    "Quote paths that hold anything but letters and digits.\n"
    "\n"
    "Manual: man mkfatimg\n";

// --help and --version: a text that cannot be written (>/dev/full) is
// reported as command-line tools do, on standard error, with a failure status.
int printinfo(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "mkfatimg: write error: %s\n", std::strerror(errno));
    return -1;
}

// Lines still held back when the run ends before its output was checked
// against standard output go out now: on standard output when the output
// named so far is another file, else on standard error, so that none of
// them lands in the image (a definition that fails before its outfile line
// may still name the file standard output is).
struct HeldLines {
    const BuildSettings& settings;
    ~HeldLines() { releasestdout(settings.outfile.empty() || getfileid(settings.outfile) == getstdoutid()); }
};

}  // namespace

int main(int argc, char** argv) {
    std::string defpath = "fat.fatdef";
    if (argc > 1) {
        const std::string first = argv[1];
        if (first == "--help" || first == "-h")
            return printinfo(usage);
        if (first == "--version")
            return printinfo(std::string("mkfatimg ") + MKFATIMG_VERSION + "\n");
        defpath = first;
    }
#ifdef SIGPIPE
    // The report is not the product: a reader that goes away (| head -n 1)
    // neither ends the run nor changes its status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output may be the output itself (>> disk.img): until that is
    // ruled out, the lines are held back.
    holdstdout();
    if (argc <= 1)
        std::printf("use default file : %s\n", defpath.c_str());

    // The tree and its indexes grow node by node and all go at the end of
    // the run: one arena serves them, in place of a heap call for each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::set_default_resource(&arena);

    BuildSettings settings;
    const HeldLines heldlines{settings};
    DirList dirent;
    std::vector<DirList*> dirent_list{&dirent};
    if (!readdeffile(defpath, settings))
        return -1;

    placebootmgr(settings);
    if (!buildtree(settings, dirent, dirent_list))
        return -1;

    uint32_t fatsz = 0;
    if (!sizevolume(settings, dirent_list, fatsz))
        return -1;

    if (!checkoutfile(settings, defpath))
        return -1;
    releasestdout(false);
    HostFile of;
    PartitionEntry pat0{};
    uint32_t bootsectlength = 0;
    if (!opencontainer(settings, static_cast<uint32_t>(partitionsectors(settings.dataclus)), of, pat0,
                       bootsectlength))
        return -1;

    Bpb bootsect{};
    FsInfo fsi{};
    uint32_t FirstDataSector = 0;
    if (!writebootrecords(pat0, fatsz, bootsectlength, settings.label, of, bootsect, fsi, FirstDataSector))
        return -1;

    Fat fat;
    uint32_t entptr = 2;
    makefat(fat, bootsect);
    try {
        if (!writedir(fat, entptr, dirent, bootsect, FirstDataSector, of))
            return -1;
    } catch (const std::runtime_error&) {
        return -1;  // a source vanished; its line is printed, the image stays unfinished
    }
    if (!writefats(fat, entptr, bootsect, of))
        return -1;

    if (!closecontainer(of, imagebytes(settings.dataclus)))
        return -1;
    return 0;
}
