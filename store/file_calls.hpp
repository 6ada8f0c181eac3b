// The system calls the store makes on files, behind one seam: every open,
// write, sync, rename, unlink, close, mode change and truncation of a
// history or a result file goes through these functions, SQLite's own
// included (its files are opened through a VFS that passes its writes,
// syncs and truncations here). A test plans a failure at any one call and
// sees what the store leaves behind, the way storage engines test their
// file layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace abc {

enum class file_call { open, write, sync, rename, unlink, close, chmod, truncate };
inline constexpr int file_call_kinds = 8;

// The n-th call (from 1) of `call` after the plan fails with `error`,
// changing nothing; at 0 none does. A new plan restarts every count.
struct file_fault {
    file_call call = file_call::write;
    std::int64_t at = 0;
    int error = 5;  // EIO
};
void plan_fault(const file_fault& fault);

// Calls of this kind since the last plan, the failed one included.
std::int64_t calls_made(file_call call);

// Each returns what the system call returns, -1 with errno set on failure.
int fs_open(const char* path, int flags, unsigned mode = 0);
int fs_mkstemp(std::string& name_template);  // the template's XXXXXX filled in
ssize_t fs_write(int fd, const void* data, std::size_t size);
ssize_t fs_pwrite(int fd, const void* data, std::size_t size, off_t at);
int fs_fsync(int fd);
int fs_rename(const char* from, const char* to);
// As fs_rename, but fails with EEXIST when `to` exists, atomically.
int fs_rename_new(const char* from, const char* to);
int fs_unlink(const char* path);
int fs_close(int fd);
int fs_chmod(const char* path, unsigned mode);
int fs_ftruncate(int fd, off_t size);

// Syncs the folder holding path, so that a name just made or renamed there
// survives a power failure.
int fs_sync_folder(const std::string& path);

// The name of the SQLite VFS whose files go through the seam; registered on
// first use, over the default VFS.
const char* store_vfs();

}  // namespace abc
