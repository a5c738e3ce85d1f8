// The host layer on Windows: UTF-8 paths turned into UTF-16 for the wide
// calls, handles read and written at explicit offsets, identities from the
// volume serial number and file index, sparse images on NTFS, and
// replacements moved over their target.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "host/host.h"
#include "host/host_internal.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <utility>

namespace {

// The report lines go out as written, "\n" without a CR before it, on
// standard error as well (the lines that could have reached the image).
[[maybe_unused]] const int binarystdout = _setmode(_fileno(stdout), _O_BINARY);
[[maybe_unused]] const int binarystderr = _setmode(_fileno(stderr), _O_BINARY);

constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleof(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t fromhandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool widen(const std::string& in, std::wstring& out) {
    out.clear();
    if (in.empty())
        return true;
    if (in.size() > INT_MAX)
        return false;
    const int size = static_cast<int>(in.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), size, out.data(), n) == n;
}

// UTF-16 to UTF-8; false for a name that holds a lone surrogate, which
// then reads as U+FFFD.
bool narrow(const std::wstring& in, std::string& out) {
    out.clear();
    if (in.empty())
        return true;
    const int size = static_cast<int>(in.size());
    bool exact = true;
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), size, nullptr, 0, nullptr, nullptr);
    DWORD flags = WC_ERR_INVALID_CHARS;
    if (n <= 0) {
        exact = false;
        flags = 0;
        n = WideCharToMultiByte(CP_UTF8, 0, in.data(), size, nullptr, 0, nullptr, nullptr);
        if (n <= 0)
            return false;
    }
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, flags, in.data(), size, out.data(), n, nullptr, nullptr);
    return exact;
}

// A path the wide calls take whatever its length: past MAX_PATH, the full
// path in the \\?\ form, for which that old limit does not hold.
std::wstring longform(const std::wstring& path) {
    if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

bool winpath(const std::string& path, std::wstring& out) {
    if (path.find('\0') != std::string::npos || !widen(path, out))
        return false;
    out = longform(out);
    return true;
}

// An existing file or directory, symbolic links followed.
HANDLE openexisting(const std::string& path, DWORD access, DWORD flags) {
    std::wstring wide;
    if (!winpath(path, wide))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), access, shareall, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A file on a disk that is not a directory; its identity in `info`.
bool isregular(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A whole disk or volume rather than a file on one.
bool isdevice(HANDLE handle) {
    GET_LENGTH_INFORMATION length;
    DWORD bytes = 0;
    return DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &bytes, nullptr);
}

// Holes stay holes on NTFS only in a sparse file; elsewhere this fails
// and changes nothing.
void makesparse(HANDLE handle) {
    DWORD bytes = 0;
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr);
}

HANDLE openregular(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = openexisting(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE && !isregular(handle, info)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

FileId idof(const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id;
    id.exists = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

// Its last write and its last change of any kind, in 100 ns steps; the
// second comes only from the basic information, where NTFS keeps it.
FileState stateof(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
    FileState state;
    state.id = idof(info);
    state.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    state.stamp.modified =
        static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                             info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        state.stamp.changed = basic.ChangeTime.QuadPart;
    return state;
}

FileId idofhandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return FileId();
    return idof(info);
}

bool isseparator(char c) { return c == '/' || c == '\\'; }

// "C:" and the like: a drive with no separator after it.
bool isdrive(const std::string& path) {
    const unsigned char letter = path.empty() ? 0 : static_cast<unsigned char>(path[0] | 0x20);
    return path.size() >= 2 && letter >= 'a' && letter <= 'z' && path[1] == ':';
}

}  // namespace

size_t keepopenbudget() {
    // the test seam counts every open, so that nothing is kept under it.
    // Windows sets no limit of its own, but every handle costs the kernel
    // memory, and Wine a descriptor of its server's.
    constexpr size_t budget = 8192;
    return hostfaultset() ? 0 : budget;
}

size_t freedescriptors(size_t upto) { return upto; }

SizeStatus getfilesize(const std::string& path, uint32_t& size, FileState* state, HostFile* keep) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle = openregular(path, info);
    if (handle == INVALID_HANDLE_VALUE)
        return SizeStatus::cannotopen;
    if (state)
        *state = stateof(handle, info);
    if (keep)
        *keep = HostFile(fromhandle(handle), path);
    else
        CloseHandle(handle);
    if (info.nFileSizeHigh != 0)
        return SizeStatus::toolarge;
    size = info.nFileSizeLow;
    return SizeStatus::ok;
}

FileId getfileid(const std::string& path) {
    HANDLE handle = openexisting(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    const FileId id = idofhandle(handle);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return id;
}

namespace {

// A path's folder, its separator kept, and its last component.
void splitpath(const std::string& path, std::string& folder, std::string& name) {
    const size_t separator = path.find_last_of("/\\");
    const size_t cut = separator != std::string::npos ? separator + 1 : isdrive(path) ? 2 : 0;
    folder = cut == 0 ? std::string(".") : path.substr(0, cut);
    name = path.substr(cut);
}

// A name as Windows looks it up: the dots and blanks at its end dropped.
std::wstring lookupname(const std::string& name) {
    std::wstring wide;
    if (!widen(name, wide))
        return std::wstring();
    while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' '))
        wide.pop_back();
    return wide;
}

}  // namespace

bool samefile(const std::string& a, const std::string& b) {
    const FileId ida = getfileid(a);
    const FileId idb = getfileid(b);
    if (ida.exists || idb.exists)
        return ida == idb;
    // neither exists yet: the same name in the same folder, letter case aside
    std::string foldera, namea, folderb, nameb;
    splitpath(a, foldera, namea);
    splitpath(b, folderb, nameb);
    const std::wstring widea = lookupname(namea);
    const std::wstring wideb = lookupname(nameb);
    if (widea.empty() || widea.size() > INT_MAX || wideb.size() > INT_MAX ||
        CompareStringOrdinal(widea.data(), static_cast<int>(widea.size()), wideb.data(),
                             static_cast<int>(wideb.size()), TRUE) != CSTR_EQUAL)
        return false;
    const FileId folder = getfileid(foldera);
    return folder.exists ? folder == getfileid(folderb) : a == b;
}

std::string hostbasename(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos)
        return path.substr(separator + 1);
    return isdrive(path) ? path.substr(2) : path;
}

std::string hostjoin(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (isseparator(dir.back()) || (dir.size() == 2 && isdrive(dir)))
        return dir + name;
    // the separator the directory's path already uses
    const bool backslashes = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
    return dir + (backslashes ? "\\" : "/") + name;
}

bool listdir(const std::string& path, std::vector<HostDirEntry>& entries) {
    entries.clear();
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open) || path.empty())
        return false;
    std::wstring pattern;
    if (!widen(path, pattern))
        return false;
    pattern = longform(pattern + (isseparator(path.back()) ? L"*" : L"\\*"));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // a directory with nothing in it, not even "." (a drive's root)
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return false;
        HANDLE dir = openexisting(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
        BY_HANDLE_FILE_INFORMATION info;
        const bool isdir = dir != INVALID_HANDLE_VALUE && GetFileInformationByHandle(dir, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        if (dir != INVALID_HANDLE_VALUE)
            CloseHandle(dir);
        return isdir;
    }
    do {
        const std::wstring wname = found.cFileName;
        if (wname == L"." || wname == L"..")
            continue;
        HostDirEntry entry{std::string(), HostDirEntry::Kind::other};
        const bool named = narrow(wname, entry.name);
        const DWORD attributes = found.dwFileAttributes;
        if (!named) {
            // a name no path here can give back: left as it is
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // a link: what it leads to, if anything
            HANDLE target = openexisting(hostjoin(path, entry.name), FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
            BY_HANDLE_FILE_INFORMATION info;
            if (target != INVALID_HANDLE_VALUE && GetFileInformationByHandle(target, &info)) {
                if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    entry.kind = HostDirEntry::Kind::directory;
                else if (GetFileType(target) == FILE_TYPE_DISK)
                    entry.kind = HostDirEntry::Kind::file;
            }
            if (target != INVALID_HANDLE_VALUE)
                CloseHandle(target);
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.kind = HostDirEntry::Kind::directory;
        } else if (!(attributes & FILE_ATTRIBUTE_DEVICE)) {
            entry.kind = HostDirEntry::Kind::file;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

bool isregularfile(const std::string& path) {
    HANDLE handle = openexisting(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = isregular(handle, info);
    CloseHandle(handle);
    return regular;
}

namespace {

// A standard handle that is a file or a disk, what a run may name as its image.
bool isimagelike(DWORD stream) {
    HANDLE handle = GetStdHandle(stream);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

FileId streamid(DWORD stream) { return isimagelike(stream) ? idofhandle(GetStdHandle(stream)) : FileId(); }

}  // namespace

FileId getstdoutid() { return heldstdoutid().exists ? heldstdoutid() : streamid(STD_OUTPUT_HANDLE); }

FileId getstderrid() { return streamid(STD_ERROR_HANDLE); }

bool stdoutisimagelike() { return isimagelike(STD_OUTPUT_HANDLE); }

bool stderrisimagelike() { return isimagelike(STD_ERROR_HANDLE); }

bool stdoutispipe() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE;
}

bool stderristerminal() {
    // a console answers for its mode; a file or pipe does not. The line is
    // redrawn with a terminal's control sequences, which a console takes
    // once asked to (Windows 10 on); an older one shows no progress line.
    DWORD mode = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE || GetConsoleMode(err, &mode) == 0)
        return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

unsigned stderrcolumns() {
    // a line wraps at the width of the console's buffer
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) || info.dwSize.X <= 0)
        return 0;
    return static_cast<unsigned>(info.dwSize.X);
}

// In the user's temporary folder: the C library's tmpfile makes its files
// in the root of the drive, which an ordinary user may not write.
std::FILE* newlinesfile() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
    wchar_t name[MAX_PATH];
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(dir, L"mfi", 0, name) == 0)
        return nullptr;
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "w+b");
    if (!file)
        _close(fd);
    return file;
}

bool HostFile::isimagelike() const { return isopen() && GetFileType(handleof(handle_)) == FILE_TYPE_DISK; }

FileId HostFile::id() const { return isopen() ? idofhandle(handleof(handle_)) : FileId(); }

HostFile HostFile::openread(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    return HostFile(fromhandle(openregular(path, info)), path);
}

HostFile HostFile::openread(const std::string& path, FileState& state) {
    BY_HANDLE_FILE_INFORMATION info;
    HostFile file(fromhandle(openregular(path, info)), path);
    if (file.isopen())
        state = stateof(handleof(file.handle_), info);
    return file;
}

bool HostFile::state(FileState& now) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!isopen() || !GetFileInformationByHandle(handleof(handle_), &info))
        return false;
    now = stateof(handleof(handle_), info);
    return true;
}

namespace {

std::wstring finalpath(HANDLE handle, const std::wstring& target);
void removestale(const std::wstring& resolved);

}  // namespace

HostFile HostFile::openupdate(const std::string& path) {
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return HostFile(-1, path);
    HANDLE handle = openexisting(path, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    BY_HANDLE_FILE_INFORMATION info;
    std::wstring wide;
    // a file it grows by keeps its holes, a disk has none; what a run
    // ended before its commit left beside the file goes now
    if (handle != INVALID_HANDLE_VALUE && isregular(handle, info) && !isdevice(handle)) {
        makesparse(handle);
        if (winpath(path, wide))
            removestale(finalpath(handle, wide));
    }
    return HostFile(fromhandle(handle), path);
}

namespace {

// A resolved path's folder, its separator kept, and its last component.
void splitresolved(const std::wstring& path, std::wstring& dir, std::wstring& name) {
    size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos && path.size() >= 2 && path[1] == L':')
        cut = 1;
    dir = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
    name = path.substr(dir.size());
}

// The path of the file that `target` names once links are followed, so
// that its replacement goes where it lives; as given when it names nothing.
std::wstring finalpath(HANDLE handle, const std::wstring& target) {
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return target;
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
    return target;
}

// Removes the replacements of the file at `resolved` that runs ended
// before their commit left behind: files of exactly the names runs give
// them, with no other link. A live run's is open without write sharing,
// so that only a stale one opens here for writing.
void removestale(const std::wstring& resolved) {
    std::wstring dir, base;
    splitresolved(resolved, dir, base);
    std::string narrowbase, name;
    if (!narrow(base, narrowbase))
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(longform(dir + L"." + base + L".mkfatimg.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !narrow(found.cFileName, name) || !isreplacementname(name, narrowbase))
            continue;
        HANDLE stale = CreateFileW(longform(dir + found.cFileName).c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (stale == INVALID_HANDLE_VALUE)
            continue;
        // the file of that name itself: not one a link there leads to (Wine
        // follows a Unix symbolic link whatever the flags say)
        const std::wstring opened = finalpath(stale, std::wstring());
        const size_t slash = opened.find_last_of(L"\\/");
        const bool itself = slash != std::wstring::npos && opened.compare(slash + 1, std::wstring::npos,
                                                                          found.cFileName) == 0;
        BY_HANDLE_FILE_INFORMATION info;
        FILE_DISPOSITION_INFO gone = {};
        gone.DeleteFile = TRUE;
        if (itself && isregular(stale, info) && info.nNumberOfLinks == 1)
            SetFileInformationByHandle(stale, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(stale);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

NamedReplacements<wchar_t> namedreplacements;

// What the console's events do: end the run at once (`eventsact`), or,
// while they are held, wait; the state then holds the first that came.
constexpr int eventsact = 0;
constexpr int eventsheld = -1;
std::atomic<int> eventstate{eventsact};
static_assert(std::atomic<int>::is_always_lock_free);

void removenames() {
    namedreplacements.removeall([](const wchar_t* name) { DeleteFileW(name); });
}

// Ctrl+C, Ctrl+Break or a closed console end the run as before, but take
// the replacements' names with them first; a file goes with its last handle.
// Held, the event's thread waits for good: the release ends the process.
BOOL WINAPI removereplacement(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    int state = eventstate.load();
    while (state == eventsheld && !eventstate.compare_exchange_weak(state, 1)) {
    }
    if (state != eventsact) {
        for (;;)
            Sleep(INFINITE);
    }
    removenames();
    return FALSE;  // the next handler: the default one ends the process
}

void catchconsole() {
    static const bool handled = SetConsoleCtrlHandler(removereplacement, TRUE);
    (void)handled;
}

}  // namespace

void holdsignals() {
    catchconsole();
    eventstate.store(eventsheld);
}

void releasesignals() {
    // the default handler's end: the status a Ctrl+C gives
    if (eventstate.exchange(eventsact) > 0) {
        removenames();
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

HostFile HostFile::createreplacement(const std::string& target) {
    if (!hostseam::openable(target) || hostseam::injected(HostOp::open))
        return HostFile(-1, target);
    std::wstring resolved;
    if (!winpath(target, resolved))
        return HostFile(-1, target);
    HANDLE old = CreateFileW(resolved.c_str(), FILE_READ_ATTRIBUTES, shareall, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        const bool regular = isregular(old, info) && !isdevice(old);
        if (regular)
            resolved = finalpath(old, resolved);
        CloseHandle(old);
        if (!regular)
            return HostFile(-1, target);  // a directory or device is written in place or not at all
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return HostFile(-1, target);  // a loop of links, a path through a file: nothing to resolve
    }
    // beside the target under a hidden name of its own, until it takes the
    // target's place
    std::wstring dir, widebase;
    splitresolved(resolved, dir, widebase);
    std::string base;
    if (!narrow(widebase, base))
        return HostFile(-1, target);
    removestale(resolved);
    catchconsole();
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring tempname;
    for (unsigned n = 0; handle == INVALID_HANDLE_VALUE && n < replacementcounts; ++n) {
        if (!widen(replacementname(base, GetCurrentProcessId(), n), tempname))
            break;
        tempname = dir + tempname;
        handle = CreateFileW(longform(tempname).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (handle == INVALID_HANDLE_VALUE)
        return HostFile(-1, target);
    auto pending = std::make_unique<Pending>();
    if (!narrow(resolved, pending->target) || !narrow(tempname, pending->tempname)) {
        CloseHandle(handle);
        DeleteFileW(longform(tempname).c_str());
        return HostFile(-1, target);
    }
    makesparse(handle);
    HostFile file(fromhandle(handle), target);
    file.pending_ = std::move(pending);
    file.pending_->widename = longform(tempname);
    namedreplacements.add(file.pending_->widename.c_str());
    file.trackwrites();
    return file;
}

bool HostFile::devicelength(uint64_t& len) const {
    GET_LENGTH_INFORMATION device;
    DWORD bytes = 0;
    if (!isopen() || !DeviceIoControl(handleof(handle_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &device,
                                      sizeof device, &bytes, nullptr) || device.Length.QuadPart <= 0)
        return false;
    len = static_cast<uint64_t>(device.Length.QuadPart);
    return true;
}

bool HostFile::devicesectorbytes(uint32_t& bytes) const {
    DISK_GEOMETRY geometry;
    DWORD got = 0;
    if (!isopen() || !DeviceIoControl(handleof(handle_), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                      sizeof geometry, &got, nullptr) || geometry.BytesPerSector == 0)
        return false;
    bytes = geometry.BytesPerSector;
    return true;
}

bool HostFile::lockexclusive() {
    OVERLAPPED whole = {};
    return isopen() && LockFileEx(handleof(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                                  MAXDWORD, &whole);
}

bool HostFile::commit() {
    if (!pending_)  // written in place: where it belongs; a disk's bytes are on it before the run ends
        return isopen() && (!isdevice(handleof(handle_)) || FlushFileBuffers(handleof(handle_)));
    if (!isopen() || hostseam::injected(HostOp::close))
        return false;
    std::wstring from, to;
    if (!winpath(pending_->tempname, from) || !winpath(pending_->target, to))
        return false;
    // closed first: a file whose close fails never takes the target's place
    const bool closed = closehandle();
    handle_ = -1;
    if (!closed || hostseam::injected(HostOp::close) ||
        !MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return false;  // the temporary name goes with `discard`
    namedreplacements.remove(pending_->widename.c_str());
    pending_.reset();
    return true;
}

void HostFile::discard() {
    std::wstring name;
    // still open here: the name goes at once, the file with its last handle
    if (pending_ && winpath(pending_->tempname, name))
        DeleteFileW(name.c_str());
    if (pending_)
        namedreplacements.remove(pending_->widename.c_str());
    pending_.reset();
}

namespace {

OVERLAPPED at(uint64_t pos) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(pos);
    where.OffsetHigh = static_cast<DWORD>(pos >> 32);
    return where;
}

// One call moves at most this much.
constexpr size_t maxcall = 1u << 30;

}  // namespace

int64_t HostFile::readsome(uint64_t pos, void* buf, size_t n) {
    OVERLAPPED where = at(pos);
    DWORD got = 0;
    if (!ReadFile(handleof(handle_), buf, static_cast<DWORD>(std::min(n, maxcall)), &got, &where))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

int64_t HostFile::writesome(uint64_t pos, const void* buf, size_t n) {
    OVERLAPPED where = at(pos);
    DWORD put = 0;
    if (!WriteFile(handleof(handle_), buf, static_cast<DWORD>(std::min(n, maxcall)), &put, &where))
        return -1;
    return put;
}

bool HostFile::endposition(uint64_t& len) {
    LARGE_INTEGER size;
    if (GetFileSizeEx(handleof(handle_), &size)) {
        len = static_cast<uint64_t>(size.QuadPart);
        return true;
    }
    GET_LENGTH_INFORMATION device;  // a disk or volume written in place
    DWORD bytes = 0;
    if (!DeviceIoControl(handleof(handle_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &device, sizeof device, &bytes,
                         nullptr))
        return false;
    len = static_cast<uint64_t>(device.Length.QuadPart);
    return true;
}

bool HostFile::finddata(uint64_t from, uint64_t& begin, uint64_t& end) {
    begin = from;  // no search: everything counts as data
    end = UINT64_MAX;
    return true;
}

// Blocks come as the writes reach them; a replacement is new and written
// from its start, so the host finds room for it as it grows.
void HostFile::allocate(uint64_t, uint64_t) {}

bool HostFile::closehandle() { return CloseHandle(handleof(handle_)) != 0; }

bool HostFile::kernelcopy(HostFile&, uint64_t, HostFile&, uint64_t, uint64_t, uint64_t&) { return true; }
