#include "store/safe_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/file_locks.hpp"

namespace abc {

namespace {

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The descriptor a name stands for when it is one of this process's:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and
// /proc/PID/fd/N with this process's PID; otherwise -1. Opening such a name
// again would give a new, truncating description of a file (or fail for a
// socket), where the user means the descriptor itself.
int descriptor_of(std::string_view name)
{
    if (name == "/dev/stdin") {
        return 0;
    }
    if (name == "/dev/stdout") {
        return 1;
    }
    if (name == "/dev/stderr") {
        return 2;
    }
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string_view prefix :
         {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
          std::string_view(own)}) {
        if (name.substr(0, prefix.size()) == prefix) {
            const std::string_view digits = name.substr(prefix.size());
            int fd = -1;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
            if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && fd >= 0) {
                return fd;
            }
        }
    }
    return -1;
}

std::string write_all(int fd, std::string_view content, const std::string& name)
{
    std::size_t done = 0;
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at byte
    // 4 with 6 left. An interrupted write is repeated, and empty content makes no call.
    while (done < content.size()) {
        const ssize_t n = fs_write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR) {
            return system_error("cannot write " + quote(name));
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    return {};
}

}  // namespace

file_target resolve_file(const std::string& name)
{
    namespace fs = std::filesystem;
    file_target t;
    std::string path = name;
    // The kernel's own limit on links followed in one lookup.
    for (int hop = 0; hop < 40; ++hop) {
        const int fd = descriptor_of(path);
        if (fd >= 0) {
            t.path = path;
            if (fcntl(fd, F_GETFD) == -1) {
                t.problem = quote(name) + " names descriptor " + std::to_string(fd)
                          + ", which is not open";
                return t;
            }
            t.kind = file_target::descriptor;
            t.fd = fd;
            return t;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                t.kind = file_target::absent;
                t.path = path;
            } else {
                t.problem = system_error("cannot look up " + quote(path));
            }
            return t;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) {
                t.problem = "cannot read the link " + quote(path) + ": " + ec.message();
                return t;
            }
            path = target.is_absolute() ? target.string()
                                        : (fs::path(path).parent_path() / target).string();
            continue;
        }
        t.path = path;
        t.kind = S_ISREG(st.st_mode) ? file_target::regular
               : S_ISDIR(st.st_mode) ? file_target::directory
                                     : file_target::special;
        return t;
    }
    t.problem = quote(name) + " is a loop of symbolic links";
    return t;
}

std::string make_temp_beside(const std::string& path, temp_file& temp)
{
    const std::filesystem::path p(path);
    // A bare name has an empty parent: out.csv gives the pattern ./.out.csv.XXXXXX.
    const std::filesystem::path dir = p.parent_path().empty() ? "." : p.parent_path();
    std::string leaf = ".";
    leaf += p.filename().string();
    leaf += ".XXXXXX";
    std::string name = (dir / leaf).string();
    const int fd = fs_mkstemp(name);
    if (fd < 0) {
        return system_error("cannot create a file beside " + quote(path));
    }
    // Filled only on success: after a failure the name stays empty and fd -1, which close_output
    // reads as nothing to remove.
    temp.name = std::move(name);
    temp.fd = fd;
    return {};
}

std::string move_into_place(const std::string& temp, const std::string& path, unsigned mode)
{
    std::string problem;
    if (fs_chmod(temp.c_str(), mode) != 0) {
        problem = system_error("cannot set the mode of " + quote(temp));
    } else if (fs_rename(temp.c_str(), path.c_str()) != 0) {
        problem = system_error("cannot rename " + quote(temp) + " to " + quote(path));
    }
    if (!problem.empty()) {
        const std::string removed = remove_temp(temp);
        problem += removed.empty() ? removed : "; and " + removed;
    }
    return problem;
}

std::string remove_temp(const std::string& temp)
{
    if (fs_unlink(temp.c_str()) == 0 || errno == ENOENT) {
        return {};
    }
    return system_error("cannot remove " + quote(temp)) + ", which stays";
}

unsigned new_file_mode()
{
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string usable_target(const std::string& name, file_use use, file_target& t)
{
    t = resolve_file(name);
    switch (t.kind) {
    case file_target::unusable:
        return t.problem;
    case file_target::directory:
        return quote(name) + " is a directory";
    case file_target::descriptor:
    case file_target::special:
        if (use == file_use::history) {
            return quote(name) + " is not a regular file; a history is a file of its own";
        }
        if (t.kind == file_target::descriptor) {
            // A descriptor can be open and still only for reading, as standard input often is.
            const int flags = fcntl(t.fd, F_GETFL);
            if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
                return quote(name) + " names descriptor " + std::to_string(t.fd)
                     + ", which is not open for writing";
            }
        } else if (access(t.path.c_str(), W_OK) != 0) {
            return system_error("cannot write " + quote(name));
        }
        return {};
    // The permissions of an existing file are not asked for, since a rename needs the right to
    // write in the folder, which make_temp_beside finds out.
    case file_target::absent:
    case file_target::regular:
        break;
    }
    return {};
}

std::string check_output_path(const std::string& name)
{
    file_target t;
    std::string problem = usable_target(name, file_use::result, t);
    if (!problem.empty() || (t.kind != file_target::absent && t.kind != file_target::regular)) {
        return problem;
    }
    temp_file temp;
    problem = make_temp_beside(t.path, temp);
    if (problem.empty()) {
        fs_close(temp.fd);
        if (fs_unlink(temp.name.c_str()) != 0) {
            problem = system_error("cannot remove the trial file " + quote(temp.name));
        }
    }
    return problem;
}

namespace {

// A killed run's temporaries beside a result file: those no live process
// writes (file_locks.hpp: stale_temps) and that are empty or begin as every
// file the program writes does. Returns what could not be removed, or "".
std::string sweep_result_temps(const std::string& path)
{
    std::string problem;
    for (const std::string& temp : stale_temps(path)) {
        const int fd = fs_open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        constexpr std::string_view lead = "# abc_smc ";
        char head[16] = {};
        const ssize_t n = read(fd, head, lead.size());
        fs_close(fd);
        if (n != 0 && std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0) != lead) {
            continue;  // some other program's
        }
        if (fs_unlink(temp.c_str()) != 0 && errno != ENOENT) {
            problem += (problem.empty() ? "" : "; ")
                     + system_error("cannot remove the stale " + quote(temp));
        }
    }
    return problem;
}

}  // namespace

std::string open_output(const std::string& name, output_file& f)
{
    f.name = name;
    const std::string problem = usable_target(name, file_use::result, f.target);
    if (!problem.empty()) {
        return problem;
    }
    if (f.target.kind == file_target::descriptor) {
        f.fd = f.target.fd;
        return {};
    }
    if (f.target.kind == file_target::special) {
        f.fd = fs_open(f.target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return f.fd < 0 ? system_error("cannot open " + quote(name)) : std::string();
    }
    f.note = sweep_result_temps(f.target.path);
    const std::string made = make_temp_beside(f.target.path, f.temp);
    f.fd = f.temp.fd;
    // Locked while it is written, so that no sweep takes it for a killed
    // run's; a file system without such locks keeps none.
    if (made.empty()) {
        lock_range(f.fd, F_WRLCK, owner_byte, 1);
    }
    return made;
}

std::string write_output(output_file& f, std::string_view piece)
{
    return write_all(f.fd, piece, f.temp.name.empty() ? f.name : f.temp.name);
}

std::string close_output(output_file& f, bool keep)
{
    std::string problem;
    if (f.target.kind == file_target::descriptor) {
        return {};  // the descriptor is the process's, and stays open
    }
    if (f.temp.name.empty()) {
        if (f.fd >= 0 && fs_close(f.fd) != 0 && keep) {
            problem = system_error("cannot write " + quote(f.name));
        }
        f.fd = -1;
        return problem;
    }
    // A replaced file keeps its permissions; a new one gets a new file's.
    struct stat old {};
    const unsigned mode =
        f.target.kind == file_target::regular && stat(f.target.path.c_str(), &old) == 0
            ? (old.st_mode & 07777)
            : new_file_mode();
    if (keep && fs_fsync(f.fd) != 0) {
        problem = system_error("cannot write " + quote(f.temp.name));
    }
    if (fs_close(f.fd) != 0 && keep && problem.empty()) {
        problem = system_error("cannot write " + quote(f.temp.name));
    }
    f.fd = -1;
    if (!keep || !problem.empty()) {
        const std::string removed = remove_temp(f.temp.name);
        return problem.empty() || removed.empty() ? problem + removed
                                                  : problem + "; and " + removed;
    }
    return move_into_place(f.temp.name, f.target.path, mode);
}

std::string write_output_file(const std::string& name, std::string_view content)
{
    output_file f;
    std::string problem = open_output(name, f);
    if (problem.empty()) {
        problem = write_output(f, content);
    }
    // Runs after a failed open or write as well, with keep false, so that a temporary file does
    // not stay behind.
    const std::string closing = close_output(f, problem.empty());
    return problem.empty() ? closing : problem;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    // stat follows links, so a link equals its target, and two hard links of one file are equal as
    // well.
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ec;
    // Resolves a dangling link to the path it points to; where the lookup failed and left no path,
    // the name itself is compared.
    const auto where = [&ec](const std::string& name) {
        const file_target t = resolve_file(name);
        const std::string& path = t.path.empty() ? name : t.path;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
    };
    const std::filesystem::path pa = where(a);
    const std::filesystem::path pb = where(b);
    return !ec && pa == pb;
}

}  // namespace abc
