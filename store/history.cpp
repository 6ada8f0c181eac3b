#include "store/history.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <unistd.h>

#include "sampler/text.hpp"
#include "store/safe_file.hpp"

namespace {

constexpr int application_id = 0x41424353;  // "ABCS"

// The run table's columns, as a new history makes it and as the migration
// to schema 2 rebuilds it.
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

const std::string schema = std::string("CREATE TABLE run (") + run_columns + ");" + R"sql(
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
// step: migrations[v - 1] takes schema v to v + 1.
const std::string migrations[] = {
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
    // 3: the adaptive sampler's choices per iteration (its bridge's level,
    // its move's scale factor and moves per particle) and what its next
    // iteration starts from; a finished run's simulations, every try
    // included.
    R"sql(
ALTER TABLE iteration ADD COLUMN bridge_level REAL NOT NULL DEFAULT 0;
ALTER TABLE iteration ADD COLUMN move_scale REAL NOT NULL DEFAULT 0;
ALTER TABLE iteration ADD COLUMN moves INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN bridge_level REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN bridge_upper REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN move_scale REAL NOT NULL DEFAULT 0;
ALTER TABLE checkpoint ADD COLUMN moves INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN simulations INTEGER;
)sql",
};
static_assert(std::size(migrations) == HISTORY_SCHEMA - 1);

std::string utc_now()
{
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The columns every statement names, in the order it binds or reads them.
#define COUNTERS                                                                           \
    "birth_proposed, birth_accepted, mutation_proposed, mutation_accepted, death_proposed, " \
    "death_accepted, resample_checks, resamplings"
constexpr const char* iteration_columns =
    "iteration, tolerance, ess, resampled, live, sigma_birth, sigma_mutation, sigma_death, "
    COUNTERS ", simulations, elapsed_seconds, reached_target, bridge_level, move_scale, moves";
// Schemas 1 and 2 kept no adaptive choices.
constexpr const char* iteration_columns_2 =
    "iteration, tolerance, ess, resampled, live, sigma_birth, sigma_mutation, sigma_death, "
    COUNTERS ", simulations, elapsed_seconds, reached_target";
// The column done holds whether the iteration reached the target.
constexpr const char* checkpoint_columns =
    "iteration, tolerance, done, simulations, sigma_birth, sigma_mutation, sigma_death, "
    COUNTERS ", ess, stream, cpu_seconds, bridge_level, bridge_upper, move_scale, moves";
constexpr const char* checkpoint_columns_2 =
    "iteration, tolerance, done, simulations, sigma_birth, sigma_mutation, sigma_death, "
    COUNTERS ", ess, stream, cpu_seconds";
// Schema 1 kept no processor seconds.
constexpr const char* checkpoint_columns_1 =
    "iteration, tolerance, done, simulations, sigma_birth, sigma_mutation, sigma_death, "
    COUNTERS ", ess, stream";
#undef COUNTERS

// "?, ?, ..." for every column of a list.
std::string placeholders(std::string_view columns)
{
    std::string marks = "?";
    for (const char c : columns) {
        if (c == ',') {
            marks += ", ?";
        }
    }
    return marks;
}

}  // namespace

struct run_history {
    SQLite::Database db;
    int schema = HISTORY_SCHEMA;
    std::string path;
    // A file opened only to be read or refused gets back its state before:
    // the journals that opening it made go again.
    bool had_journals = true;
    bool writing = false;
    std::optional<SQLite::Statement> add_iteration;
    std::optional<SQLite::Statement> add_particle;
    std::optional<SQLite::Statement> add_distance;
    std::optional<SQLite::Statement> add_checkpoint;

    run_history(const std::string& name, int flags) : db(name, flags), path(name) {}

    void prepare()
    {
        add_iteration.emplace(db, std::string("INSERT INTO iteration (") + iteration_columns
                                      + ") VALUES (" + placeholders(iteration_columns) + ")");
        add_particle.emplace(db, "INSERT INTO particle (iteration, particle, birth, mutation, "
                                 "death, log_weight, hits) VALUES (?, ?, ?, ?, ?, ?, ?)");
        add_distance.emplace(db, "INSERT INTO distance (iteration, particle, replicate, "
                                 "distance) VALUES (?, ?, ?, ?)");
        add_checkpoint.emplace(db, std::string("INSERT INTO checkpoint (") + checkpoint_columns
                                       + ") VALUES (" + placeholders(checkpoint_columns) + ")");
    }
};

void history_deleter::operator()(run_history* h) const
{
    const bool tidy = !h->writing && !h->had_journals;
    const std::string path = h->path;
    delete h;
    std::error_code ec;
    if (tidy && std::filesystem::file_size(path + "-wal", ec) == 0 && !ec) {
        std::filesystem::remove(path + "-wal", ec);
        std::filesystem::remove(path + "-shm", ec);
    }
}

namespace {

// WAL journal: a reader beside the writer, and each transaction one append.
// NORMAL synchronisation: a killed process loses nothing committed; a power
// failure may lose the last iterations, never the file's consistency.
void start_writing(run_history& h)
{
    h.writing = true;
    h.db.exec("PRAGMA journal_mode = WAL");
    h.db.exec("PRAGMA synchronous = NORMAL");
    h.prepare();
}

void run_statement(SQLite::Statement& st)
{
    st.exec();
    st.reset();
    st.clearBindings();
}

void insert_settings(SQLite::Database& db, std::span<const setting_entry> settings)
{
    SQLite::Statement setting(db, "INSERT INTO setting (name, value, is_default) "
                                  "VALUES (?, ?, ?)");
    for (const setting_entry& e : settings) {
        setting.bind(1, e.name);
        setting.bind(2, e.value);
        setting.bind(3, e.is_default ? 1 : 0);
        run_statement(setting);
    }
}

void insert_population(run_history& h, std::int32_t iteration, const population& pop)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        SQLite::Statement& st = *h.add_particle;
        st.bind(1, iteration);
        st.bind(2, p);
        st.bind(3, pop.birth[p]);
        st.bind(4, pop.mutation[p]);
        st.bind(5, pop.death[p]);
        st.bind(6, pop.logw[p]);
        st.bind(7, pop.nhit[p]);
        run_statement(st);
        for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
            SQLite::Statement& sd = *h.add_distance;
            sd.bind(1, iteration);
            sd.bind(2, p);
            sd.bind(3, r);
            sd.bind(4, pop.dist[r][p]);
            run_statement(sd);
        }
    }
}

// Binds the counters at `at`, `at` + 1, ...: proposed and accepted per
// update, then resampling checks and resamplings.
int bind_counters(SQLite::Statement& st, int at, const move_counters& mcmca,
                  const resample_counters& resr)
{
    for (const auto& k : mcmca) {
        st.bind(at++, static_cast<std::int64_t>(k[0]));
        st.bind(at++, static_cast<std::int64_t>(k[1]));
    }
    st.bind(at++, static_cast<std::int64_t>(resr[0]));
    st.bind(at++, static_cast<std::int64_t>(resr[1]));
    return at;
}

// Reads them back from `at`, `at` + 1, ...; returns the next column.
int read_counters(SQLite::Statement& st, int at, move_counters& mcmca, resample_counters& resr)
{
    for (auto& k : mcmca) {
        k[0] = st.getColumn(at++).getInt64();
        k[1] = st.getColumn(at++).getInt64();
    }
    resr[0] = st.getColumn(at++).getInt64();
    resr[1] = st.getColumn(at++).getInt64();
    return at;
}

// The file a history name stands for: a link is followed to its target,
// which is what is made or replaced (the link stays a link); anything but a
// regular file or nothing is refused, since an SQLite file cannot be a
// device, and renaming over one would destroy it.
bool history_target(const std::string& path, file_target& t, std::string& problem)
{
    t = resolve_file(path);
    switch (t.kind) {
    case file_target::unusable:
        problem = t.problem;
        return false;
    case file_target::directory:
        problem = quote(path) + " is a directory";
        return false;
    case file_target::descriptor:
    case file_target::special:
        problem = quote(path) + " is not a regular file; a history is a file of its own";
        return false;
    case file_target::absent:
    case file_target::regular:
        break;
    }
    return true;
}

constexpr const char* journal_suffixes[] = {"-wal", "-shm", "-journal"};

}  // namespace

history_handle create_history(const std::string& path, bool replace, const run_settings& s,
                              std::span<const setting_entry> settings, std::string& problem)
{
    namespace fs = std::filesystem;
    file_target t;
    if (!history_target(path, t, problem)) {
        return nullptr;
    }
    if (t.kind == file_target::regular && !replace) {
        problem = quote(path) + " exists; give --replace-db to replace it, or --resume it";
        return nullptr;
    }
    // Made complete under a temporary name beside the target, already in
    // WAL mode and closed, and renamed into place: a run killed while making
    // it leaves either no file (or the one it replaces) or one that resumes.
    temp_file temp;
    problem = make_temp_beside(t.path, temp);
    if (!problem.empty()) {
        return nullptr;
    }
    close(temp.fd);
    const std::string& temp_name = temp.name;
    std::error_code ec;
    try {
        {
            SQLite::Database db(temp_name, SQLite::OPEN_READWRITE);
            db.exec("PRAGMA journal_mode = WAL");
            SQLite::Transaction tx(db);
            db.exec(schema);
            db.exec(migrations[HISTORY_SCHEMA - 2]);
            db.exec("PRAGMA application_id = " + std::to_string(application_id));
            db.exec("PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA));
            SQLite::Statement run(db, "INSERT INTO run (id, program_version, streams, seed, "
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
            tx.commit();
        }
        // A replaced history's journals must go first: the new file would
        // otherwise take them for its own.
        for (const char* suffix : journal_suffixes) {
            fs::remove(t.path + suffix, ec);
            if (ec) {
                problem = "cannot replace " + quote(t.path + suffix) + ": " + ec.message();
                fs::remove(temp_name, ec);
                return nullptr;
            }
        }
        problem = move_into_place(temp_name, t.path, new_file_mode());
        if (!problem.empty()) {
            return nullptr;
        }
        history_handle h(new run_history(t.path, SQLite::OPEN_READWRITE));
        start_writing(*h);
        return h;
    } catch (const std::exception& e) {
        fs::remove(temp_name, ec);
        problem = "cannot create " + quote(path) + ": " + e.what();
        return nullptr;
    }
}

std::string store_iteration(run_history& h, const sampler_state& state,
                            const iteration_record* record, double elapsed, double cpu_seconds)
{
    try {
        SQLite::Transaction tx(h.db);
        if (record != nullptr) {
            SQLite::Statement& st = *h.add_iteration;
            int at = 1;
            st.bind(at++, record->iteration);
            st.bind(at++, record->epsilon);
            st.bind(at++, record->ess);
            st.bind(at++, record->resampled ? 1 : 0);
            st.bind(at++, record->nlive);
            for (const double x : record->sigma) {
                st.bind(at++, x);
            }
            at = bind_counters(st, at, record->mcmca, record->resr);
            st.bind(at++, static_cast<std::int64_t>(record->simulations));
            st.bind(at++, elapsed);
            st.bind(at++, record->last ? 1 : 0);
            st.bind(at++, record->level);
            st.bind(at++, record->scale);
            st.bind(at++, record->moves);
            run_statement(st);
        }
        insert_population(h, state.iteration, state.pop);
        SQLite::Statement& cp = *h.add_checkpoint;
        const run_counters& c = state.counters;
        int at = 1;
        cp.bind(at++, state.iteration);
        cp.bind(at++, state.epsilon);
        cp.bind(at++, state.reached_target ? 1 : 0);
        cp.bind(at++, static_cast<std::int64_t>(state.simulations));
        for (const double x : c.sigma) {
            cp.bind(at++, x);
        }
        at = bind_counters(cp, at, c.mcmca, c.resr);
        cp.bind(at++, c.ess);
        const std::vector<std::uint8_t> stream = stream_bytes(state.stream);
        cp.bind(at++, stream.data(), static_cast<int>(stream.size()));
        cp.bind(at++, cpu_seconds);
        cp.bind(at++, state.adaptive.level);
        cp.bind(at++, state.adaptive.upper);
        cp.bind(at++, state.adaptive.scale);
        cp.bind(at++, state.adaptive.moves);
        run_statement(cp);
        tx.commit();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string store_final(run_history& h, const sampler_state& state, double cpu_seconds,
                        double died_out)
{
    try {
        SQLite::Transaction tx(h.db);
        insert_population(h, state.iteration + 1, state.pop);
        SQLite::Statement finish(h.db, "UPDATE run SET status = 'finished', ended_at = ?, "
                                     "iterations = ?, cpu_seconds = ?, died_out_share = ?, "
                                     "stopped_by = ?, simulations = ? WHERE id = 1");
        finish.bind(1, utc_now());
        finish.bind(2, state.iteration);
        finish.bind(3, cpu_seconds);
        finish.bind(4, died_out);
        finish.bind(5, stop_rule_name(state.stopped_by));
        finish.bind(6, static_cast<std::int64_t>(state.simulations));
        finish.exec();
        tx.commit();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string store_resumed(run_history& h, std::span<const setting_entry> settings,
                          bool reopen)
{
    try {
        {
            SQLite::Transaction tx(h.db);
            for (int v = h.schema; v < HISTORY_SCHEMA; ++v) {
                h.db.exec(migrations[v - 1]);
            }
            h.db.exec("PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA));
            if (reopen) {
                // The closing pass's sample goes; the checkpoint of the last
                // iteration stays, and the run goes on from there.
                const std::string final_sample =
                    "(SELECT count(*) + 1 FROM iteration)";
                h.db.exec("DELETE FROM particle WHERE iteration = " + final_sample);
                h.db.exec("DELETE FROM distance WHERE iteration = " + final_sample);
            }
            h.db.exec("UPDATE run SET status = 'running', failure = NULL, ended_at = NULL, "
                      "stopped_by = NULL, iterations = NULL, cpu_seconds = NULL, "
                      "died_out_share = NULL, simulations = NULL WHERE id = 1");
            // The stopping rules may have changed.
            h.db.exec("DELETE FROM setting");
            insert_settings(h.db, settings);
            tx.commit();
        }
        h.schema = HISTORY_SCHEMA;
        sqlite3_db_config(h.db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        start_writing(h);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void store_failure(run_history& h, std::string_view why, bool interrupted)
{
    try {
        SQLite::Statement mark(h.db, "UPDATE run SET status = ?, failure = ?, "
                                       "ended_at = ? WHERE id = 1 AND status = 'running'");
        mark.bind(1, interrupted ? "interrupted" : "failed");
        mark.bind(2, std::string(why));
        mark.bind(3, utc_now());
        mark.exec();
    } catch (const std::exception&) {
        // The history stays at its last finished iteration, marked running.
    }
}

history_handle open_history(const std::string& path, stored_run& run, std::string& problem)
{
    file_target t;
    if (!history_target(path, t, problem)) {
        return nullptr;
    }
    if (t.kind == file_target::absent) {
        problem = quote(path) + " does not exist";
        return nullptr;
    }
    const std::string not_ours = quote(path) + " is not an abc_smc history";
    try {
        std::error_code ec;
        const bool had_journals = std::filesystem::exists(t.path + "-wal", ec)
                               || std::filesystem::exists(t.path + "-shm", ec);
        history_handle h(new run_history(t.path, SQLite::OPEN_READWRITE));
        h->had_journals = had_journals;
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
            problem = quote(path) + " is damaged: " + check;
            return nullptr;
        }
        // Every statement below is finished before the handle is handed on:
        // one left open would hold a read transaction, in which the journal
        // cannot be switched to WAL (a file killed while it was being
        // switched is still in its rollback journal).
        {
            SQLite::Statement r(h->db, std::string("SELECT status, program_version, cpu_seconds")
                                           + (h->schema >= 2 ? ", stopped_by" : "")
                                           + (h->schema >= 3 ? ", simulations" : "")
                                           + " FROM run");
            if (!r.executeStep()) {
                problem = quote(path) + " is damaged: it holds no run";
                return nullptr;
            }
            run.finished = r.getColumn(0).getString() == "finished";
            run.program_version = r.getColumn(1).getString();
            run.cpu_seconds = r.getColumn(2).isNull() ? 0.0 : r.getColumn(2).getDouble();
            if (h->schema >= 2 && !r.getColumn(3).isNull()) {
                run.stopped_by = stop_rule_named(r.getColumn(3).getString());
            }
            if (h->schema >= 3 && !r.getColumn(4).isNull()) {
                run.simulations = r.getColumn(4).getInt64();
            }
        }
        {
            SQLite::Statement st(h->db, "SELECT name, value, is_default FROM setting");
            while (st.executeStep()) {
                run.settings.push_back({st.getColumn(0).getString(),
                                        st.getColumn(1).getString(),
                                        st.getColumn(2).getInt() != 0});
            }
        }
        if (h->schema >= 2) {
            SQLite::Statement st(h->db, "SELECT individuals FROM observed ORDER BY type");
            while (st.executeStep()) {
                run.observed_counts.push_back(st.getColumn(0).getInt());
            }
        }
        {
            SQLite::Statement it(h->db, std::string("SELECT ")
                                            + (h->schema >= 3 ? iteration_columns
                                                              : iteration_columns_2)
                                            + " FROM iteration ORDER BY iteration");
            while (it.executeStep()) {
                iteration_record rec{};
                int at = 0;
                rec.iteration = it.getColumn(at++).getInt();
                rec.epsilon = it.getColumn(at++).getDouble();
                rec.ess = it.getColumn(at++).getDouble();
                rec.resampled = it.getColumn(at++).getInt() != 0;
                rec.nlive = it.getColumn(at++).getInt();
                for (double& x : rec.sigma) {
                    x = it.getColumn(at++).getDouble();
                }
                at = read_counters(it, at, rec.mcmca, rec.resr);
                rec.simulations = it.getColumn(at++).getInt64();
                rec.seconds = it.getColumn(at++).getDouble();
                run.elapsed = rec.seconds;
                rec.last = it.getColumn(at++).getInt() != 0;
                if (h->schema >= 3) {
                    rec.level = it.getColumn(at++).getDouble();
                    rec.scale = it.getColumn(at++).getDouble();
                    rec.moves = it.getColumn(at++).getInt();
                }
                if (rec.iteration != static_cast<std::int32_t>(run.records.size()) + 1) {
                    problem = quote(path) + " is damaged: iteration "
                            + std::to_string(rec.iteration) + " out of order";
                    return nullptr;
                }
                run.records.push_back(rec);
            }
        }
        run.has_checkpoint = h->db.execAndGet("SELECT count(*) FROM checkpoint").getInt() > 0;
        return h;
    } catch (const std::exception& e) {
        problem = quote(path) + " cannot be read as an abc_smc history: " + e.what();
        return nullptr;
    }
}

namespace {

// The population stored under `iteration`, all of it or none.
std::string read_population(run_history& h, std::int32_t iteration, const run_settings& s,
                            population& pop)
{
    pop = make_population(s.npart, s.nrep);
    SQLite::Statement st(h.db, "SELECT particle, birth, mutation, death, log_weight, hits "
                               "FROM particle WHERE iteration = ? ORDER BY particle");
    st.bind(1, iteration);
    std::int32_t n = 0;
    while (st.executeStep()) {
        const std::int32_t p = st.getColumn(0).getInt();
        if (p != n || n >= s.npart) {
            return "the particles of iteration " + std::to_string(iteration) + " are incomplete";
        }
        pop.birth[p] = st.getColumn(1).getDouble();
        pop.mutation[p] = st.getColumn(2).getDouble();
        pop.death[p] = st.getColumn(3).getDouble();
        pop.logw[p] = st.getColumn(4).getDouble();
        pop.nhit[p] = st.getColumn(5).getInt();
        ++n;
    }
    SQLite::Statement sd(h.db, "SELECT particle, replicate, distance FROM distance "
                               "WHERE iteration = ? ORDER BY particle, replicate");
    sd.bind(1, iteration);
    std::int64_t k = 0;
    while (sd.executeStep()) {
        const std::int32_t p = sd.getColumn(0).getInt();
        const std::int32_t r = sd.getColumn(1).getInt();
        if (p != k / s.nrep || r != k % s.nrep || p >= s.npart) {
            return "the distances of iteration " + std::to_string(iteration) + " are incomplete";
        }
        pop.dist[r][p] = sd.getColumn(2).getDouble();
        ++k;
    }
    if (n != s.npart || k != static_cast<std::int64_t>(s.npart) * s.nrep) {
        return "iteration " + std::to_string(iteration) + " holds " + std::to_string(n)
             + " particles, not " + std::to_string(s.npart);
    }
    return {};
}

}  // namespace

std::string read_state(run_history& h, const run_settings& s, stored_run& run)
{
    try {
        sampler_state& state = run.state;
        if (run.finished) {
            const std::int32_t t = static_cast<std::int32_t>(run.records.size());
            state.iteration = t;
            state.reached_target = t > 0 && run.records.back().last;
            // The first schema's runs ended at the target or at the
            // iteration limit, the one rule there was.
            state.stopped_by = run.stopped_by != stop_rule::none ? run.stopped_by
                             : state.reached_target             ? stop_rule::target
                                                                : stop_rule::max_iterations;
            state.epsilon = t > 0 ? run.records.back().epsilon : s.epsilon_start;
            // Runs finished before the count was kept give it up to their
            // last iteration, without the closing pass.
            state.simulations = run.simulations >= 0 ? run.simulations
                              : t > 0            ? run.records.back().simulations
                                                 : 0;
            return read_population(h, t + 1, s, state.pop);
        }
        if (!run.has_checkpoint) {
            return {};
        }
        SQLite::Statement cp(h.db, std::string("SELECT ")
                                       + (h.schema >= 3   ? checkpoint_columns
                                          : h.schema >= 2 ? checkpoint_columns_2
                                                          : checkpoint_columns_1)
                                       + " FROM checkpoint ORDER BY iteration DESC LIMIT 1");
        cp.executeStep();
        int at = 0;
        state.iteration = cp.getColumn(at++).getInt();
        state.epsilon = cp.getColumn(at++).getDouble();
        state.reached_target = cp.getColumn(at++).getInt() != 0;
        state.simulations = cp.getColumn(at++).getInt64();
        for (double& x : state.counters.sigma) {
            x = cp.getColumn(at++).getDouble();
        }
        at = read_counters(cp, at, state.counters.mcmca, state.counters.resr);
        state.counters.ess = cp.getColumn(at++).getDouble();
        const SQLite::Column blob = cp.getColumn(at++);
        // Histories of the first schema kept no processor time: their
        // resumed runs count from the resume.
        run.cpu_seconds = h.schema >= 2 ? cp.getColumn(at++).getDouble() : 0.0;
        if (h.schema >= 3) {
            state.adaptive.level = cp.getColumn(at++).getDouble();
            state.adaptive.upper = cp.getColumn(at++).getDouble();
            state.adaptive.scale = cp.getColumn(at++).getDouble();
            state.adaptive.moves = cp.getColumn(at++).getInt();
        }
        const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
        if (!restore_stream({bytes, static_cast<std::size_t>(blob.getBytes())}, state.stream)) {
            return "the generator state of iteration " + std::to_string(state.iteration)
                 + " is damaged";
        }
        if (state.iteration != static_cast<std::int32_t>(run.records.size())) {
            return "the checkpoint of iteration " + std::to_string(state.iteration)
                 + " does not follow the stored iterations";
        }
        return read_population(h, state.iteration, s, state.pop);
    } catch (const std::exception& e) {
        return e.what();
    }
}
