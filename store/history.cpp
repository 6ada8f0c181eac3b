#include "store/history.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/history_file.hpp"
#include "store/safe_file.hpp"

namespace {

constexpr int application_id = 0x41424353;  // "ABCS"

// How long a statement waits for a lock another program holds briefly (an
// sqlite3 shell in a transaction) before it gives up.
constexpr int busy_wait_ms = 5000;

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

// Schema 2; a new history is brought from it to this one by the same
// migrations as an old file, so that the two never differ.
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
    // 5: the scaled distance's scale of each statistic, with every stored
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
};
// The first schema that holds the scales.
constexpr int scales_schema = 5;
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
#define ITERATION_COLUMNS                                                                  \
    "iteration, tolerance, ess, resampled, live, sigma_birth, sigma_mutation, sigma_death, " \
    COUNTERS ", simulations, elapsed_seconds, reached_target"
constexpr const char* iteration_columns =
    ITERATION_COLUMNS ", crossing_alpha, bridge_level, move_scale, moves";
// Schemas 1 and 2 kept no crossing and no adaptive choices.
constexpr const char* iteration_columns_2 = ITERATION_COLUMNS;
#undef ITERATION_COLUMNS
// The checkpoint's flag of a tolerance at the target was the column done
// until schema 4.
#define CHECKPOINT_COLUMNS(target_flag)                                                 \
    "iteration, tolerance, " target_flag ", simulations, sigma_birth, sigma_mutation, "    \
    "sigma_death, " COUNTERS ", ess, stream"
#define CROSSING_AND_AFTER                                                                 \
    ", crossing_lower, crossing_upper, crossing_alpha, crossing_from, crossing_steps, "   \
    "fewest_live, bridge_level, bridge_upper, move_scale, moves, checksum"
constexpr const char* checkpoint_columns =
    CHECKPOINT_COLUMNS("reached_target") ", cpu_seconds" CROSSING_AND_AFTER;
constexpr const char* checkpoint_columns_3 =
    CHECKPOINT_COLUMNS("done") ", cpu_seconds" CROSSING_AND_AFTER;
// Schema 2 kept no crossing, live count, adaptive choices or checksum.
constexpr const char* checkpoint_columns_2 = CHECKPOINT_COLUMNS("done") ", cpu_seconds";
// Schema 1 kept no processor seconds.
constexpr const char* checkpoint_columns_1 = CHECKPOINT_COLUMNS("done");
#undef CROSSING_AND_AFTER
#undef CHECKPOINT_COLUMNS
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
    // The owner's lock (history_file.hpp), closed after the database.
    int owner_fd = -1;
    // A file opened only to be read or refused gets back its state before:
    // the journals that opening it made go again.
    bool had_journals = true;
    bool writing = false;
    bool read_only = false;
    std::optional<SQLite::Statement> add_iteration;
    std::optional<SQLite::Statement> add_particle;
    std::optional<SQLite::Statement> add_distance;
    std::optional<SQLite::Statement> add_checkpoint;
    std::optional<SQLite::Statement> add_scale;
    // The names of the scaled distance's statistics, in the run's order;
    // empty for the plain distance.
    std::vector<std::string> statistics;
    // A reopened run's settings, written with its first new iteration,
    // which takes the stored final sample's place: until then the file
    // holds the finished run as it was, whatever becomes of the new part.
    std::optional<std::vector<setting_entry>> reopened;

    run_history(const std::string& name, int flags)
        : db(name, flags, busy_wait_ms, store_vfs()), path(name)
    {
    }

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
        // A population stored again (the iterations after a failed one
        // were dropped, or cut back by hand) takes its scales' place.
        add_scale.emplace(db, "INSERT OR REPLACE INTO scale (iteration, statistic, scale) "
                              "VALUES (?, ?, ?)");
    }

    void name_statistics(const run_settings& s)
    {
        statistics.clear();
        if (s.distance == distance_kind::scaled) {
            for (const statistic k : s.statistics) {
                statistics.emplace_back(statistic_name(k));
            }
        }
    }
};

void history_deleter::operator()(run_history* h) const
{
    const bool tidy = !h->writing && !h->had_journals;
    const std::string path = h->path;
    const int owner = h->owner_fd;
    delete h;
    std::error_code ec;
    if (tidy && std::filesystem::file_size(path + "-wal", ec) == 0 && !ec) {
        std::filesystem::remove(path + "-wal", ec);
        std::filesystem::remove(path + "-shm", ec);
    }
    if (owner >= 0) {
        close(owner);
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

void insert_scales(run_history& h, std::int32_t iteration, std::span<const double> scales)
{
    for (std::size_t k = 0; k < scales.size() && k < h.statistics.size(); ++k) {
        SQLite::Statement& st = *h.add_scale;
        st.bind(1, iteration);
        st.bind(2, h.statistics[k]);
        st.bind(3, scales[k]);
        run_statement(st);
    }
}

void insert_informed(run_history& h, std::span<const quantity_summary> informed)
{
    h.db.exec("DELETE FROM informed");
    SQLite::Statement st(h.db, "INSERT INTO informed (quantity, mean, sd, low, median, high, "
                               "prior_low, prior_high, contraction, word) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const quantity_summary& q : informed) {
        st.bind(1, q.name);
        st.bind(2, q.post.mean);
        if (std::isfinite(q.post.sd)) {
            st.bind(3, q.post.sd);
        } else {
            st.bind(3);
        }
        st.bind(4, q.post.low);
        st.bind(5, q.post.median);
        st.bind(6, q.post.high);
        st.bind(7, q.prior_low);
        st.bind(8, q.prior_high);
        st.bind(9, q.contraction);
        st.bind(10, q.word);
        run_statement(st);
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

// A stored value outside its field's domain, or of another type: the
// file is refused, naming the table, the field and the row.
struct damaged_history : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class real_domain {
    positive,     // finite and above 0
    nonnegative,  // finite, 0 or above
    distance,     // 0 or above, infinity included
    finite,
};

// Reads the columns of one row of `table`, each checked against its
// field's domain as it is read; `row` names the row in messages.
struct row_reader {
    SQLite::Statement& st;
    const char* table;
    std::string row;
    int at = 0;

    [[noreturn]] void refuse(const std::string& field, const std::string& what) const
    {
        throw damaged_history("table " + std::string(table) + ", field " + field + row + ": "
                              + what);
    }

    double real(real_domain d)
    {
        const SQLite::Column c = st.getColumn(at++);
        const std::string field = c.getName();
        if (c.getType() != SQLITE_FLOAT && c.getType() != SQLITE_INTEGER) {
            refuse(field, c.isNull() ? std::string("no value")
                                     : quote(c.getString()) + " is not a number");
        }
        const double x = c.getDouble();
        const bool ok = d == real_domain::positive      ? std::isfinite(x) && x > 0
                      : d == real_domain::nonnegative ? std::isfinite(x) && x >= 0
                      : d == real_domain::distance    ? x >= 0
                                                      : std::isfinite(x);
        if (!ok) {
            const char* domain = d == real_domain::positive      ? "a finite number above 0"
                               : d == real_domain::nonnegative ? "a finite number, 0 or above"
                               : d == real_domain::distance    ? "0 or above"
                                                               : "a finite number";
            refuse(field, exact_text(x) + " is out of its domain (" + domain + ")");
        }
        return x;
    }

    std::int64_t integer(std::int64_t low, std::int64_t high)
    {
        const SQLite::Column c = st.getColumn(at++);
        const std::string field = c.getName();
        if (c.getType() != SQLITE_INTEGER) {
            refuse(field, c.isNull() ? std::string("no value")
                                     : quote(c.getString()) + " is not an integer");
        }
        const std::int64_t x = c.getInt64();
        if (x < low || x > high) {
            refuse(field, std::to_string(x) + " is out of its domain (" + std::to_string(low)
                              + " to " + std::to_string(high) + ")");
        }
        return x;
    }

    bool flag() { return integer(0, 1) != 0; }

    // The counters, each at least 0 and no more accepted than proposed,
    // no more resamplings than checks.
    void counters(move_counters& mcmca, resample_counters& resr)
    {
        constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
        for (auto& k : mcmca) {
            k[0] = integer(0, most);
            k[1] = integer(0, k[0]);
        }
        resr[0] = integer(0, most);
        resr[1] = integer(0, resr[0]);
    }
};

// A checksum of a checkpoint's state, as it is stored: FNV-1a over the
// values' bytes, each value in the order given. Any one changed bit
// changes it; it guards against damage, not against a forger.
struct state_sum {
    std::uint64_t h = 0xcbf29ce484222325ULL;

    void bytes(const void* data, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001b3ULL;
        }
    }
    void add(std::int64_t x) { bytes(&x, sizeof x); }
    // SQLite keeps a real that is a whole number as an integer, and so
    // reads -0 back as 0: the sign of a zero is not summed.
    void add(double x)
    {
        const double y = x == 0 ? 0.0 : x;
        bytes(&y, sizeof y);
    }
};

std::int64_t checkpoint_sum(const sampler_state& state, std::span<const std::uint8_t> stream,
                            double cpu_seconds)
{
    state_sum sum;
    const run_counters& c = state.counters;
    sum.add(std::int64_t{state.iteration});
    sum.add(state.epsilon);
    sum.add(std::int64_t{state.reached_target});
    sum.add(state.simulations);
    for (const double x : c.sigma) {
        sum.add(x);
    }
    for (const auto& k : c.mcmca) {
        sum.add(static_cast<std::int64_t>(k[0]));
        sum.add(static_cast<std::int64_t>(k[1]));
    }
    sum.add(static_cast<std::int64_t>(c.resr[0]));
    sum.add(static_cast<std::int64_t>(c.resr[1]));
    sum.add(c.ess);
    sum.bytes(stream.data(), stream.size());
    sum.add(cpu_seconds);
    const crossing_state& x = state.crossing;
    sum.add(x.lower);
    sum.add(x.upper);
    sum.add(x.alpha);
    sum.add(std::int64_t{x.from});
    sum.add(std::int64_t{x.steps});
    sum.add(std::int64_t{state.fewest_live});
    const adaptive_state& a = state.adaptive;
    sum.add(a.level);
    sum.add(a.upper);
    sum.add(a.scale);
    sum.add(std::int64_t{a.moves});
    // Runs of the plain distance hold no scales, and sum as they always did.
    for (const double x : state.scales) {
        sum.add(x);
    }
    const population& pop = state.pop;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        sum.add(pop.birth[p]);
        sum.add(pop.mutation[p]);
        sum.add(pop.death[p]);
        sum.add(pop.logw[p]);
        sum.add(std::int64_t{pop.nhit[p]});
        for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
            sum.add(pop.dist[r][p]);
        }
    }
    return std::bit_cast<std::int64_t>(sum.h);
}

// Percent-escapes a path for an SQLite URI.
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

// Whether the new history at temp is whole in its main file alone, as it
// will be renamed: no journal beside it (SQLite leaves one when a write or
// a sync failed, and its content would not go with the rename), and the
// file itself, read as it lies, holds what was written.
std::string check_new_history(const std::string& temp, std::size_t settings,
                              std::size_t observed)
{
    std::error_code ec;
    for (const char* suffix : journal_suffixes) {
        if (std::filesystem::exists(temp + suffix, ec) || ec) {
            return "a journal " + quote(temp + suffix) + " stayed behind";
        }
    }
    // The file's header says WAL: bytes 18 and 19, the format versions, 2.
    char header[20] = {};
    std::FILE* f = std::fopen(temp.c_str(), "rb");
    const bool read = f != nullptr && std::fread(header, 1, sizeof header, f) == sizeof header;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!read || header[18] != 2 || header[19] != 2) {
        return "the file written is not in WAL mode";
    }
    SQLite::Database db(uri_of(temp) + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI,
                        0, store_vfs());
    const bool whole =
        db.execAndGet("PRAGMA integrity_check").getString() == "ok"
        && db.execAndGet("PRAGMA application_id").getInt() == application_id
        && db.execAndGet("PRAGMA user_version").getInt() == HISTORY_SCHEMA
        && db.execAndGet("SELECT count(*) FROM run").getInt64() == 1
        && db.execAndGet("SELECT count(*) FROM setting").getInt64()
               == static_cast<std::int64_t>(settings)
        && db.execAndGet("SELECT count(*) FROM observed").getInt64()
               == static_cast<std::int64_t>(observed);
    return whole ? std::string() : "the file written does not read back whole";
}

// Closes a descriptor when it goes out of scope, unless released.
struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// Opens path for its owner and takes the owner's lock, for writing where
// the file and its folder can be written, otherwise for reading only
// (`read_only` says which). The name must still lead to the file locked,
// or a file renamed over it meanwhile would go unowned.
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

// Moves the old history's journals aside under the temporary's name, so
// that the new file cannot take them for its own, and back if the new one
// does not take its place.
struct journals_aside {
    std::string from;
    std::string to;
    std::vector<std::string> moved;

    std::string move(const std::string& old_path, const std::string& temp)
    {
        from = old_path;
        to = temp + "-old";
        std::error_code ec;
        for (const char* suffix : journal_suffixes) {
            if (!std::filesystem::exists(from + suffix, ec)) {
                continue;
            }
            if (fs_rename((from + suffix).c_str(), (to + suffix).c_str()) != 0) {
                const std::string problem = "cannot move " + quote(from + suffix) + " aside: "
                                          + std::strerror(errno);
                restore();
                return problem;
            }
            moved.emplace_back(suffix);
        }
        return {};
    }
    void restore()
    {
        for (const std::string& suffix : moved) {
            fs_rename((to + suffix).c_str(), (from + suffix).c_str());
        }
        moved.clear();
    }
    void drop()
    {
        for (const std::string& suffix : moved) {
            fs_unlink((to + suffix).c_str());
        }
        moved.clear();
    }
};

std::string system_problem(const std::string& what)
{
    return what + ": " + std::strerror(errno);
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
    remove_stale_temps(t.path);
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
        {
            SQLite::Database db(temp_name, SQLite::OPEN_READWRITE, busy_wait_ms, store_vfs());
            db.exec("PRAGMA synchronous = FULL");
            SQLite::Transaction tx(db);
            db.exec(schema);
            for (int v = 2; v < HISTORY_SCHEMA; ++v) {
                db.exec(migrations[v - 1]);
            }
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
            db.exec("PRAGMA journal_mode = WAL");
        }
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
            problem = quote(path) + " was made by another run meanwhile; give --replace-db to "
                                    "replace it, or --resume it";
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
        return h;
    } catch (const std::exception& e) {
        problem = "cannot open " + quote(path) + " once made: " + e.what();
        return nullptr;
    }
}

namespace {

void mark_running(run_history& h, std::span<const setting_entry> settings)
{
    h.db.exec("UPDATE run SET status = 'running', failure = NULL, ended_at = NULL, "
              "stopped_by = NULL, iterations = NULL, cpu_seconds = NULL, "
              "died_out_share = NULL, distinct_particles = NULL, fewest_live = NULL, "
              "simulations = NULL WHERE id = 1");
    // The stopping rules may have changed.
    h.db.exec("DELETE FROM setting");
    insert_settings(h.db, settings);
}

// Within the caller's transaction, before it stores anything of the new
// part: the closing pass's sample goes and the run is running again.
void take_reopened(run_history& h)
{
    if (!h.reopened) {
        return;
    }
    const std::string final_sample = "(SELECT count(*) + 1 FROM iteration)";
    h.db.exec("DELETE FROM particle WHERE iteration = " + final_sample);
    h.db.exec("DELETE FROM distance WHERE iteration = " + final_sample);
    h.db.exec("DELETE FROM scale WHERE iteration = " + final_sample);
    h.db.exec("DELETE FROM informed");
    mark_running(h, *h.reopened);
}

}  // namespace

std::string store_iteration(run_history& h, const sampler_state& state,
                            const iteration_record* record, double elapsed, double cpu_seconds)
{
    try {
        SQLite::Transaction tx(h.db, SQLite::TransactionBehavior::IMMEDIATE);
        take_reopened(h);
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
            if (record->crossing) {
                st.bind(at++, record->alpha);
            } else {
                st.bind(at++);
            }
            st.bind(at++, record->level);
            st.bind(at++, record->scale);
            st.bind(at++, record->moves);
            run_statement(st);
        }
        insert_population(h, state.iteration, state.pop);
        insert_scales(h, state.iteration, state.scales);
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
        cp.bind(at++, state.crossing.lower);
        cp.bind(at++, state.crossing.upper);
        cp.bind(at++, state.crossing.alpha);
        cp.bind(at++, state.crossing.from);
        cp.bind(at++, state.crossing.steps);
        cp.bind(at++, state.fewest_live);
        cp.bind(at++, state.adaptive.level);
        cp.bind(at++, state.adaptive.upper);
        cp.bind(at++, state.adaptive.scale);
        cp.bind(at++, state.adaptive.moves);
        cp.bind(at++, checkpoint_sum(state, stream, cpu_seconds));
        run_statement(cp);
        tx.commit();
        h.reopened.reset();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string store_final(run_history& h, const sampler_state& state, double cpu_seconds,
                        double died_out, std::int32_t distinct,
                        std::span<const quantity_summary> informed)
{
    try {
        SQLite::Transaction tx(h.db, SQLite::TransactionBehavior::IMMEDIATE);
        take_reopened(h);
        insert_population(h, state.iteration + 1, state.pop);
        insert_scales(h, state.iteration + 1, state.scales);
        insert_informed(h, informed);
        SQLite::Statement finish(h.db, "UPDATE run SET status = 'finished', ended_at = ?, "
                                     "iterations = ?, cpu_seconds = ?, died_out_share = ?, "
                                     "stopped_by = ?, distinct_particles = ?, fewest_live = ?, "
                                     "simulations = ? WHERE id = 1");
        finish.bind(1, utc_now());
        finish.bind(2, state.iteration);
        finish.bind(3, cpu_seconds);
        finish.bind(4, died_out);
        finish.bind(5, stop_rule_name(state.stopped_by));
        finish.bind(6, distinct);
        finish.bind(7, state.fewest_live);
        finish.bind(8, static_cast<std::int64_t>(state.simulations));
        finish.exec();
        tx.commit();
        h.reopened.reset();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

bool reopen_pending(const run_history& h)
{
    return h.reopened.has_value();
}

std::string store_resumed(run_history& h, const run_settings& s, bool reopen)
{
    const std::vector<setting_entry> settings = describe_settings(s);
    if (h.read_only) {
        return quote(h.path) + " or its folder cannot be written";
    }
    try {
        {
            SQLite::Transaction tx(h.db, SQLite::TransactionBehavior::IMMEDIATE);
            for (int v = h.schema; v < HISTORY_SCHEMA; ++v) {
                h.db.exec(migrations[v - 1]);
            }
            h.db.exec("PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA));
            if (!reopen) {
                mark_running(h, settings);
            }
            tx.commit();
        }
        h.schema = HISTORY_SCHEMA;
        h.name_statistics(s);
        sqlite3_db_config(h.db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        start_writing(h);
        if (reopen) {
            h.reopened.emplace(settings.begin(), settings.end());
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string drop_iterations_after(run_history& h, std::int32_t iteration)
{
    try {
        SQLite::Transaction tx(h.db);
        for (const char* table : {"iteration", "particle", "distance", "checkpoint", "scale"}) {
            if (std::string_view(table) == "scale" && h.schema < scales_schema) {
                continue;
            }
            SQLite::Statement drop(h.db, std::string("DELETE FROM ") + table
                                             + " WHERE iteration > ?");
            drop.bind(1, iteration);
            drop.exec();
        }
        tx.commit();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void store_failure(run_history& h, std::string_view why, bool interrupted)
{
    if (h.read_only) {
        return;
    }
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
            h.reset(new run_history(t.path, read_only ? SQLite::OPEN_READONLY
                                                      : SQLite::OPEN_READWRITE));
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
                problem = damaged + "it holds no run";
                return nullptr;
            }
            run.finished = r.getColumn(0).getString() == "finished";
            run.program_version = r.getColumn(1).getString();
            row_reader in{r, "run", "", 2};
            run.cpu_seconds = r.getColumn(2).isNull() ? 0.0 : in.real(real_domain::nonnegative);
            if (h->schema >= 2 && !r.getColumn(3).isNull()) {
                const std::string rule = r.getColumn(3).getString();
                run.stopped_by = stop_rule_named(rule);
                if (run.stopped_by == stop_rule::none && rule != "none") {
                    in.refuse("stopped_by", quote(rule) + " names no stopping rule");
                }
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
            SQLite::Statement st(h->db, "SELECT type, individuals FROM observed ORDER BY type");
            while (st.executeStep()) {
                row_reader in{st, "observed", " (type " + st.getColumn(0).getString() + ")", 1};
                constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
                run.observed_counts.push_back(static_cast<std::int32_t>(in.integer(1, most)));
            }
        }
        {
            SQLite::Statement it(h->db, std::string("SELECT ")
                                            + (h->schema >= 3 ? iteration_columns
                                                              : iteration_columns_2)
                                            + " FROM iteration ORDER BY iteration");
            constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
            while (it.executeStep()) {
                iteration_record rec{};
                const auto expected = static_cast<std::int32_t>(run.records.size()) + 1;
                row_reader in{it, "iteration", " (iteration " + it.getColumn(0).getString() + ")"};
                rec.iteration = static_cast<std::int32_t>(in.integer(expected, expected));
                rec.epsilon = in.real(real_domain::distance);
                rec.ess = in.real(real_domain::nonnegative);
                rec.resampled = in.flag();
                rec.nlive = static_cast<std::int32_t>(
                    in.integer(0, std::numeric_limits<std::int32_t>::max()));
                for (double& x : rec.sigma) {
                    x = in.real(real_domain::positive);
                }
                in.counters(rec.mcmca, rec.resr);
                rec.simulations = in.integer(0, most);
                rec.seconds = in.real(real_domain::nonnegative);
                run.elapsed = rec.seconds;
                rec.last = in.flag();
                if (h->schema >= 3) {
                    const SQLite::Column alpha = it.getColumn(in.at++);
                    if (!alpha.isNull()) {
                        in.at -= 1;
                        rec.crossing = true;
                        rec.alpha = in.real(real_domain::nonnegative);
                        if (rec.alpha > 1.0) {
                            in.refuse("crossing_alpha", exact_text(rec.alpha)
                                                            + " is out of its domain (0 to 1)");
                        }
                    }
                    rec.level = in.real(real_domain::nonnegative);
                    rec.scale = in.real(real_domain::nonnegative);
                    rec.moves = static_cast<std::int32_t>(
                        in.integer(0, std::numeric_limits<std::int32_t>::max()));
                }
                run.records.push_back(rec);
            }
        }
        run.has_checkpoint = h->db.execAndGet("SELECT count(*) FROM checkpoint").getInt() > 0;
        const std::int64_t particles = h->db.execAndGet("SELECT count(*) FROM particle").getInt64();
        if (!run.has_checkpoint && !run.finished && (!run.records.empty() || particles > 0)) {
            problem = damaged + "table checkpoint holds no row, though the run stored "
                    + std::to_string(run.records.size()) + " iterations and "
                    + std::to_string(particles) + " particles";
            return nullptr;
        }
        return h;
    } catch (const damaged_history& e) {
        problem = damaged + e.what();
        return nullptr;
    } catch (const std::exception& e) {
        problem = quote(path) + " cannot be read as an abc_smc history: " + e.what();
        return nullptr;
    }
}

namespace {

// The population stored under `iteration`, all of it or none, each value
// within its field's domain.
void read_population(run_history& h, std::int32_t iteration, const run_settings& s,
                     population& pop)
{
    pop = make_population(s.npart, s.nrep);
    const std::string of = " (iteration " + std::to_string(iteration) + ")";
    SQLite::Statement st(h.db, "SELECT particle, birth, mutation, death, log_weight, hits "
                               "FROM particle WHERE iteration = ? ORDER BY particle");
    st.bind(1, iteration);
    std::int32_t n = 0;
    while (st.executeStep()) {
        const std::int32_t p = st.getColumn(0).getInt();
        if (p != n || n >= s.npart) {
            throw damaged_history("table particle: the particles of iteration "
                                  + std::to_string(iteration) + " are incomplete");
        }
        row_reader in{st, "particle", " (iteration " + std::to_string(iteration) + ", particle "
                                          + std::to_string(p) + ")", 1};
        pop.birth[p] = in.real(real_domain::positive);
        pop.mutation[p] = in.real(real_domain::positive);
        if (pop.mutation[p] >= pop.birth[p]) {
            in.refuse("mutation", exact_text(pop.mutation[p]) + " is not below the birth rate "
                                      + exact_text(pop.birth[p]));
        }
        pop.death[p] = in.real(real_domain::positive);
        pop.logw[p] = in.real(real_domain::finite);
        pop.nhit[p] = static_cast<std::int32_t>(in.integer(0, s.nrep));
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
            throw damaged_history("table distance: the distances of iteration "
                                  + std::to_string(iteration) + " are incomplete");
        }
        row_reader in{sd, "distance", " (iteration " + std::to_string(iteration) + ", particle "
                                          + std::to_string(p) + ", replicate "
                                          + std::to_string(r) + ")", 2};
        pop.dist[r][p] = in.real(real_domain::distance);
        ++k;
    }
    if (n != s.npart || k != static_cast<std::int64_t>(s.npart) * s.nrep) {
        throw damaged_history("table particle: iteration " + std::to_string(iteration) + " holds "
                              + std::to_string(n) + " particles, not " + std::to_string(s.npart)
                              + of);
    }
}

// The scales stored with a population, in the run's order of statistics:
// each statistic once, each scale finite and above 0; none for the plain
// distance.
void read_scales(run_history& h, std::int32_t iteration, const run_settings& s,
                 std::vector<double>& scales)
{
    h.name_statistics(s);
    scales.assign(h.statistics.size(), 0.0);
    if (h.statistics.empty()) {
        return;
    }
    const std::string of = " (iteration " + std::to_string(iteration) + ")";
    if (h.schema < scales_schema) {
        throw damaged_history("table scale: none in a history of schema "
                              + std::to_string(h.schema) + ", for a run of the scaled distance"
                              + of);
    }
    SQLite::Statement st(h.db, "SELECT statistic, scale FROM scale WHERE iteration = ?");
    st.bind(1, iteration);
    std::size_t found = 0;
    while (st.executeStep()) {
        const std::string name = st.getColumn(0).getString();
        const auto at = std::find(h.statistics.begin(), h.statistics.end(), name);
        if (at == h.statistics.end()) {
            throw damaged_history("table scale, field statistic" + of + ": " + quote(name)
                                  + " is not a statistic of the run");
        }
        row_reader in{st, "scale", " (iteration " + std::to_string(iteration) + ", statistic "
                                       + name + ")", 1};
        scales[static_cast<std::size_t>(at - h.statistics.begin())] =
            in.real(real_domain::positive);
        ++found;
    }
    if (found != h.statistics.size()) {
        throw damaged_history("table scale: iteration " + std::to_string(iteration) + " holds "
                              + std::to_string(found) + " scales, not "
                              + std::to_string(h.statistics.size()) + of);
    }
}

}  // namespace

std::string read_state(run_history& h, const run_settings& s, stored_run& run)
{
    try {
        for (const iteration_record& r : run.records) {
            if (r.nlive > s.npart) {
                throw damaged_history("table iteration, field live (iteration "
                                      + std::to_string(r.iteration) + "): "
                                      + std::to_string(r.nlive) + " is above the "
                                      + std::to_string(s.npart) + " particles");
            }
        }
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
            state.fewest_live = s.npart;
            for (const iteration_record& r : run.records) {
                state.fewest_live = std::min(state.fewest_live, r.nlive);
            }
            if (h.schema >= 3) {
                const SQLite::Column fewest = h.db.execAndGet("SELECT fewest_live FROM run");
                if (!fewest.isNull()) {
                    state.fewest_live = std::clamp(fewest.getInt(), 0, s.npart);
                }
            }
            // Runs finished before the count was kept give it up to their
            // last iteration, without the closing pass.
            state.simulations = run.simulations >= 0 ? run.simulations
                              : t > 0            ? run.records.back().simulations
                                                 : 0;
            read_population(h, t + 1, s, state.pop);
            read_scales(h, t + 1, s, state.scales);
            return {};
        }
        if (!run.has_checkpoint) {
            return {};
        }
        const char* columns = h.schema >= 4   ? checkpoint_columns
                            : h.schema == 3 ? checkpoint_columns_3
                            : h.schema == 2 ? checkpoint_columns_2
                                            : checkpoint_columns_1;
        SQLite::Statement cp(h.db, std::string("SELECT ") + columns
                                       + " FROM checkpoint ORDER BY iteration DESC LIMIT 1");
        if (!cp.executeStep()) {
            throw damaged_history("table checkpoint holds no row");
        }
        row_reader in{cp, "checkpoint", " (iteration " + cp.getColumn(0).getString() + ")"};
        constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
        const auto stored = static_cast<std::int32_t>(run.records.size());
        state.iteration = static_cast<std::int32_t>(in.integer(0, most));
        if (state.iteration != stored) {
            in.refuse("iteration", "the checkpoint does not follow the "
                                       + std::to_string(stored) + " stored iterations");
        }
        state.epsilon = in.real(real_domain::distance);
        state.reached_target = in.flag();
        state.simulations = in.integer(0, most);
        for (double& x : state.counters.sigma) {
            x = in.real(real_domain::positive);
        }
        in.counters(state.counters.mcmca, state.counters.resr);
        state.counters.ess = in.real(real_domain::nonnegative);
        const SQLite::Column blob = cp.getColumn(in.at++);
        const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
        const std::span<const std::uint8_t> stream{bytes, static_cast<std::size_t>(
                                                              blob.getBytes())};
        // Histories of the first schema kept no processor time: their
        // resumed runs count from the resume.
        run.cpu_seconds = h.schema >= 2 ? in.real(real_domain::nonnegative) : 0.0;
        // Earlier schemas kept no crossing (their runs had none) and did not
        // count live particles after reweighting: the fewest after a sweep
        // stands in.
        state.fewest_live = s.npart;
        for (const iteration_record& r : run.records) {
            state.fewest_live = std::min(state.fewest_live, r.nlive);
        }
        if (h.schema >= 3) {
            crossing_state& c = state.crossing;
            c.lower = in.real(real_domain::distance);
            c.upper = in.real(real_domain::distance);
            c.alpha = in.real(real_domain::nonnegative);
            if (c.alpha > 1.0) {
                in.refuse("crossing_alpha", exact_text(c.alpha) + " is out of its domain (0 to 1)");
            }
            constexpr std::int64_t count_most = std::numeric_limits<std::int32_t>::max();
            c.from = static_cast<std::int32_t>(in.integer(0, count_most));
            c.steps = static_cast<std::int32_t>(in.integer(0, count_most));
            const SQLite::Column fewest = cp.getColumn(in.at);
            if (fewest.isNull()) {
                in.at += 1;
            } else {
                state.fewest_live = static_cast<std::int32_t>(in.integer(0, s.npart));
            }
            adaptive_state& a = state.adaptive;
            a.level = in.real(real_domain::nonnegative);
            if (a.level > 1.0) {
                in.refuse("bridge_level", exact_text(a.level) + " is out of its domain (0 to 1)");
            }
            a.upper = in.real(real_domain::distance);
            a.scale = in.real(real_domain::nonnegative);
            a.moves = static_cast<std::int32_t>(in.integer(0, count_most));
        }
        // The single stream's generator words, all 0, would draw 0 for
        // ever; the per-particle layout never draws from it.
        const bool zero_state =
            s.layout == stream_layout::single
            && std::all_of(stream.begin(),
                           stream.begin() + std::min<std::size_t>(stream.size(), 4 * MT_WORDS),
                           [](std::uint8_t b) { return b == 0; });
        if (blob.getType() != SQLITE_BLOB || zero_state || !restore_stream(stream, state.stream)) {
            in.refuse("stream", "the generator state is damaged");
        }
        read_population(h, state.iteration, s, state.pop);
        read_scales(h, state.iteration, s, state.scales);
        if (h.schema >= 3) {
            const SQLite::Column sum = cp.getColumn(in.at);
            // Only checkpoints stored before the file came to schema 3 have
            // none, and every later one has one.
            if (sum.isNull()
                && h.db.execAndGet("SELECT count(*) FROM checkpoint WHERE checksum IS NOT NULL")
                           .getInt64()
                       > 0) {
                in.refuse("checksum", "no value, though earlier checkpoints have one");
            }
            if (!sum.isNull()
                && (sum.getType() != SQLITE_INTEGER
                    || sum.getInt64() != checkpoint_sum(state, stream, run.cpu_seconds))) {
                in.refuse("checksum", "the stored state does not match its checksum");
            }
        }
        return {};
    } catch (const damaged_history& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}
