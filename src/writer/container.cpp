#include "writer/container.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "writer/bootrecords.h"
#include "writer/partitiontable.h"

#include <boost/scoped_array.hpp>

#include <algorithm>
#include <cstdio>

PartitionEntry makepartitionentry(const VolumeLayout& layout, uint8_t type) {
    PartitionEntry entry{};
    entry.bootindicator = 0x80;
    entry.starthead = 0x01;
    entry.startsector = 0x01;
    entry.startcylinder = 0x00;
    entry.type = type;
    entry.endhead = 0xFE;
    entry.endsector = 0xFF;
    entry.endcylinder = 0xFF;
    entry.firstsector = layout.firstsector;
    entry.sectors = layout.sectors;
    return entry;
}

bool imagewrite(HostFile& image, uint64_t pos, const void* data, size_t n) {
    if (image.writeat(pos, data, n))
        return true;
    std::printf("could not write %s\n", image.path().c_str());
    return false;
}

bool checkoutfile(const BuildSettings& settings, const std::string& defpath) {
    if (settings.outfile.empty()) {
        std::printf("error no outfile\n");
        return false;
    }
    const FileId out = getfileid(settings.outfile);
    if (!out.exists)
        return true;
    const bool isinput =
        out == getfileid(defpath) || out == getfileid(settings.mbr) || out == getfileid(settings.bootsector);
    if (isinput) {
        std::printf("outfile is an input %s\n", settings.outfile.c_str());
        return false;
    }
    // the report lines would land in the image: they were held back, and
    // go to standard error with this one
    if (out == getstdoutid()) {
        std::fprintf(stdoutheld() ? stdout : stderr, "outfile is standard output %s\n", settings.outfile.c_str());
        releasestdout(true);
        return false;
    }
    return true;
}

namespace {

// The boot sector file, whole: it may fill the reserved area, no more.
bool readbootsector(const std::string& path, uint64_t maxbytes, boost::scoped_array<char>& bootsectbuf,
                    uint64_t& length) {
    HostFile fbootsect = HostFile::openread(path);
    if (!fbootsect.isopen()) {
        std::printf("could not open %s\n", path.c_str());
        return false;
    }
    if (!fbootsect.length(length)) {
        std::printf("could not read %s\n", path.c_str());
        return false;
    }
    if (length > maxbytes) {
        std::printf("file too large %s\n", path.c_str());
        return false;
    }
    bootsectbuf.reset(new char[length]);
    if (!fbootsect.readat(0, bootsectbuf.get(), length)) {
        std::printf("could not read %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool writesignature(HostFile& image, uint64_t pos) {
    const uint8_t signature[2] = {0x55, 0xAA};
    return imagewrite(image, pos + 510, signature, sizeof signature);
}

bool opencontainer(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                   DiskImage& image) {
    HostFile& output = image.file;
    // Every input is opened and measured before the first byte goes out, so
    // that a bad one leaves the output as it was. With an MBR file the image
    // is built in a new file that replaces the output only once complete.
    HostFile mbr;
    if (!settings.mbr.empty()) {
        mbr = HostFile::openread(settings.mbr);
        // a GPT header follows sector 0: an MBR file reaching into it is
        // refused before the output is touched
        uint64_t mbrlength = 0;
        if (mbr.isopen() && table.mbrbytes() != UINT64_MAX && mbr.length(mbrlength) &&
            mbrlength > table.mbrbytes()) {
            std::printf("mbr too large for gpt %s\n", settings.mbr.c_str());
            return false;
        }
        if (mbr.isopen()) {
            noteinput(settings.inputs, settings.mbr);
            output = HostFile::createreplacement(settings.outfile);
        }
        if (!output.isopen()) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
    } else {
        // written in place: that is how an existing image or a device is updated
        output = HostFile::openupdate(settings.outfile);
        if (!output.isopen()) {
            std::printf("could not open %s\n", settings.outfile.c_str());
            return false;
        }
        if (!output.lockexclusive()) {
            std::printf("outfile in use %s\n", settings.outfile.c_str());
            return false;
        }
    }
    boost::scoped_array<char> bootsectbuf;
    uint64_t length = 0;
    if (!readbootsector(settings.bootsector, layout.reservedbytes(), bootsectbuf, length))
        return false;
    noteinput(settings.inputs, settings.bootsector);
    image.bootsectorbytes = length;

    const uint64_t partitionstart = layout.partitionpos();
    if (mbr.isopen()) {
        uint64_t mbrlength = 0;
        if (!mbr.length(mbrlength)) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
        // the blocks of what goes before the data area's first cluster: the
        // MBR, the boot sector file, FSInfo and the backup boot sectors
        output.reserve(0, std::max<uint64_t>(mbrlength, layout.sectorbytes));
        output.reserve(partitionstart, std::max(length, layout.volumepos(layout.backupbootsector + backupsectors) -
                                                        partitionstart));
        if (copyrange(mbr, output, 0, mbrlength) != CopyStatus::ok) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
        mbr.close();
    }
    const PartitionEntry entry = makepartitionentry(layout, settings.parttype != 0 ? settings.parttype : parttypefat32);
    if (!table.write(output, entry, layout.imagesectors()))
        return false;
    return imagewrite(output, partitionstart, bootsectbuf.get(), length) && writesignature(output, partitionstart);
}

bool closecontainer(HostFile& image, uint64_t imagelength) {
    uint64_t length = 0;
    if (!image.length(length)) {
        std::printf("could not write %s\n", image.path().c_str());
        return false;
    }
    if (length < imagelength) {
        // one byte at the last position; the gap before it stays a hole
        const char dummy = 0;
        image.reserve(imagelength - 1, 1);
        if (!imagewrite(image, imagelength - 1, &dummy, 1))
            return false;
    }
    // a replacement takes the output's place only now that it is complete
    if (!image.commit() || !image.close()) {
        std::printf("could not write %s\n", image.path().c_str());
        return false;
    }
    return true;
}
