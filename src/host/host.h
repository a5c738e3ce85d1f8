// Host file access: every touch of the host's file system goes through here.
// Nothing in this layer prints; failures come back as results.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class SizeStatus { ok, cannotopen, toolarge };
enum class CopyStatus { ok, readfailed, writefailed };

/// The identity of an existing file: two paths with equal identities name
/// one file. `exists` is false when the path names nothing.
struct FileId {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};
FileId getfileid(const std::string& path);

/// When a file's data and its status last changed, as the host's clock
/// stood then (nanoseconds on POSIX hosts): every write moves both, and
/// nothing but the clock can set the second back. A file with the same size
/// and stamp at the end of its copy as at its size query was not written
/// to in between, as far as that clock can tell.
struct FileStamp {
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileStamp& other) const {
        return modified == other.modified && changed == other.changed;
    }
};

/// What the host says of an open file: which it is, its length, its stamp.
struct FileState {
    FileId id;
    uint64_t size = 0;
    FileStamp stamp;
};

/// The last component of a host path: what follows its last separator.
std::string hostbasename(const std::string& path);

/// What a directory holds: each entry's name and kind, symbolic links
/// followed; `other` for anything but a regular file or a directory, and
/// for a link that leads nowhere.
struct HostDirEntry {
    enum class Kind { file, directory, other };
    std::string name;
    Kind kind;
};
/// The entries of `path` but "." and "..", in the order the host lists
/// them; false when it cannot be read as a directory.
bool listdir(const std::string& path, std::vector<HostDirEntry>& entries);
/// Joins a directory and a name into a host path.
std::string hostjoin(const std::string& dir, const std::string& name);

/// True when `path` names a regular file (symbolic links followed).
bool isregularfile(const std::string& path);

/// True when `a` and `b` name one file, or would name one new file: the
/// same identity where either exists; else the same name in the same
/// folder, once the folders and every symbolic link at the paths' ends are
/// followed, those that lead nowhere yet included.
bool samefile(const std::string& a, const std::string& b);

/// The identity of the process's standard output, when it is a file.
FileId getstdoutid();
/// The same for standard error.
FileId getstderrid();
/// True when standard error is a regular file or a disk: what a run may
/// name as its image.
bool stderrisimagelike();

/// Holds back what the process prints on standard output while that is a
/// file or a disk, which the run may yet name as its image: the lines go
/// to a temporary file until `releasestdout`, and getstdoutid keeps giving
/// the identity of the standard output held. Without a temporary folder
/// to write in, Linux holds them in a file in memory; elsewhere nothing is
/// held where no temporary file can be made.
void holdstdout();
/// True while the lines are held back.
bool stdoutheld();
/// Where the lines held back go when the hold ends.
enum class HeldLinesTo { standardoutput, standarderror, nowhere };
/// Ends the hold: what was held goes out as `to` says.
void releasestdout(HeldLinesTo to);
/// Writes out what standard output still holds: 0 when every line printed
/// there so far went out, else the host's error number (errno) for a write
/// that failed, EPIPE where the reader went away. Each loss is told once.
int flushstdout();
/// True when standard error is a terminal, where a person watches the run,
/// that takes the progress line's control sequences (on Windows, a console
/// that takes them once asked to).
bool stderristerminal();
/// The width of that terminal in columns, as it is now; 0 where it is not
/// known.
unsigned stderrcolumns();

/// Holds back the signals that end a run (SIGINT, SIGTERM, SIGHUP and
/// SIGQUIT; on Windows Ctrl+C, Ctrl+Break and a closed console) until
/// `releasesignals`, so that the files put in place between the two are
/// all put there or none is: one that comes meanwhile waits. A signal the
/// process ignores stays ignored.
void holdsignals();
/// Ends the hold: a signal that came during it now ends the run as it
/// would have at once (its default action, and the status that gives).
void releasesignals();

/// An open host file; closed when the object goes away.
class HostFile {
public:
    HostFile() = default;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile();

    /// Opens a regular file for binary reading; anything else is not open.
    static HostFile openread(const std::string& path);
    /// The same, with what the host says of the file opened.
    static HostFile openread(const std::string& path, FileState& state);
    /// Opens an existing file for binary reading and writing; never creates
    /// or truncates it.
    static HostFile openupdate(const std::string& path);
    /// Creates the file that is to take the place of `target` once it is
    /// complete: new, in the directory of the file that `target` names
    /// (symbolic links followed), and out of sight until `commit`. It gets
    /// the permission bits of the file it replaces, else those of any new
    /// file. Not open when `target` exists and is not a regular file, or
    /// its directory refuses a new file. Gone if never committed.
    static HostFile createreplacement(const std::string& target);

    bool isopen() const { return handle_ != -1; }
    const std::string& path() const { return path_; }
    /// True for a regular file or a disk: what keeps every byte written at
    /// its place, as an image written in place must; false for a FIFO, a
    /// terminal, or a device such as /dev/null that keeps none.
    bool isimagelike() const;
    /// The identity of the open file.
    FileId id() const;
    /// What the host says of the open file now; false if it cannot tell.
    bool state(FileState& now) const;

    /// Reads exactly n bytes from byte pos; false on an error or a short read.
    bool readat(uint64_t pos, void* buf, size_t n);
    /// Writes all n bytes at byte pos; false if any of them fails.
    bool writeat(uint64_t pos, const void* buf, size_t n);
    /// The position of the file's end.
    bool length(uint64_t& len);
    /// The next stretch [begin, end) at or after `from` that may hold bytes
    /// other than zero; everything between `from` and `begin` is a hole.
    /// False when no such stretch is left before the file's end. Where the
    /// host cannot tell holes apart, the whole file counts as data, but for
    /// a file from `createreplacement`: there, every block written since.
    bool nextdata(uint64_t from, uint64_t& begin, uint64_t& end);
    /// Gives a file from `createreplacement` its blocks for [pos, pos + n)
    /// ahead of the writes there, so that the host need not find room for
    /// them while the bytes go out; the range keeps reading zero until
    /// written, and the file keeps its length. Only a hint: any other file,
    /// and a host that cannot, are left as they are.
    void reserve(uint64_t pos, uint64_t n);
    /// The length of a disk, or a partition of one, opened for update: true
    /// with its length in `len`. False for a regular file, which grows as
    /// it is written, and for a device whose length the host cannot tell.
    bool devicelength(uint64_t& len) const;
    /// The logical sector size of a disk opened for update, the unit of
    /// the LBAs its partition table counts: true with it in `bytes`. False
    /// for a regular file, and for a device whose sector size the host
    /// cannot tell.
    bool devicesectorbytes(uint32_t& bytes) const;
    /// Takes an exclusive lock on the file for as long as it is open,
    /// without waiting; false when another process holds one.
    bool lockexclusive();
    /// Puts a file from `createreplacement` in its target's place, replacing
    /// whatever was there in one step; false if the host refuses. A device
    /// written in place gets its bytes onto the device; false if that fails.
    bool commit();
    /// Closes the file; false if the host reports an error on closing. A
    /// replacement that was never committed is removed.
    bool close();

private:
    friend SizeStatus getfilesize(const std::string&, uint32_t&, FileState*, HostFile*);
    friend CopyStatus copyrange(HostFile&, HostFile&, uint64_t, uint64_t, std::atomic<uint64_t>*, uint64_t);
    HostFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    // What each backend does on its own; the public calls above add the
    // test seam and the bookkeeping of written blocks around them.
    // Up to n bytes at pos: how many came or went, 0 at the end, -1 on an error.
    int64_t readsome(uint64_t pos, void* buf, size_t n);
    int64_t writesome(uint64_t pos, const void* buf, size_t n);
    bool endposition(uint64_t& len);
    bool finddata(uint64_t from, uint64_t& begin, uint64_t& end);
    void allocate(uint64_t pos, uint64_t n);
    bool closehandle();
    void discard();
    // The host's own copy between two files, without a buffer here: moves
    // what it can of the n bytes from srcpos and counts them in `done`;
    // false when the source ended before them.
    static bool kernelcopy(HostFile& src, uint64_t srcpos, HostFile& dst, uint64_t dstpos, uint64_t n,
                           uint64_t& done);
    // Counts the blocks written from now on to a file that was empty, where
    // the host cannot find holes itself.
    void trackwrites();
    void markwritten(uint64_t pos, uint64_t n);

    intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
    std::string path_;
    // A replacement not yet committed: the path it replaces, resolved, and
    // the name it was created under when the host could not keep it unnamed.
    struct Pending {
        std::string target;
        std::string tempname;
        std::wstring widename;  // Windows: the name as its calls take it
    };
    std::unique_ptr<Pending> pending_;
    // Which blocks of a new file were written, where the host cannot find
    // holes: the rest reads as zeros. Null for every other file.
    std::unique_ptr<std::vector<bool>> written_;
};

/// Size of an existing regular file, and all the host says of it when
/// `state` is given. A missing file or one that is not a regular file (a
/// directory, a FIFO) is `cannotopen`; 4 GiB or more is `toolarge`, since no
/// FAT32 entry can hold it. With `keep` the file stays open there, for
/// reading later.
SizeStatus getfilesize(const std::string& path, uint32_t& size, FileState* state = nullptr,
                       HostFile* keep = nullptr);

/// How many files the run may keep open between their size query and their
/// copy; raises the process's limit on open files where the host allows.
size_t keepopenbudget();

/// How many more files the process can open at once, counted up to `upto`:
/// the descriptors its limit leaves free, once raised as `keepopenbudget`
/// raises it. Where the host sets no such limit, `upto`.
size_t freedescriptors(size_t upto);

/// Test seam: makes one kind of host operation fail at its Nth call
/// (counted from 1 since the fault was set), or a read come back short; and
/// may refuse paths before they are opened. Nothing sets it in the tool.
enum class HostOp { open, read, write, seek, close };
struct HostFault {
    HostOp op = HostOp::open;
    unsigned long nth = 0;   // 0: no operation fails
    bool shortread = false;  // the read delivers less instead of failing
    // Instead of failing, the operation waits until this path exists.
    std::string holduntil;
    bool (*allowpath)(const std::string& path) = nullptr;
};
void sethostfault(const HostFault& fault);
/// True once a fault is set: the run then does one host operation at a
/// time, in its own order, so that the fault's count means one call;
/// nothing stays open past its size query, and every byte goes through the
/// counted reads and writes.
bool hostfaultset();

/// Copies the n bytes of src from byte srcpos (its first n bytes without
/// it) to dst at byte dstpos, in bounded chunks: the kernel's in-place copy
/// where it works, else read and write through a buffer of a few MiB. A
/// source that ends before them is `readfailed`. Each chunk moved is added
/// to `copied`, when given, as the copy goes on.
CopyStatus copyrange(HostFile& src, HostFile& dst, uint64_t dstpos, uint64_t n,
                     std::atomic<uint64_t>* copied = nullptr, uint64_t srcpos = 0);
