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
#include "writer/progress.h"

#include <cstdio>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char usage[] =
    "usage: mkfatimg [--depfile PATH] [DEFINITION-FILE]\n"
    "       mkfatimg --help | --version\n"
    "Builds a bootable, partitioned FAT32 disk image from a definition file\n"
    "(fat.fatdef in the current directory when none is named).\n"
    "  --depfile PATH       once the image is built, a make rule in PATH naming every\n"
    "                       file and directory the run read, for make and ninja\n"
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
    "  attrib IMAGEPATH FLAGS  exactly the attributes FLAGS (R, H, S, A, or -) for an entry\n"
    "Quote paths that hold anything but letters and digits.\n"
    "\n"
    "Manual: man mkfatimg\n";

}  // namespace

int main(int argc, char** argv) {
    std::string defpath = "fat.fatdef";
    std::string depfilepath;
    int arg = 1;
    // --depfile PATH comes before the definition file
    if (argc > 1 && std::string(argv[1]) == "--depfile") {
        if (argc < 3) {
            std::printf("error --depfile without a path\n");
            return -1;
        }
        depfilepath = argv[2];
        arg = 3;
    }
    if (argc > arg) {
        const std::string first = argv[arg];
        if (first == "--help" || first == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (first == "--version") {
            std::printf("mkfatimg %s\n", MKFATIMG_VERSION);
            return 0;
        }
        defpath = first;
        // after it the option would go unread, and a build would miss its rule
        for (int later = arg + 1; later < argc; ++later) {
            if (std::string(argv[later]) == "--depfile") {
                std::printf("error --depfile after the definition file\n");
                return -1;
            }
        }
    } else {
        std::printf("use default file : %s\n", defpath.c_str());
    }

    // The tree and its indexes grow node by node and all go at the end of
    // the run: one arena serves them, in place of a heap call for each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::set_default_resource(&arena);

    BuildSettings settings;
    DirList dirent;
    std::vector<DirList*> dirent_list{&dirent};
    InputRecord inputs;
    if (!depfilepath.empty())
        settings.inputs = &inputs;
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
    Progress progress(dirent_list);
    try {
        if (!writedir(fat, entptr, dirent, bootsect, FirstDataSector, of, &progress))
            return -1;
    } catch (const std::runtime_error&) {
        return -1;  // a source vanished; its line is printed, the image stays unfinished
    }
    progress.finish();
    if (!writefats(fat, entptr, bootsect, of))
        return -1;

    // the rule is written before the image is complete, and takes its place after it
    HostFile depfile;
    if (!depfilepath.empty() && !preparedepfile(depfilepath, settings.outfile, inputs, depfile))
        return -1;
    if (!closecontainer(of, imagebytes(settings.dataclus)))
        return -1;
    if (!commitdepfile(depfile))
        return -1;
    return 0;
}
