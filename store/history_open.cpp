// Opening a history: as its one owner, or to read it beside one; its
// journals left as they were found when it is only read or refused.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <unistd.h>

#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/history_db.hpp"
#include "store/history_file.hpp"
#include "store/safe_file.hpp"

namespace abc {

std::string uri_of(const std::string& path)
{
    std::string uri = "file:";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            uri += hex;
        }
    }
    return uri;
}

std::string first_line(std::string_view said)
{
    std::string line(said.substr(0, std::min(said.find_first_of("\r\n"), said.size())));
    constexpr std::size_t most = 160;
    if (line.size() > most) {
        line = line.substr(0, most) + "...";
    }
    return line;
}

void history_deleter::operator()(run_history* h) const
{
    const bool tidy = !h->writing && !h->had_journals;
    const std::string path = h->path;
    const int owner = h->owner_fd;
    delete h;
    std::error_code ec;
    if (tidy && std::filesystem::file_size(path + "-wal", ec) == 0 && !ec) {
        fs_unlink((path + "-wal").c_str());
        fs_unlink((path + "-shm").c_str());
    }
    if (owner >= 0) {
        fs_close(owner);
    }
}

history_handle open_history(const std::string& path, stored_run& run, std::string& problem,
                            history_access access)
{
    file_target t;
    problem = usable_target(path, file_use::history, t);
    if (!problem.empty()) {
        return nullptr;
    }
    if (t.kind == file_target::absent) {
        problem = quote(path) + " does not exist";
        return nullptr;
    }
    const std::string not_ours = quote(path) + " is not an abc_smc history";
    const std::string damaged = quote(path) + " is damaged: ";
    try {
        std::error_code ec;
        const bool has_wal = std::filesystem::exists(t.path + "-wal", ec);
        const bool had_journals = has_wal || std::filesystem::exists(t.path + "-shm", ec);
        // An owner opens the file for writing where it can; a reader, or an
        // owner in a folder it cannot write, reads it as it lies (SQLite
        // cannot make the journals it reads with in such a folder, and a
        // file whose write-ahead log is empty needs none).
        bool read_only = access == history_access::read;
        fd_guard owner;
        if (access == history_access::own) {
            owner.fd = open_owned(t.path, path, read_only, problem);
            if (owner.fd < 0) {
                return nullptr;
            }
        } else {
            // A reader keeps no lock, and never stands in an owner's way.
        }
        const std::string folder = std::filesystem::path(t.path).parent_path().string();
        const bool folder_fixed = ::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0;
        history_handle h;
        if (read_only && folder_fixed && !has_wal) {
            h.reset(new run_history(uri_of(t.path) + "?immutable=1",
                                    SQLite::OPEN_READONLY | SQLite::OPEN_URI));
            h->path = t.path;
        } else {
            h.reset(new run_history(t.path,
                                    read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE));
        }
        h->owner_fd = owner.release();
        h->read_only = read_only;
        h->had_journals = had_journals || folder_fixed;
        // Nothing may change in a file that is refused: no checkpoint of its
        // write-ahead log into it on closing, until it is written to.
        sqlite3_db_config(h->db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (h->db.execAndGet("PRAGMA application_id").getInt() != application_id) {
            problem = not_ours;
            return nullptr;
        }
        h->schema = h->db.execAndGet("PRAGMA user_version").getInt();
        if (h->schema > HISTORY_SCHEMA) {
            problem = quote(path) + " has the history schema " + std::to_string(h->schema)
                    + ", newer than this program's " + std::to_string(HISTORY_SCHEMA);
            return nullptr;
        }
        if (h->schema < 1) {
            problem = not_ours;
            return nullptr;
        }
        const std::string check = h->db.execAndGet("PRAGMA integrity_check").getString();
        if (check != "ok") {
            problem = damaged + check.substr(0, check.find('\n'));
            return nullptr;
        }
        read_run(*h, run);
        return h;
    } catch (const damaged_history& e) {
        problem = damaged + e.what();
        return nullptr;
    } catch (const std::exception& e) {
        problem = quote(path) + " cannot be read as an abc_smc history: " + first_line(e.what());
        return nullptr;
    }
}

}  // namespace abc
