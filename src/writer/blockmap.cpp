#include "writer/blockmap.h"

#include "deffile/deffile.h"
#include "host/ahead.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/clusters.h"
#include "writer/diskparts.h"
#include "writer/partitiontable.h"
#include "writer/sha256.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <thread>

namespace {

void appendnumber(std::string& out, uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// ---- the block map's checksums ----

// Ranges longer than this are cut, so that their checksums can be taken
// side by side; the cut depends on nothing but the ranges.
constexpr uint64_t checksumblocks = (4u << 20) / bmapblockbytes;

std::vector<BlockRun> cutruns(const std::vector<BlockRun>& runs) {
    std::vector<BlockRun> cut;
    for (const BlockRun& run : runs) {
        for (uint64_t first = run.first; first <= run.last; first += checksumblocks)
            cut.push_back({first, std::min(run.last, first + checksumblocks - 1)});
    }
    return cut;
}

// The SHA-256 of the image's bytes in `run`, up to `imagebytes`; those at
// or past `fileend` read as zero.
bool checksum(HostFile& image, const BlockRun& run, uint64_t imagebytes, uint64_t fileend, std::string& hex) {
    Sha256 hash;
    std::vector<char> buffer(1u << 20);
    const uint64_t end = std::min(imagebytes, (run.last + 1) * bmapblockbytes);
    for (uint64_t at = run.first * bmapblockbytes; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
        const size_t fromfile = at >= fileend ? 0 : static_cast<size_t>(std::min<uint64_t>(n, fileend - at));
        if (fromfile > 0 && !image.readat(at, buffer.data(), fromfile))
            return false;
        std::fill(buffer.begin() + static_cast<ptrdiff_t>(fromfile), buffer.begin() + static_cast<ptrdiff_t>(n), 0);
        hash.update(buffer.data(), n);
        at += n;
    }
    hex = hash.finishhex();
    return true;
}

// Every run's checksum, on threads where the host has them (none under the
// test seam, whose faults count the calls in order); the same checksums
// either way.
bool checksums(HostFile& image, const std::vector<BlockRun>& runs, uint64_t imagebytes,
               std::vector<std::string>& sums) {
    uint64_t fileend = 0;
    if (!image.length(fileend)) {
        reportline("could not read %s\n", image.path().c_str());
        return false;
    }
    sums.assign(runs.size(), std::string());
    const size_t threads =
        hostfaultset() ? 1 : std::min<size_t>(runs.size(), aheadthreads(std::thread::hardware_concurrency()));
    std::vector<char> ok(threads, 1);
    auto work = [&](size_t thread) {
        for (size_t i = thread; i < runs.size(); i += threads) {
            if (!checksum(image, runs[i], imagebytes, fileend, sums[i]))
                ok[thread] = 0;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; ++t)
            pool.emplace_back(work, t);
    } catch (const std::exception&) {
        // no more threads (a process cap, no memory for a stack): this one
        // takes what the missing ones had
        for (size_t t = pool.size() + 1; t < threads; ++t)
            work(t);
    }
    if (threads > 0)
        work(0);
    for (std::thread& thread : pool)
        thread.join();
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
        reportline("could not read %s\n", image.path().c_str());
        return false;
    }
    return true;
}

// The bytes at each end of a partition where signatures are looked for.
constexpr uint64_t signaturebytes = 1u << 20;

// The ranges of the disk around the volume a copy needs, added to `ranges`.
void diskranges(const BuildSettings& settings, const VolumeLayout& layout, const ImageDisk& disk, HostFile& image,
                std::vector<ByteRange>& ranges) {
    for (const DiskExtent& extent : disk.table.extents(layout))
        ranges.push_back({layout.sectorpos(extent.first), layout.sectorpos(extent.first + extent.sectors)});
    for (size_t i = 0; i < disk.parts.raws.size(); ++i)
        ranges.push_back({settings.raws[i].offset, settings.raws[i].offset + disk.parts.raws[i].bytes});
    for (const VolumeLayout::Partition& partition : layout.partitions) {
        const uint64_t from = layout.sectorpos(partition.firstsector);
        const uint64_t to = layout.sectorpos(partition.firstsector + partition.sectors);
        // File systems and the tables inside a partition are known by what
        // lies in its first and last MiB: those go out whatever they hold,
        // so that a card flashed with the map reads as the image does there
        // (blank, where the partition is empty), not as it did before.
        ranges.push_back({from, std::min(to, from + signaturebytes)});
        ranges.push_back({to - std::min(to - from, signaturebytes), to});
        // where the copy left data: the source's data ranges, and on an
        // image written in place also the zeros written over its old bytes
        uint64_t begin = 0, end = 0;
        for (uint64_t at = from; at < to && image.nextdata(at, begin, end) && begin < to; at = end) {
            end = std::min(end, to);
            ranges.push_back({std::max(begin, at), end});
        }
    }
}

bool writeout(HostFile& file, const std::string& text) {
    if (file.writeat(0, text.data(), text.size()))
        return true;
    reportline("could not write %s\n", file.path().c_str());
    return false;
}

}  // namespace

std::vector<ByteRange> volumeranges(const Fat& fat, const VolumeLayout& layout) {
    // the MBR and what an MBR file keeps after it, the reserved area, the
    // FATs and a fixed root
    std::vector<ByteRange> ranges{{0, layout.sectorpos(layout.firstdatasector)}};
    const uint32_t end = std::min(fat.count, layout.firstdatacluster + layout.dataclus);
    for (uint32_t cluster = layout.firstdatacluster; cluster < end; ++cluster) {
        if (fat.entries[cluster] == 0)
            continue;
        const uint64_t pos = layout.clusterpos(cluster);
        if (ranges.back().end == pos)
            ranges.back().end = pos + layout.clusterbytes;
        else
            ranges.push_back({pos, pos + layout.clusterbytes});
    }
    return ranges;
}

std::vector<ByteRange> joinranges(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    std::vector<ByteRange> joined;
    for (const ByteRange& range : ranges) {
        if (range.end <= range.begin)
            continue;
        if (!joined.empty() && range.begin <= joined.back().end)
            joined.back().end = std::max(joined.back().end, range.end);
        else
            joined.push_back(range);
    }
    return joined;
}

std::vector<BlockRun> blockruns(const std::vector<ByteRange>& ranges) {
    std::vector<BlockRun> runs;
    for (const ByteRange& range : ranges) {
        if (range.end <= range.begin)
            continue;
        const uint64_t first = range.begin / bmapblockbytes, last = (range.end - 1) / bmapblockbytes;
        if (!runs.empty() && first <= runs.back().last + 1)
            runs.back().last = std::max(runs.back().last, last);
        else
            runs.push_back({first, last});
    }
    return runs;
}

std::string makeblockmap(uint64_t imagebytes, const std::vector<BlockRun>& runs,
                         const std::vector<std::string>& checksums) {
    uint64_t mapped = 0;
    for (const BlockRun& run : runs)
        mapped += run.last - run.first + 1;
    const std::string zeros(64, '0');
    std::string out =
        "<?xml version=\"1.0\" ?>\n"
        "<!-- The blocks of a disk image that a copy of it needs: the partition\n"
        "     table, the volume's reserved area and FATs, every cluster in use,\n"
        "     each raw blob, and of each further partition its first and last MiB,\n"
        "     where file systems are known by, and its data as it was copied.\n"
        "     The blocks left out are the free clusters, which no FAT reader looks\n"
        "     at; the rest of the holes of a partition's source, which the file\n"
        "     system in it left unwritten, and of partitions of a size alone; and\n"
        "     what lies between the partitions, in none. -->\n"
        "<bmap version=\"2.0\">\n"
        "    <ImageSize> ";
    appendnumber(out, imagebytes);
    out += " </ImageSize>\n    <BlockSize> ";
    appendnumber(out, bmapblockbytes);
    out += " </BlockSize>\n    <BlocksCount> ";
    appendnumber(out, (imagebytes + bmapblockbytes - 1) / bmapblockbytes);
    out += " </BlocksCount>\n    <MappedBlocksCount> ";
    appendnumber(out, mapped);
    out += " </MappedBlocksCount>\n    <ChecksumType> sha256 </ChecksumType>\n";
    // the file's own checksum is taken with these digits all "0"
    out += "    <BmapFileChecksum> ";
    const size_t own = out.size();
    out += zeros + " </BmapFileChecksum>\n    <BlockMap>\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        out += "        <Range chksum=\"" + checksums[i] + "\"> ";
        appendnumber(out, runs[i].first);
        if (runs[i].last != runs[i].first) {
            out += '-';
            appendnumber(out, runs[i].last);
        }
        out += " </Range>\n";
    }
    out += "    </BlockMap>\n</bmap>\n";
    Sha256 hash;
    hash.update(out.data(), out.size());
    out.replace(own, zeros.size(), hash.finishhex());
    return out;
}

bool writeblockmap(HostFile& bmapfile, const BuildSettings& settings, const VolumeLayout& layout, const Fat& fat,
                   const ImageDisk& disk, HostFile& image) {
    if (!bmapfile.isopen())
        return true;
    std::vector<ByteRange> ranges = volumeranges(fat, layout);
    diskranges(settings, layout, disk, image, ranges);
    const std::vector<BlockRun> runs = cutruns(blockruns(joinranges(std::move(ranges))));
    std::vector<std::string> sums;
    return checksums(image, runs, layout.imagebytes, sums) &&
           writeout(bmapfile, makeblockmap(layout.imagebytes, runs, sums));
}
