#include "store/file_calls.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace abc {

namespace {

// Indexed by the numeric value of file_call, so file_call_kinds must grow with the enum or a new
// kind would index past the end.
std::array<std::atomic<std::int64_t>, file_call_kinds> counts{};
std::atomic<int> planned_call{0};
std::atomic<std::int64_t> planned_at{0};
std::atomic<int> planned_error{EIO};

// Counts the call; true when the plan says this one fails (errno is set).
bool fails(file_call call)
{
    const auto k = static_cast<int>(call);
    // The increment yields this call's own number, so two threads cannot both match the plan. With
    // a plan at 3, calls 1 and 2 pass, 3 fails and 4 passes again.
    const std::int64_t n = ++counts[static_cast<std::size_t>(k)];
    if (planned_at.load() == n && planned_call.load() == k) {
        errno = planned_error.load();
        return true;
    }
    return false;
}

// SQLite's files through the seam: a VFS that is the default one but for
// its writes, syncs, truncations and deletions, which are asked of the
// plan first. The real file lies in the same allocation, after the shim's.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs{};

// base must stay the first member: SQLite knows the file only as a sqlite3_file*, and real_of
// casts that pointer back to the whole struct.
struct shim_file {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f)
{
    return reinterpret_cast<shim_file*>(f)->real;
}

// Forwards without asking the plan, so SQLite's closes do not show in the close count; only
// fs_close adds to it.
int shim_close(sqlite3_file* f)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xClose(r);
}
int shim_read(sqlite3_file* f, void* data, int n, sqlite3_int64 at)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xRead(r, data, n, at);
}
// A planned failure returns SQLite's own result code, as SQLite reads that and not a -1, and
// leaves the real file untouched.
int shim_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at)
{
    if (fails(file_call::write)) {
        return SQLITE_IOERR_WRITE;
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xWrite(r, data, n, at);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (fails(file_call::truncate)) {
        return SQLITE_IOERR_TRUNCATE;
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xTruncate(r, size);
}
int shim_sync(sqlite3_file* f, int flags)
{
    if (fails(file_call::sync)) {
        return SQLITE_IOERR_FSYNC;
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}
int shim_lock(sqlite3_file* f, int level)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}
int shim_unlock(sqlite3_file* f, int level)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnlock(r, level);
}
int shim_check_reserved(sqlite3_file* f, int* out)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int shim_sector_size(sqlite3_file* f)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}
int shim_device(sqlite3_file* f)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int shim_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** at)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmMap(r, region, size, extend, at);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f)
{
    sqlite3_file* r = real_of(f);
    r->pMethods->xShmBarrier(r);
}
int shim_shm_unmap(sqlite3_file* f, int remove)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmUnmap(r, remove);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** page)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFetch(r, at, n, page);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page)
{
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnfetch(r, at, page);
}

// The methods of the real file's version: shared memory (WAL) from 2,
// memory-mapped pages from 3.
sqlite3_io_methods methods_of(int version)
{
    // Zeroed first, so the methods a lower version lacks stay null; SQLite consults iVersion
    // before using them.
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = shim_close;
    m.xRead = shim_read;
    m.xWrite = shim_write;
    m.xTruncate = shim_truncate;
    m.xSync = shim_sync;
    m.xFileSize = shim_file_size;
    m.xLock = shim_lock;
    m.xUnlock = shim_unlock;
    m.xCheckReservedLock = shim_check_reserved;
    m.xFileControl = shim_file_control;
    m.xSectorSize = shim_sector_size;
    m.xDeviceCharacteristics = shim_device;
    if (version >= 2) {
        m.xShmMap = shim_shm_map;
        m.xShmLock = shim_shm_lock;
        m.xShmBarrier = shim_shm_barrier;
        m.xShmUnmap = shim_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = shim_fetch;
        m.xUnfetch = shim_unfetch;
    }
    return m;
}
// Open files keep a pointer to one of these tables, so they need static lifetime.
const sqlite3_io_methods methods_1 = methods_of(1);
const sqlite3_io_methods methods_2 = methods_of(2);
const sqlite3_io_methods methods_3 = methods_of(3);

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags)
{
    auto* s = reinterpret_cast<shim_file*>(f);
    // SQLite calls xClose after a failed open if pMethods is set. Null here keeps it from closing
    // a real file that a planned failure never opened.
    s->base.pMethods = nullptr;
    s->real = reinterpret_cast<sqlite3_file*>(s + 1);
    if (fails(file_call::open)) {
        return SQLITE_CANTOPEN;
    }
    const int rc = real_vfs->xOpen(real_vfs, name, s->real, flags, out_flags);
    // Tests the real file's methods, not rc: a failed open that still set them needs its xClose,
    // which SQLite reaches only through the shim's table.
    if (s->real->pMethods != nullptr) {
        const int v = s->real->pMethods->iVersion;
        // Offering more than the real file has would forward to null methods. Version 2 gets
        // shared memory but no mapped pages; anything above 3 is held to 3.
        s->base.pMethods = v >= 3 ? &methods_3 : v == 2 ? &methods_2 : &methods_1;
    }
    return rc;
}

int shim_delete(sqlite3_vfs*, const char* name, int sync_folder)
{
    if (fails(file_call::unlink)) {
        return SQLITE_IOERR_DELETE;
    }
    return real_vfs->xDelete(real_vfs, name, sync_folder);
}

}  // namespace

void plan_fault(const file_fault& fault)
{
    // Disarmed first and armed last, so a call running meanwhile cannot match a mix of the old
    // plan and the new one.
    planned_at = 0;
    for (auto& c : counts) {
        c = 0;
    }
    planned_call = static_cast<int>(fault.call);
    planned_error = fault.error;
    planned_at = fault.at;
}

std::int64_t calls_made(file_call call)
{
    return counts[static_cast<std::size_t>(call)].load();
}

int fs_open(const char* path, int flags, unsigned mode)
{
    return fails(file_call::open) ? -1 : open(path, flags, static_cast<mode_t>(mode));
}

int fs_mkstemp(std::string& name_template)
{
    // mkostemp writes the chosen name into the string's own buffer, so the caller's template
    // becomes the file's name; a planned failure leaves it as it was.
    return fails(file_call::open) ? -1 : mkostemp(name_template.data(), O_CLOEXEC);
}

ssize_t fs_write(int fd, const void* data, std::size_t size)
{
    return fails(file_call::write) ? -1 : write(fd, data, size);
}

ssize_t fs_pwrite(int fd, const void* data, std::size_t size, off_t at)
{
    return fails(file_call::write) ? -1 : pwrite(fd, data, size, at);
}

int fs_fsync(int fd)
{
    return fails(file_call::sync) ? -1 : fsync(fd);
}

int fs_rename(const char* from, const char* to)
{
    return fails(file_call::rename) ? -1 : std::rename(from, to);
}

int fs_rename_new(const char* from, const char* to)
{
    if (fails(file_call::rename)) {
        return -1;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Other errors, EEXIST among them, are final; only a missing flag or system call leads to the
    // link below.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without the flag: a hard link is made only where no
    // name is, and the temporary name goes after it.
    if (link(from, to) != 0) {
        return -1;
    }
    // Called directly, so the whole operation counts as one rename and no unlink.
    unlink(from);
    return 0;
}

int fs_unlink(const char* path)
{
    return fails(file_call::unlink) ? -1 : unlink(path);
}

int fs_close(int fd)
{
    if (fails(file_call::close)) {
        close(fd);  // the descriptor goes all the same, as after EIO
        // Set again because the real close may have overwritten errno.
        errno = planned_error.load();
        return -1;
    }
    return close(fd);
}

int fs_chmod(const char* path, unsigned mode)
{
    return fails(file_call::chmod) ? -1 : chmod(path, static_cast<mode_t>(mode));
}

int fs_ftruncate(int fd, off_t size)
{
    return fails(file_call::truncate) ? -1 : ftruncate(fd, size);
}

// Counts as one open and, if that succeeds, one sync; the close is not counted.
int fs_sync_folder(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "run.db" has an empty parent, which means the current folder.
    const std::string folder = parent.empty() ? "." : parent.string();
    const int fd = fs_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = fs_fsync(fd);
    // Kept across close, which could otherwise replace the sync's error.
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

const char* store_vfs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        real_vfs = sqlite3_vfs_find(nullptr);
        // Copying the default VFS keeps its remaining methods; only the fields set below differ.
        shim_vfs = *real_vfs;
        shim_vfs.pNext = nullptr;
        shim_vfs.zName = "abc_store";
        // SQLite allocates this many bytes per file. With a 16-byte shim_file and a real file of
        // 120, it is 136, and shim_open places the real file at offset 16.
        shim_vfs.szOsFile = static_cast<int>(sizeof(shim_file)) + real_vfs->szOsFile;
        shim_vfs.xOpen = shim_open;
        shim_vfs.xDelete = shim_delete;
        // The 0 leaves the default VFS in place, so only connections that ask for this name go
        // through the shim.
        sqlite3_vfs_register(&shim_vfs, 0);
    });
    return shim_vfs.zName;
}

}  // namespace abc
