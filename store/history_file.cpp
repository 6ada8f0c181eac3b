#include "store/history_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/safe_file.hpp"

namespace abc {

namespace {

// Past SQLite's lock bytes (from 2^30) and past any file this program
// makes, which a lock need not reach.
constexpr off_t owner_byte = off_t{1} << 40;
// Linux keeps process ids below 2^22.
constexpr off_t pid_span = off_t{1} << 23;

bool lock_range(int fd, short type, off_t start, off_t length)
{
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

// The owner's process id from its mark on fd's file, or 0 when none shows.
long owner_pid(int fd)
{
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = owner_byte + 1;
    lk.l_len = pid_span;
    if (fcntl(fd, F_OFD_GETLK, &lk) != 0 || lk.l_type == F_UNLCK) {
        return 0;
    }
    return static_cast<long>(lk.l_start - owner_byte - 1);
}

bool held_by_other(int fd)
{
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = owner_byte;
    lk.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}

}  // namespace

bool history_or_journal(const std::string& name, const std::string& db)
{
    const file_target t = resolve_file(db);
    const std::string base = t.path.empty() ? db : t.path;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (same_file(name, db + suffix) || same_file(name, base + suffix)) {
            return true;
        }
    }
    return false;
}

bool read_head(const std::string& path, char* to, std::size_t n)
{
    const fd_guard fd{fs_open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        return false;
    }
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd.fd, to + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool looks_like_sqlite(const std::string& path)
{
    char magic[16] = {};
    return read_head(path, magic, sizeof magic) && std::memcmp(magic, "SQLite format 3", 16) == 0;
}

fd_guard::~fd_guard()
{
    if (fd >= 0) {
        fs_close(fd);
    }
}

int fd_guard::release()
{
    return std::exchange(fd, -1);
}

std::string take_owner(int fd, const std::string& name, bool shared)
{
    const short type = shared ? F_RDLCK : F_WRLCK;
    if (lock_range(fd, type, owner_byte, 1)) {
        if (!shared) {
            lock_range(fd, F_WRLCK, owner_byte + 1 + getpid(), 1);
        }
        return {};
    }
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) {
        // A file system that keeps no such locks: the run goes on, as it
        // did before there were owners, rather than not at all.
        return {};
    }
    if (errno != EAGAIN && errno != EACCES) {
        return "cannot lock " + quote(name) + ": " + std::strerror(errno);
    }
    const long pid = owner_pid(fd);
    return quote(name) + " is in use by another run"
         + (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string())
         + "; a history has one writer at a time";
}

std::string remove_journals(const std::string& path)
{
    for (const char* suffix : journal_suffixes) {
        const std::string j = path + suffix;
        if (fs_unlink(j.c_str()) != 0 && errno != ENOENT) {
            return "cannot remove " + quote(j) + ": " + std::strerror(errno);
        }
    }
    return {};
}

void remove_temp_history(const std::string& temp)
{
    remove_journals(temp);
    fs_unlink(temp.c_str());
}

void remove_stale_temps(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path p(path);
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::string prefix = ".";
    prefix += p.filename().string();
    prefix += '.';
    constexpr std::size_t random_part = 6;  // mkstemp's XXXXXX
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (leaf.size() < prefix.size() + random_part || leaf.rfind(prefix, 0) != 0
            || !it->is_regular_file(ec)) {
            continue;
        }
        const std::string temp = (folder / leaf.substr(0, prefix.size() + random_part)).string();
        if (leaf.size() > prefix.size() + random_part) {
            // A journal whose temporary is gone already.
            const std::string suffix = leaf.substr(prefix.size() + random_part);
            bool journal = false;
            for (const char* j : journal_suffixes) {
                journal = journal || suffix == j;
            }
            std::error_code gone;
            if (journal && !fs::exists(temp, gone) && !gone) {
                const std::string name = it->path().string();
                fs_unlink(name.c_str());
            }
            continue;
        }
        std::error_code age_ec;
        const auto changed = fs::last_write_time(temp, age_ec);
        if (age_ec || now - changed < std::chrono::seconds(10)) {
            continue;
        }
        const int fd = fs_open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        // A temporary of a history is locked while it is made; one that is
        // neither empty nor an SQLite file is some other program's.
        struct stat st {};
        const bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
        const bool stale = !held_by_other(fd) && (empty || looks_like_sqlite(temp));
        fs_close(fd);
        if (stale) {
            remove_temp_history(temp);
        }
    }
}

int open_owned(const std::string& path, const std::string& name, bool& read_only,
               std::string& problem)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    read_only = access(path.c_str(), W_OK) != 0
             || access(folder.empty() ? "." : folder.c_str(), W_OK) != 0;
    fd_guard fd{fs_open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC)};
    if (fd.fd < 0) {
        problem = "cannot open " + quote(name) + ": " + std::strerror(errno);
        return -1;
    }
    problem = take_owner(fd.fd, name, read_only);
    if (!problem.empty()) {
        return -1;
    }
    struct stat held {};
    struct stat now {};
    if (fstat(fd.fd, &held) != 0 || stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino
        || held.st_dev != now.st_dev) {
        problem = quote(name) + " was replaced while it was opened; try again";
        return -1;
    }
    return fd.release();
}


std::string journals_aside::move(const std::string& old_path, const std::string& temp)
{
    from = old_path;
    to = temp + "-old";
    std::error_code ec;
    for (const char* suffix : journal_suffixes) {
        if (!std::filesystem::exists(from + suffix, ec)) {
            continue;
        }
        if (fs_rename((from + suffix).c_str(), (to + suffix).c_str()) != 0) {
            const std::string problem =
                "cannot move " + quote(from + suffix) + " aside: " + std::strerror(errno);
            restore();
            return problem;
        }
        moved.emplace_back(suffix);
    }
    return {};
}

void journals_aside::restore()
{
    for (const std::string& suffix : moved) {
        fs_rename((to + suffix).c_str(), (from + suffix).c_str());
    }
    moved.clear();
}

void journals_aside::drop()
{
    for (const std::string& suffix : moved) {
        fs_unlink((to + suffix).c_str());
    }
    moved.clear();
}

}  // namespace abc
