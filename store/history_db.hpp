// What the parts of the history share (history_create, history_open,
// history_write, history_read): the open file, its columns as the
// statements name them, its schema, and the few steps more than one of
// them takes. The store's own; nothing outside store/ includes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/file_calls.hpp"
#include "store/history.hpp"

namespace abc {

inline constexpr int application_id = 0x41424353;  // "ABCS"

// How long a statement waits for a lock another program holds briefly (an
// sqlite3 shell in a transaction) before it gives up.
inline constexpr int busy_wait_ms = 5000;

// Schema 2, from which a new history is brought to this one by the same
// migrations as an old file; history_migrations[v - 1] takes schema v to
// v + 1.
extern const std::string history_schema;
extern const std::string history_migrations[HISTORY_SCHEMA - 1];

// The columns every statement names, in the order it binds or reads them.
#define COUNTERS                                                                             \
    "birth_proposed, birth_accepted, mutation_proposed, mutation_accepted, death_proposed, " \
    "death_accepted, resample_checks, resamplings"
#define ITERATION_COLUMNS                                                                             \
    "iteration, tolerance, ess, resampled, live, sigma_birth, sigma_mutation, sigma_death, " COUNTERS \
    ", simulations, elapsed_seconds, reached_target"
inline constexpr const char* iteration_columns =
    ITERATION_COLUMNS ", crossing_alpha, bridge_level, move_scale, moves";
// Schemas 1 and 2 kept no crossing and no adaptive choices.
inline constexpr const char* iteration_columns_2 = ITERATION_COLUMNS;
#undef ITERATION_COLUMNS
// The checkpoint's flag of a tolerance at the target was the column done
// until schema 4.
#define CHECKPOINT_COLUMNS(target_flag)            \
    "iteration, tolerance, " target_flag           \
    ", simulations, sigma_birth, sigma_mutation, " \
    "sigma_death, " COUNTERS ", ess, stream"
#define CROSSING_AND_AFTER                                                              \
    ", crossing_lower, crossing_upper, crossing_alpha, crossing_from, crossing_steps, " \
    "fewest_live, bridge_level, bridge_upper, move_scale, moves, checksum"
inline constexpr const char* checkpoint_columns =
    CHECKPOINT_COLUMNS("reached_target") ", cpu_seconds" CROSSING_AND_AFTER ", population_sum";
// Schema 4 kept no checksum of the population beside the checkpoint's own.
inline constexpr const char* checkpoint_columns_4 =
    CHECKPOINT_COLUMNS("reached_target") ", cpu_seconds" CROSSING_AND_AFTER;
inline constexpr const char* checkpoint_columns_3 =
    CHECKPOINT_COLUMNS("done") ", cpu_seconds" CROSSING_AND_AFTER;
// Schema 2 kept no crossing, live count, adaptive choices or checksum.
inline constexpr const char* checkpoint_columns_2 = CHECKPOINT_COLUMNS("done") ", cpu_seconds";
// Schema 1 kept no processor seconds.
inline constexpr const char* checkpoint_columns_1 = CHECKPOINT_COLUMNS("done");
#undef CROSSING_AND_AFTER
#undef CHECKPOINT_COLUMNS
#undef COUNTERS

// "?, ?, ..." for every column of a list.
inline std::string placeholders(std::string_view columns)
{
    std::string marks = "?";
    for (const char c : columns) {
        if (c == ',') {
            marks += ", ?";
        }
    }
    return marks;
}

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
        add_particle.emplace(db,
                             "INSERT INTO particle (iteration, particle, birth, mutation, "
                             "death, log_weight, hits) VALUES (?, ?, ?, ?, ?, ?, ?)");
        add_distance.emplace(db,
                             "INSERT INTO distance (iteration, particle, replicate, "
                             "distance) VALUES (?, ?, ?, ?)");
        add_checkpoint.emplace(db, std::string("INSERT INTO checkpoint (") + checkpoint_columns
                                       + ") VALUES (" + placeholders(checkpoint_columns) + ")");
        // A population stored again (the iterations after a failed one
        // were dropped, or cut back by hand) takes its scales' place.
        add_scale.emplace(db,
                          "INSERT OR REPLACE INTO scale (iteration, statistic, scale) "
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

// The first schema that holds the scaled distance's scales and what a
// finished run's sample says of each quantity.
inline constexpr int scales_schema = 6;

// The time now, as the run table records its start and end.
std::string utc_now();

// WAL journal: a reader beside the writer, and each transaction one append.
// NORMAL synchronisation: a killed process loses nothing committed; a power
// failure may lose the last iterations, never the file's consistency.
void start_writing(run_history& h);

// Runs a prepared statement once and makes it ready for the next bindings.
void run_statement(SQLite::Statement& st);

void insert_settings(SQLite::Database& db, std::span<const setting_entry> settings);

// What a finished run's final sample says of each quantity, in place of
// what the table held.
void insert_informed(SQLite::Database& db, std::span<const quantity_summary> informed);

// Percent-escapes a path for an SQLite URI.
std::string uri_of(const std::string& path);

// What SQLite says of a file it cannot read, as a message's one line: its
// first line, of at most 160 bytes (SQLite quotes a damaged schema whole).
std::string first_line(std::string_view said);

// A stored value outside its field's domain, or of another type: the
// file is refused, naming the table, the field and the row.
struct damaged_history : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The checksum of a checkpoint's state, as the checkpoints of schemas 3
// and 4 carry it, with the generator state's bytes and the processor
// seconds it holds.
std::int64_t checkpoint_sum(const sampler_state& state, std::span<const std::uint8_t> stream,
                            double cpu_seconds);

// The schema from which every part of a history carries a checksum
// (history_sums.cpp): the run row, the settings and observed counts
// together, every iteration, every checkpoint and every stored population.
inline constexpr int checksums_schema = 5;

// The first schema whose population checksums go on over what is stored
// with the population: its scales and, for a finished run's final sample,
// the table informed. Its migration is the last of history_migrations.
inline constexpr int scale_sums_schema = 7;

// A row's checksum: every column of the row the statement stands on but
// `checksum`, each value with its type.
std::int64_t row_sum(SQLite::Statement& row);
// A stored population's checksum as a file of `schema` keeps it: the
// population's values; from scale_sums_schema on, then the scale rows of
// its iteration and, for the final sample, the informed rows, as the file
// holds them (so that a writer computes it once they are written).
std::int64_t population_sum(SQLite::Database& db, int schema, std::int32_t iteration,
                            const population& pop, bool final_sample);
// The checksum of the settings and the observed counts, as the file holds
// them.
std::int64_t settings_sum(SQLite::Database& db);

// Within the caller's transaction, each stores the checksum of what was
// just written, read back: the run row; the settings (and then the run
// row, which holds their checksum); an iteration's row; a checkpoint's row
// (whose population's checksum it holds already).
void seal_run(SQLite::Database& db);
void seal_settings(SQLite::Database& db);
void seal_iteration(SQLite::Database& db, std::int32_t iteration);
void seal_checkpoint(SQLite::Database& db, std::int32_t iteration);
// Every checksum of a file just brought to this schema from one before
// scale_sums_schema, from what it holds: the parts of a file before the
// checksums were read by their domains, those of a later one checked
// against the sums they had and its scales against one another
// (read_state), and all are guarded from here on like the new. What a
// finished run's final sample informs, which no checksum of those schemas
// held, is computed again from that sample where the file holds it.
void seal_all(run_history& h, const run_settings& s);

// The population stored under `iteration`, all of it or none, each value
// within its field's domain (a damaged_history otherwise).
void read_population(run_history& h, std::int32_t iteration, const run_settings& s,
                     population& pop);

// Reads what open_history hands on of a history just opened and found to
// be one: its run row, settings, observed counts and iteration records.
// Throws damaged_history for a value outside its field's domain, or a run
// whose rows cannot go together.
void read_run(run_history& h, stored_run& run);

}  // namespace abc
