// The files of a history besides its SQLite content: the journals SQLite
// keeps beside it, the lock that makes one process its owner, the temporary
// files a new history is made in, and the sniff that tells a history from
// a CSV sample.
#pragma once

#include <string>

// The journals SQLite keeps beside a database, by their suffixes.
inline constexpr const char* journal_suffixes[] = {"-wal", "-shm", "-journal"};

// Whether name is the history at db or one of its journals, which SQLite
// keeps beside the file it opened (a link's target): either name may be a
// link, and neither need exist yet.
bool history_or_journal(const std::string& name, const std::string& db);

// Whether the file at path is a regular file that begins as every SQLite
// file does.
bool looks_like_sqlite(const std::string& path);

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

// Removes a temporary history and its journals.
void remove_temp_history(const std::string& temp);

// Removes the hidden temporaries beside path (`.name.XXXXXX` and their
// journals) that a process killed while making a history there left: those
// no live process holds the lock of, and older than a few seconds, so that
// one just made and not yet locked is never taken for such.
void remove_stale_temps(const std::string& path);
