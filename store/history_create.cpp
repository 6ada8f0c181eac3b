// The history's schema, and a new history made whole beside its name
// before it takes that name.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>

#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/history_db.hpp"
#include "store/history_file.hpp"
#include "store/safe_file.hpp"

namespace abc {

namespace {

// The run table's columns of schema 2, as the migration to it rebuilds the
// table; later columns come with the later migrations.
constexpr const char* run_columns = R"sql(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    program_version TEXT NOT NULL,
    streams TEXT NOT NULL,
    seed INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('running', 'finished', 'failed', 'interrupted')),
    failure TEXT,
    iterations INTEGER,
    cpu_seconds REAL,
    died_out_share REAL,
    stopped_by TEXT
)sql";

}  // namespace

// A new history is brought from schema 2 to this one by the same
// migrations as an old file, so that the two never differ.
const std::string history_schema = std::string("CREATE TABLE run (") + run_columns + ");" + R"sql(
CREATE TABLE setting (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    is_default INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE iteration (
    iteration INTEGER PRIMARY KEY,
    tolerance REAL NOT NULL,
    ess REAL NOT NULL,
    resampled INTEGER NOT NULL,
    live INTEGER NOT NULL,
    sigma_birth REAL NOT NULL,
    sigma_mutation REAL NOT NULL,
    sigma_death REAL NOT NULL,
    birth_proposed INTEGER NOT NULL,
    birth_accepted INTEGER NOT NULL,
    mutation_proposed INTEGER NOT NULL,
    mutation_accepted INTEGER NOT NULL,
    death_proposed INTEGER NOT NULL,
    death_accepted INTEGER NOT NULL,
    resample_checks INTEGER NOT NULL,
    resamplings INTEGER NOT NULL,
    simulations INTEGER NOT NULL,
    elapsed_seconds REAL NOT NULL,
    reached_target INTEGER NOT NULL
);
CREATE TABLE particle (
    iteration INTEGER NOT NULL,
    particle INTEGER NOT NULL,
    birth REAL NOT NULL,
    mutation REAL NOT NULL,
    death REAL NOT NULL,
    log_weight REAL NOT NULL,
    hits INTEGER NOT NULL,
    PRIMARY KEY (iteration, particle)
) WITHOUT ROWID;
CREATE TABLE distance (
    iteration INTEGER NOT NULL,
    particle INTEGER NOT NULL,
    replicate INTEGER NOT NULL,
    distance REAL NOT NULL,
    PRIMARY KEY (iteration, particle, replicate)
) WITHOUT ROWID;
CREATE TABLE checkpoint (
    iteration INTEGER PRIMARY KEY,
    tolerance REAL NOT NULL,
    done INTEGER NOT NULL,
    simulations INTEGER NOT NULL,
    sigma_birth REAL NOT NULL,
    sigma_mutation REAL NOT NULL,
    sigma_death REAL NOT NULL,
    birth_proposed INTEGER NOT NULL,
    birth_accepted INTEGER NOT NULL,
    mutation_proposed INTEGER NOT NULL,
    mutation_accepted INTEGER NOT NULL,
    death_proposed INTEGER NOT NULL,
    death_accepted INTEGER NOT NULL,
    resample_checks INTEGER NOT NULL,
    resamplings INTEGER NOT NULL,
    ess REAL NOT NULL,
    stream BLOB,
    cpu_seconds REAL NOT NULL DEFAULT 0
);
CREATE TABLE observed (
    type INTEGER PRIMARY KEY,
    individuals INTEGER NOT NULL
);
)sql";

// What a history of an earlier schema needs to be of this one, step by
// step.
const std::string history_migrations[] = {
    // 2: a run can be interrupted; a finished one records the share of
    // its final replicates that died out and the rule that ended it; the
    // checkpoint keeps the processor seconds so far, so that a resumed run
    // counts the whole run's; the observed counts of a types file are kept.
    std::string("CREATE TABLE run_2 (") + run_columns + ");" + R"sql(
INSERT INTO run_2 SELECT *, NULL, NULL FROM run;
DROP TABLE run;
ALTER TABLE run_2 RENAME TO run;
ALTER TABLE checkpoint ADD COLUMN cpu_seconds REAL NOT NULL DEFAULT 0;
CREATE TABLE observed (
    type INTEGER PRIMARY KEY,
    individuals INTEGER NOT NULL
);
)sql",
    // 3: a finished run records what its sample rests on (its distinct
    // particles, and the fewest live particles of any iteration); an
    // iteration that is a step of a crossing records its alpha, and the
    // checkpoint the crossing under way and the fewest live particles so
    // far (NULL where an earlier schema did not count them). Each
    // checkpoint carries a checksum of the state it holds; those stored
    // before have none, and are judged by their values alone. The adaptive
    // sampler's choices per iteration (its bridge's level, its move's scale
    // factor and moves per particle) and what its next iteration starts
    // from; a finished run's simulations, every try included.
    R"sql(
ALTER TABLE run ADD COLUMN distinct_particles INTEGER;
ALTER TABLE run ADD COLUMN fewest_live INTEGER;
ALTER TABLE iteration ADD COLUMN crossing_alpha REAL;
ALTER TABLE checkpoint ADD COLUMN crossing_lower REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN crossing_upper REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN crossing_alpha REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN crossing_from INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN crossing_steps INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN fewest_live INTEGER;
ALTER TABLE checkpoint ADD COLUMN checksum INTEGER;
ALTER TABLE iteration ADD COLUMN bridge_level REAL NOT NULL DEFAULT 0;
ALTER TABLE iteration ADD COLUMN move_scale REAL NOT NULL DEFAULT 0;
ALTER TABLE iteration ADD COLUMN moves INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN bridge_level REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN bridge_upper REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN move_scale REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN moves INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN simulations INTEGER;
)sql",
    // 4: the checkpoint's flag is named for what it holds, as the
    // iteration's is.
    R"sql(
ALTER TABLE checkpoint RENAME COLUMN done TO reached_target;
)sql",
    // 5 (checksums_schema): every part carries a checksum (history_sums.cpp):
    // the run row its own and those of the settings with the observed counts
    // and of the final sample; every iteration its own; every checkpoint
    // its own, in place of the one before, and its population's. Computed
    // for what the file holds once the columns are there (seal_all).
    R"sql(
ALTER TABLE run ADD COLUMN settings_sum INTEGER;
ALTER TABLE run ADD COLUMN final_sum INTEGER;
ALTER TABLE run ADD COLUMN checksum INTEGER;
ALTER TABLE iteration ADD COLUMN checksum INTEGER;
ALTER TABLE checkpoint ADD COLUMN population_sum INTEGER;
)sql",
    // 6 (scales_schema): the scaled distance's scale of each statistic, with every stored
    // population (the histories before it scored the two numbers
    // unscaled, and hold none); what a finished run's final sample says of
    // each rate and ratio beside the prior (none for runs finished before).
    R"sql(
CREATE TABLE scale (
    iteration INTEGER NOT NULL,
    statistic TEXT NOT NULL,
    scale REAL NOT NULL,
    PRIMARY KEY (iteration, statistic)
) WITHOUT ROWID;
CREATE TABLE informed (
    quantity TEXT PRIMARY KEY,
    mean REAL NOT NULL,
    sd REAL,
    low REAL NOT NULL,
    median REAL NOT NULL,
    high REAL NOT NULL,
    prior_low REAL NOT NULL,
    prior_high REAL NOT NULL,
    contraction REAL NOT NULL,
    word TEXT NOT NULL
);
)sql",
    // 7 (scale_sums_schema): no table changes; each population's checksum
    // goes on over the scales stored with it, and the final sample's over
    // what it informs (history_sums.cpp), computed anew for what the file
    // holds (seal_all).
    R"sql(
-- checksums only
)sql",
};
static_assert(std::size(history_migrations) == HISTORY_SCHEMA - 1);

namespace {

// Whether the new history at temp is whole in its main file alone, as it
// will be renamed: no journal beside it (SQLite leaves one when a write or
// a sync failed, and its content would not go with the rename), and the
// file itself, read as it lies, holds what was written.
std::string check_new_history(const std::string& temp, std::size_t settings, std::size_t observed)
{
    std::error_code ec;
    for (const char* suffix : journal_suffixes) {
        if (std::filesystem::exists(temp + suffix, ec) || ec) {
            return "a journal " + quote(temp + suffix) + " stayed behind";
        }
    }
    // The file's header says WAL: bytes 18 and 19, the format versions, 2.
    char header[20] = {};
    const bool read = read_head(temp, header, sizeof header);
    if (!read || header[18] != 2 || header[19] != 2) {
        return "the file written is not in WAL mode";
    }
    SQLite::Database db(uri_of(temp) + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI,
                        0, store_vfs());
    const bool whole = db.execAndGet("PRAGMA integrity_check").getString() == "ok"
                    && db.execAndGet("PRAGMA application_id").getInt() == application_id
                    && db.execAndGet("PRAGMA user_version").getInt() == HISTORY_SCHEMA
                    && db.execAndGet("SELECT count(*) FROM run").getInt64() == 1
                    && db.execAndGet("SELECT count(*) FROM setting").getInt64()
                           == static_cast<std::int64_t>(settings)
                    && db.execAndGet("SELECT count(*) FROM observed").getInt64()
                           == static_cast<std::int64_t>(observed);
    return whole ? std::string() : "the file written does not read back whole";
}

std::string system_problem(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The new history's content, at temp: the schema brought to this one, the
// run, its settings and observed counts, in one transaction, and the file
// then switched to WAL mode. Throws on any failure.
void fill_new_history(const std::string& temp, const run_settings& s,
                      std::span<const setting_entry> settings)
{
    SQLite::Database db(temp, SQLite::OPEN_READWRITE, busy_wait_ms, store_vfs());
    db.exec("PRAGMA synchronous = FULL");
    SQLite::Transaction tx(db);
    db.exec(history_schema);
    for (int v = 2; v < HISTORY_SCHEMA; ++v) {
        db.exec(history_migrations[v - 1]);
    }
    db.exec("PRAGMA application_id = " + std::to_string(application_id));
    db.exec("PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA));
    SQLite::Statement run(db,
                          "INSERT INTO run (id, program_version, streams, seed, "
                          "started_at, status) VALUES (1, ?, ?, ?, ?, 'running')");
    run.bind(1, program_version());
    run.bind(2, layout_name(s.layout));
    run.bind(3, static_cast<std::int64_t>(s.seed));
    run.bind(4, utc_now());
    run.exec();
    insert_settings(db, settings);
    SQLite::Statement count(db, "INSERT INTO observed (type, individuals) VALUES (?, ?)");
    for (std::size_t k = 0; k < s.obs_counts.size(); ++k) {
        count.bind(1, static_cast<std::int64_t>(k));
        count.bind(2, s.obs_counts[k]);
        run_statement(count);
    }
    seal_settings(db);
    tx.commit();
    db.exec("PRAGMA journal_mode = WAL");
}

// Why a new history could not take the name another run made meanwhile:
// that run owns it while it goes on (named when it can be), and only then
// may --replace-db, given again, replace it.
std::string made_meanwhile(const std::string& at, const std::string& path, bool replace)
{
    if (!replace) {
        return quote(path)
             + " was made by another run meanwhile; give --replace-db to "
               "replace it, or --resume it";
    }
    const fd_guard fd{fs_open(at.c_str(), O_RDONLY | O_CLOEXEC)};
    const std::string owner = fd.fd >= 0 ? take_owner(fd.fd, path, true) : std::string();
    if (!owner.empty()) {
        return owner;
    }
    return quote(path)
         + " was made by another run meanwhile, after this one began to "
           "replace it; --replace-db given again replaces it";
}

}  // namespace

history_handle create_history(const std::string& path, bool replace, const run_settings& s,
                              std::string& problem, bool& refused)
{
    refused = true;
    const std::vector<setting_entry> settings = describe_settings(s);
    file_target t;
    problem = usable_target(path, file_use::history, t);
    if (!problem.empty()) {
        return nullptr;
    }
    if (t.kind == file_target::regular && !replace) {
        problem = quote(path) + " exists; give --replace-db to replace it, or --resume it";
        return nullptr;
    }
    // The old history is replaced only when no other run owns it; its lock
    // is held until the new one stands in its place.
    fd_guard old;
    if (t.kind == file_target::regular) {
        bool read_only = false;
        old.fd = open_owned(t.path, path, read_only, problem);
        if (old.fd < 0) {
            return nullptr;
        }
    }
    const std::string swept = remove_stale_temps(t.path);
    refused = false;
    // Made complete under a temporary name beside the target, in WAL mode,
    // closed, checked, synced, and only then renamed into place: a run
    // killed or failing while making it leaves the old file (or none) as
    // it was, and the temporary is removed on every failure.
    temp_file temp;
    problem = make_temp_beside(t.path, temp);
    if (!problem.empty()) {
        return nullptr;
    }
    fd_guard owner{temp.fd};
    const std::string& temp_name = temp.name;
    const auto fail = [&](std::string why) {
        remove_temp_history(temp_name);
        problem = "cannot create " + quote(path) + ": " + std::move(why);
        return nullptr;
    };
    problem = take_owner(owner.fd, temp_name);
    if (!problem.empty()) {
        return fail(problem);
    }
    try {
        fill_new_history(temp_name, s, settings);
        problem = check_new_history(temp_name, settings.size(), s.obs_counts.size());
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        return fail(problem);
    }
    if (fs_fsync(owner.fd) != 0) {
        return fail(system_problem("cannot sync " + quote(temp_name)));
    }
    if (fs_chmod(temp_name.c_str(), new_file_mode()) != 0) {
        return fail(system_problem("cannot set the mode of " + quote(temp_name)));
    }
    journals_aside aside;
    if (old.fd >= 0) {
        problem = aside.move(t.path, temp_name);
        if (!problem.empty()) {
            return fail(problem);
        }
    }
    const int moved = old.fd >= 0 ? fs_rename(temp_name.c_str(), t.path.c_str())
                                  : fs_rename_new(temp_name.c_str(), t.path.c_str());
    if (moved != 0) {
        const int error = errno;
        aside.restore();
        if (error == EEXIST) {
            refused = true;
            remove_temp_history(temp_name);
            problem = made_meanwhile(t.path, path, replace);
            return nullptr;
        }
        errno = error;
        return fail(system_problem("cannot rename " + quote(temp_name) + " to " + quote(t.path)));
    }
    aside.drop();
    // The new name is in place and whole; a folder that cannot be synced
    // only leaves it exposed to a power failure, as every file there is.
    fs_sync_folder(t.path);
    try {
        history_handle h(new run_history(t.path, SQLite::OPEN_READWRITE));
        h->owner_fd = owner.release();
        h->name_statistics(s);
        start_writing(*h);
        problem = swept;
        return h;
    } catch (const std::exception& e) {
        problem = "cannot open " + quote(path) + " once made: " + e.what();
        return nullptr;
    }
}

}  // namespace abc
