#include "store/file_locks.hpp"

#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "store/file_calls.hpp"

namespace abc {

bool lock_range(int fd, short type, off_t start, off_t length)
{
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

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

bool held_elsewhere(int fd)
{
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = owner_byte;
    lk.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lk) != 0 || lk.l_type != F_UNLCK;
}

temps_beside::temps_beside(const std::string& path)
{
    const std::filesystem::path p(path);
    folder = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    prefix.push_back('.');
    prefix += p.filename().string();
    prefix.push_back('.');
}

std::vector<std::string> stale_temps(const std::string& path)
{
    namespace fs = std::filesystem;
    const temps_beside names(path);
    std::vector<std::string> stale;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(names.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        std::error_code kind;
        if (leaf.size() != names.prefix.size() + temps_beside::random_part
            || leaf.rfind(names.prefix, 0) != 0 || !it->is_regular_file(kind)) {
            continue;
        }
        const std::string temp = it->path().string();
        std::error_code age;
        const auto changed = fs::last_write_time(temp, age);
        if (age || now - changed < std::chrono::seconds(settle_seconds)) {
            continue;
        }
        const int fd = fs_open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        const bool in_use = held_elsewhere(fd);
        fs_close(fd);
        if (!in_use) {
            stale.push_back(temp);
        }
    }
    return stale;
}

}  // namespace abc
