// The files of a history besides its SQLite content: the journals SQLite
// keeps beside it, the lock that makes one process its owner, the temporary
// files a new history is made in, and the sniff that tells a history from
// a CSV sample.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace abc {

// The journals SQLite keeps beside a database, by their suffixes.
inline constexpr const char* journal_suffixes[] = {"-wal", "-shm", "-journal"};

// Whether name is the history at db or one of its journals, which SQLite
// keeps beside the file it opened (a link's target): either name may be a
// link, and neither need exist yet.
bool history_or_journal(const std::string& name, const std::string& db);

// Reads the first n bytes of the file at path into `to`; false when it
// cannot be opened or holds fewer.
bool read_head(const std::string& path, char* to, std::size_t n);

// Whether the file at path is a regular file that begins as every SQLite
// file does.
bool looks_like_sqlite(const std::string& path);

// Closes a descriptor when it goes out of scope, unless released.
struct fd_guard {
    int fd = -1;
    ~fd_guard();
    int release();
};

// Opens path for its owner and takes the owner's lock (take_owner), for
// writing where the file and its folder can be written, otherwise for
// reading only (`read_only` says which); `name` is how messages name it.
// The name must still lead to the file locked, or a file renamed over it
// meanwhile would go unowned. Returns the descriptor, or -1 with `problem`
// saying why.
int open_owned(const std::string& path, const std::string& name, bool& read_only,
               std::string& problem);

// Moves an old history's journals aside under a temporary's name, so that
// a new file made there cannot take them for its own, and back if the new
// one does not take the old one's place.
struct journals_aside {
    std::string from;
    std::string to;
    std::vector<std::string> moved;

    // Returns what went wrong (having moved back what it moved), or "".
    std::string move(const std::string& old_path, const std::string& temp);
    void restore();
    void drop();
};

// The owner's lock, on an open descriptor of the history: a lock of the
// open file description (the kernel drops it when the last descriptor
// closes or the process ends, however it ends, and closing another
// descriptor of the file does not), far past the bytes SQLite locks, so
// that readers and SQLite's own locks never meet it. Beside it a second
// lock at an offset that is the owner's process id, so that a refused
// process can name the owner. `shared`: for a descriptor open only for
// reading, a lock that still conflicts with every owner's. Returns "" or
// why it was refused, naming the file as `name` and the owner's process id
// where it can be found; "" also on a file system that keeps no locks.
std::string take_owner(int fd, const std::string& name, bool shared = false);

// Removes the journals beside path; returns what went wrong, or "".
std::string remove_journals(const std::string& path);

// Removes a temporary history and its journals; returns what could not
// be removed, or "".
std::string remove_temp_history(const std::string& temp);

// Removes the hidden temporaries beside path (`.name.XXXXXX` and their
// journals) that a process killed while making a history there left: those
// no live process holds the lock of (file_locks.hpp: stale_temps), and
// journals whose temporary is gone. Returns, to be noted, what it could not
// remove and the journals of an old history a killed replacement had moved
// aside, which stay; or "".
std::string remove_stale_temps(const std::string& path);

}  // namespace abc
