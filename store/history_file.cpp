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
#include "store/file_locks.hpp"
#include "store/safe_file.hpp"

namespace abc {

bool history_or_journal(const std::string& name, const std::string& db)
{
    const file_target t = resolve_file(db);
    const std::string base = t.path.empty() ? db : t.path;
    // The empty suffix tests the history itself; both spellings are tried because a link may lie
    // in another folder than its target.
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
    // A FIFO or a device is no history, and is not read here: what it holds
    // is read once, by the reader of its text.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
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
            // The result is ignored because ownership rests on the first byte; without this mark
            // only the process id in the refusal is lost.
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
    // A shared holder leaves no mark, so the id can be 0 and is then omitted.
    const long pid = owner_pid(fd);
    return quote(name) + " is in use by another run"
         + (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string())
         + "; a history has one writer at a time";
}

std::string remove_journals(const std::string& path)
{
    for (const char* suffix : journal_suffixes) {
        const std::string j = path + suffix;
        // A journal that is already absent counts as removed.
        if (fs_unlink(j.c_str()) != 0 && errno != ENOENT) {
            return "cannot remove " + quote(j) + ": " + std::strerror(errno);
        }
    }
    return {};
}

std::string remove_temp_history(const std::string& temp)
{
    std::string problem = remove_journals(temp);
    if (fs_unlink(temp.c_str()) != 0 && errno != ENOENT && problem.empty()) {
        problem = "cannot remove " + quote(temp) + ": " + std::strerror(errno);
    }
    return problem;
}

std::string remove_stale_temps(const std::string& path)
{
    namespace fs = std::filesystem;
    std::string problem;
    const auto note = [&problem](const std::string& what) {
        problem += (problem.empty() ? "" : "; ") + what;
    };
    const auto unlink_or_say = [&note](const std::string& name) {
        if (fs_unlink(name.c_str()) != 0 && errno != ENOENT) {
            note("cannot remove the stale " + quote(name) + ": " + std::strerror(errno));
        }
    };
    // The journals of a temporary gone already: its own, and those of an
    // old history moved aside under its name, left by a process killed
    // once its new history had taken the name.
    const temps_beside names(path);
    const std::size_t temp_size = names.prefix.size() + temps_beside::random_part;
    std::error_code ec;
    for (fs::directory_iterator it(names.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (leaf.size() <= temp_size || leaf.rfind(names.prefix, 0) != 0) {
            continue;
        }
        std::string suffix = leaf.substr(temp_size);
        const bool aside = suffix.rfind("-old", 0) == 0;
        if (aside) {
            suffix.erase(0, 4);
        }
        bool journal = false;
        for (const char* j : journal_suffixes) {
            journal = journal || suffix == j;
        }
        const std::string temp = (names.folder / leaf.substr(0, temp_size)).string();
        std::error_code gone;
        if (journal && !fs::exists(temp, gone) && !gone) {
            unlink_or_say(it->path().string());
        }
    }
    for (const std::string& temp : stale_temps(path)) {
        // A temporary of a history is locked while it is made; one that is
        // neither empty nor an SQLite file is some other program's.
        std::error_code size_ec;
        if (fs::file_size(temp, size_ec) != 0 && !looks_like_sqlite(temp)) {
            continue;
        }
        // Killed before its new history took the name: the journals of the
        // old history it was replacing stay, named, since only the user can
        // tell whether that history is still the one they belong to (put
        // back beside another file, a journal would be applied to it).
        for (const char* j : journal_suffixes) {
            const std::string moved = temp + "-old" + j;
            std::error_code there;
            if (fs::exists(moved, there)) {
                note(quote(moved) + " is the journal " + quote(path + j)
                     + " of the history a killed run was replacing: move it back if that "
                       "history is still the one it replaced, or remove it");
            }
        }
        const std::string removed = remove_temp_history(temp);
        if (!removed.empty()) {
            note(removed);
        }
    }
    return problem;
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
