/*
 * Measures the sources of the partition and raw lines, then copies them into the image, in two
 * passes over the same settings. The first pass records each source's id, size, stamp and data
 * bytes; the sums over these records feed the layout. The second opens each source again, holds it
 * against its record and writes it where the layout has put it. Entry i of a list belongs to line
 * i of the settings, and for partitions to partition i of the layout, so none of them may be
 * reordered between the passes. Either pass stops at its first failure.
 */
#include "writer/diskparts.h"

#include "deffile/deffile.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/container.h"
#include "writer/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The bytes in data ranges of the first `size` bytes of `file`.
uint64_t databytesof(HostFile& file, uint64_t size) {
    uint64_t total = 0, begin = 0, end = 0;
    for (uint64_t at = 0; at < size && file.nextdata(at, begin, end) && begin < size; at = end) {
        // A range may run past the measured size; clipped, a range of 0 to 12288 in a file of
        // 10000 bytes counts 10000.
        end = std::min(end, size);
        total += end - begin;
    }
    return total;
}

// Measures one file; false after its line.
bool measure(const BuildSettings& settings, const std::string& path, DiskSource& source) {
    FileState state;
    HostFile file = HostFile::openread(path, state);
    if (!file.isopen()) {
        reportline("could not open %s\n", path.c_str());
        return false;
    }
    // Compares file ids, not paths, so the output is recognised under another spelling of its name
    // too. The check comes before the file is noted as an input.
    if (state.id == getfileid(settings.outfile)) {
        reportline("outfile is an input %s\n", settings.outfile.c_str());
        return false;
    }
    noteinput(settings.inputs, path);
    // The measure keeps a pointer into the line's own path string, so the settings must outlive
    // the parts and their paths stay unmodified until the copy is done.
    source.measured = SourceMeasure{path.c_str(), state.id, state.size, state.stamp};
    source.bytes = state.size;
    source.databytes = databytesof(file, state.size);
    return true;
}

// Zeros over [from, to) of the image where it holds data: a hole reads
// zero already, and stays a hole.
bool zerodata(HostFile& image, uint64_t from, uint64_t to) {
    static const char zeros[64 * 1024] = {};
    uint64_t begin = 0, end = 0;
    for (uint64_t at = from; at < to && image.nextdata(at, begin, end) && begin < to; at = end) {
        end = std::min(end, to);
        // Starting no earlier than `at` spares the bytes before `from` where a data range begins
        // ahead of it. A range of 150000 bytes is written as 65536, 65536 and 18928.
        for (uint64_t pos = std::max(begin, at); pos < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, end - pos));
            if (!imagewrite(image, pos, zeros, n))
                return false;
            pos += n;
        }
    }
    return true;
}

// The source's bytes at image byte `pos`, `room` bytes with what follows
// them, by its data ranges.
bool copysource(const DiskSource& part, uint64_t pos, uint64_t room, HostFile& image, Progress* progress) {
    const SourceMeasure& measured = part.measured;
    if (measured.path == nullptr)
        return zerodata(image, pos, pos + room);
    std::unique_ptr<HostFile> none;
    HostFile source;
    switch (opensource(measured, none, source)) {
    case SourceStatus::cannotopen:
        reportline("could not open %s\n", measured.path);
        return false;
    case SourceStatus::changed:
        reportline("could not read %s\n", measured.path);
        return false;
    case SourceStatus::ok:
        break;
    }
    std::atomic<uint64_t>* copied = progress ? &progress->bytescopied() : nullptr;
    // `at` is the end of what is settled so far, relative to `pos`. A source of 12388 bytes with
    // data only from 4096 to 8192, in a partition of 12800 bytes, has zeros laid over 0 to 4096,
    // its data copied, and the last call below zero 8192 to 12800.
    uint64_t at = 0, begin = 0, end = 0;
    for (; at < measured.size && source.nextdata(at, begin, end) && begin < measured.size; at = end) {
        end = std::min(end, measured.size);
        if (!zerodata(image, pos + at, pos + begin))
            return false;
        image.reserve(pos + begin, end - begin);
        switch (copyrange(source, image, pos + begin, end - begin, copied, begin)) {
        case CopyStatus::readfailed:
            reportline("could not read %s\n", measured.path);
            return false;
        case CopyStatus::writefailed:
            reportline("could not write %s\n", image.path().c_str());
            return false;
        case CopyStatus::ok:
            break;
        }
    }
    // bytes of two versions of the file would be in the image
    if (!readunchanged(measured, source)) {
        reportline("could not read %s\n", measured.path);
        return false;
    }
    if (progress)
        progress->filedone(0);
    // Covers the source's trailing hole and the room beyond its end in one go; for a source that
    // is all hole, `at` is still 0 and this is the whole room.
    return zerodata(image, pos + std::min(at, measured.size), pos + room);
}

}  // namespace

std::vector<uint64_t> DiskParts::partitionbytes() const {
    std::vector<uint64_t> bytes;
    for (const DiskSource& part : partitions)
        bytes.push_back(part.bytes);
    return bytes;
}

uint64_t DiskParts::rawend(const BuildSettings& settings) const {
    uint64_t end = 0;
    // Takes the maximum because the raw lines may come in any order of offsets: 3000 bytes at 8192
    // followed by 700 at 1000 still end at 11192.
    for (size_t i = 0; i < raws.size(); ++i)
        end = std::max(end, settings.raws[i].offset + raws[i].bytes);
    return end;
}

uint64_t DiskParts::databytes() const {
    uint64_t total = 0;
    for (const auto* list : {&partitions, &raws})
        for (const DiskSource& part : *list)
            total += part.databytes;
    return total;
}

uint64_t DiskParts::files() const {
    uint64_t count = raws.size();
    // A partition of a size alone opens no file and never reaches filedone in copysource, so
    // counting it would leave the count of files short at the end.
    for (const DiskSource& part : partitions)
        count += part.measured.path != nullptr ? 1 : 0;
    return count;
}

bool measurediskparts(const BuildSettings& settings, DiskParts& parts) {
    // Entries are appended, so `parts` has to come in with empty lists or the indexes no longer
    // match the lines.
    for (const PartitionLine& line : settings.partitions) {
        DiskSource source;
        if (line.path.empty()) {
            source.bytes = line.size;
        } else {
            if (!measure(settings, line.path, source))
                return false;
            if (source.bytes == 0) {
                reportline("error empty partition %s line %d\n", line.path.c_str(), line.lineno);
                return false;
            }
            // a partition larger than its file: the rest reads as zero
            if (line.size != 0 && line.size < source.bytes) {
                reportline("error partition size %s is smaller than its file's %llu bytes line %d\n",
                           line.sizetext.c_str(), static_cast<unsigned long long>(source.bytes), line.lineno);
                return false;
            }
            // Without a size on the line this keeps the file's length. A file of 10000 bytes on a
            // line of 65536 gives 65536 here, while databytes still counts only what the file
            // holds.
            source.bytes = std::max(source.bytes, line.size);
        }
        parts.partitions.push_back(source);
    }
    for (const RawLine& line : settings.raws) {
        DiskSource source;
        // An empty blob is accepted, unlike an empty partition file: it has no bytes to place or
        // copy.
        if (!measure(settings, line.path, source))
            return false;
        parts.raws.push_back(source);
    }
    // the MBR file is copied whole; one that cannot be opened or measured
    // here fails in its turn, when it is copied
    if (!settings.mbr.empty()) {
        parts.mbr.file = HostFile::openread(settings.mbr);
        parts.mbr.measured = parts.mbr.file.isopen() && parts.mbr.file.length(parts.mbr.bytes);
    }
    return true;
}

bool writediskparts(const BuildSettings& settings, const VolumeLayout& layout, const DiskParts& parts,
                    HostFile& image, Progress* progress) {
    for (size_t i = 0; i < parts.partitions.size(); ++i) {
        const VolumeLayout::Partition& partition = layout.partitions[i];
        // The room comes from the laid-out sectors, not from the source's bytes, so the padding of
        // the last sector is zeroed too: 5000 bytes take ten sectors of 512, and the last 120
        // bytes read as zero.
        if (!copysource(parts.partitions[i], layout.sectorpos(partition.firstsector),
                        layout.sectorpos(partition.sectors), image, progress))
            return false;
    }
    for (size_t i = 0; i < parts.raws.size(); ++i)
        if (!copysource(parts.raws[i], settings.raws[i].offset, parts.raws[i].bytes, image, progress))
            return false;
    return true;
}
