// Locks of open file descriptions, and what they tell of the hidden
// temporaries a file is made in beside its name. A lock of an open file
// description is dropped by the kernel when the last descriptor of it
// closes or the process ends, however it ends, and closing another
// descriptor of the file does not drop it: a file locked so is one a live
// process is writing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace abc {

// The byte the owner of a file (a history's run, a temporary's writer)
// locks: past SQLite's lock bytes (from 2^30) and past any file this
// program makes, which a lock need not reach. Beside it a range whose
// offset is the owner's process id.
inline constexpr off_t owner_byte = off_t{1} << 40;
// Linux keeps process ids below 2^22.
inline constexpr off_t pid_span = off_t{1} << 23;

// A lock of `type` (F_RDLCK, F_WRLCK) on the range; false when refused or
// when the file system keeps no such locks (errno says which).
bool lock_range(int fd, short type, off_t start, off_t length);

// The process id of the owner's mark on fd's file, or 0 when none shows.
long owner_pid(int fd);

// Whether another open description holds the owner's byte of fd's file;
// true also when the file system cannot tell, so that nothing is taken for
// stale that may be in use.
bool held_elsewhere(int fd);

// Where the hidden temporaries beside path lie and how their names begin:
// its folder, and `.name.` before mkstemp's six characters.
struct temps_beside {
    std::filesystem::path folder;
    std::string prefix;
    static constexpr std::size_t random_part = 6;

    explicit temps_beside(const std::string& path);
};

// The hidden temporaries beside path (`.name.XXXXXX`, mkstemp's name) that
// no live process writes: regular files nobody holds the owner's byte of,
// and unchanged for `settle_seconds`, so that one just made and not yet
// locked is never taken for such. Their names, for the caller to judge by
// their content and remove.
inline constexpr int settle_seconds = 10;
std::vector<std::string> stale_temps(const std::string& path);

}  // namespace abc
