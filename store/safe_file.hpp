// Writing a file safely, and telling whether two names are one file: the
// one place where the CSV sample and the history are made.
//
// A result file appears under its name only when complete: it is written
// under a temporary name in the same folder and renamed into place. What is
// renamed over is always a regular file: a symbolic link stays a link and
// the file it points to is replaced; a device, a FIFO or a descriptor of the
// process (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written through, as
// a shell redirection would, since renaming over it would destroy it.
#pragma once

#include <string>
#include <string_view>

namespace abc {

// Where a file name leads once its symbolic links are followed.
struct file_target {
    enum kind_type {
        absent,      // nothing there yet: a new regular file is made at `path`
        regular,     // a regular file at `path`, replaced by renaming onto it
        descriptor,  // one of the process's open descriptors, `fd`
        special,     // a device, a FIFO or a socket at `path`, written in place
        directory,
        unusable,  // a loop of links, or a name that cannot be looked up
    } kind = unusable;
    std::string path;  // the final name: the links' target
    int fd = -1;
    std::string problem;  // unusable: why
};

file_target resolve_file(const std::string& name);

// What a name is wanted for: a result file may be written through a
// device, a FIFO or a descriptor; a history must be a regular file (or
// nothing yet), since an SQLite file cannot be a device and renaming over
// one would destroy it.
enum class file_use { result, history };

// Resolves name into t and says what makes it unfit for the use, or "":
// the one place that judges a name by the kind of file it leads to.
std::string usable_target(const std::string& name, file_use use, file_target& t);

// A new private file beside path, under a hidden temporary name in the same
// folder, so that moving it onto path stays within one file system. On
// success fills name and returns an empty string; the caller closes fd.
struct temp_file {
    std::string name;
    int fd = -1;
};
std::string make_temp_beside(const std::string& path, temp_file& temp);

// Gives the temporary file the mode and renames it onto path, where it
// replaces what was there at once, whole; on failure removes it. Returns
// what went wrong, or an empty string.
std::string move_into_place(const std::string& temp, const std::string& path, unsigned mode);

// Removes a temporary file; returns "" once it is gone, otherwise what
// stops it ("cannot remove ..., which stays").
std::string remove_temp(const std::string& temp);

// Whether the result file can be written at name, tried at the start of a
// run so that a name that cannot serve is reported before the work rather
// than after it: a trial file made and removed beside it (one that cannot
// be removed is said). Returns what is wrong, or an empty string.
std::string check_output_path(const std::string& name);

// A result file written as it goes: opened where the name leads (a
// temporary file beside a regular file, locked while it is written, or the
// device, FIFO or descriptor itself), written in pieces, and closed: kept
// (renamed into place) or dropped (the temporary file removed; what was
// written through stays; a temporary that cannot be removed is said).
// Opening beside a regular file first removes a killed run's temporaries
// there: those no live process writes, unchanged for 10 s, empty or
// begun as the program's files begin.
struct output_file {
    file_target target;
    temp_file temp;
    int fd = -1;
    std::string name;  // as given, for messages
    std::string note;  // what of a killed run's temporaries could not be removed
};
std::string open_output(const std::string& name, output_file& f);
std::string write_output(output_file& f, std::string_view piece);
// Returns what went wrong: with `keep`, anything that kept the file from
// its place; without, a temporary that could not be removed.
std::string close_output(output_file& f, bool keep);

// Writes content to name as described above. Returns what went wrong, or
// an empty string; a failure leaves what was there before untouched, except
// where the name is written through.
std::string write_output_file(const std::string& name, std::string_view content);

// The mode a new file gets from the user's umask (mkstemp's are private).
unsigned new_file_mode();

// Whether two names lead to the same file: the same device and inode when
// both exist, otherwise the same path once links and dots are resolved.
bool same_file(const std::string& a, const std::string& b);

}  // namespace abc
