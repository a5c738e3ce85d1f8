#include "writer/container.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"

#include <boost/scoped_array.hpp>

#include <cstdio>

PartitionEntry makepartitionentry(uint32_t totsec32) {
    PartitionEntry pat0{};
    pat0.bootindicator = 0x80;
    pat0.starthead = 0x01;
    pat0.startsector = 0x01;
    pat0.startcylinder = 0x00;
    pat0.type = 0x0B;
    pat0.endhead = 0xFE;
    pat0.endsector = 0xFF;
    pat0.endcylinder = 0xFF;
    pat0.firstsector = BPB_HiddSec;
    pat0.sectors = totsec32;
    return pat0;
}

bool imagewrite(HostFile& of, uint64_t pos, const void* data, size_t n) {
    if (of.writeat(pos, data, n))
        return true;
    std::printf("could not write %s\n", of.path().c_str());
    return false;
}

bool checkoutfile(const BuildSettings& settings, const std::string& defpath) {
    const FileId out = getfileid(settings.outfile);
    if (!out.exists)
        return true;
    const bool isinput =
        out == getfileid(defpath) || out == getfileid(settings.mbr) || out == getfileid(settings.bootsector);
    if (isinput)
        std::printf("outfile is an input %s\n", settings.outfile.c_str());
    return !isinput;
}

bool opencontainer(const BuildSettings& settings, uint32_t totsec32, HostFile& of, PartitionEntry& pat0) {
    if (!settings.mbr.empty() && !copyfile(settings.mbr, settings.outfile)) {
        std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
        return false;
    }
    of = HostFile::openupdate(settings.outfile);
    if (!of.isopen()) {
        std::printf("could not open %s\n", settings.outfile.c_str());
        return false;
    }
    pat0 = makepartitionentry(totsec32);
    if (!imagewrite(of, partitiontableoffset, &pat0, sizeof pat0))
        return false;

    HostFile fbootsect = HostFile::openread(settings.bootsector);
    if (!fbootsect.isopen()) {
        std::printf("could not open %s\n", settings.bootsector.c_str());
        return false;
    }
    uint64_t length = 0;
    if (!fbootsect.length(length)) {
        std::printf("could not read %s\n", settings.bootsector.c_str());
        return false;
    }
    boost::scoped_array<char> bootsectbuf(new char[length]);
    if (!fbootsect.readat(0, bootsectbuf.get(), length)) {
        std::printf("could not read %s\n", settings.bootsector.c_str());
        return false;
    }
    fbootsect.close();
    return imagewrite(of, static_cast<uint64_t>(pat0.firstsector) * BPB_BytsPerSec, bootsectbuf.get(), length);
}

bool closecontainer(HostFile& of, uint64_t imagelength) {
    uint64_t length = 0;
    if (!of.length(length)) {
        std::printf("could not write %s\n", of.path().c_str());
        return false;
    }
    if (length < imagelength) {
        // one byte at the last position; the gap before it stays a hole
        const char dummy = 0;
        if (!imagewrite(of, imagelength - 1, &dummy, 1))
            return false;
    }
    if (!of.close()) {
        std::printf("could not write %s\n", of.path().c_str());
        return false;
    }
    return true;
}
