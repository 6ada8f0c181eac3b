// The history's checksums: every value a resume reads, changed in any way
// (a bit of it, by its own table's statement), is refused with one line
// and the file left byte for byte as it was; a bit flipped anywhere in the
// file, or the file cut short, is refused or reads back exactly what was
// stored; a history of the schema before checksums keeps its checkpoint's
// checksum of that schema, and is given every checksum when a resumed run
// brings it to this schema; one of the schema before the scales were
// summed has them checked against one another, and is sealed once they
// and its populations are found sound.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "random/random.hpp"
#include "settings/record.hpp"
#include "store/history.hpp"
#include "store/history_db.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

namespace {

// `scaled`: a run of the scaled distance on three statistics, whose
// populations carry scales.
run_settings small_run(bool scaled = false)
{
    run_settings s;
    s.npart = 4;
    s.nrep = 2;
    s.layout = stream_layout::per_particle;
    s.obs_counts = {3, 1, 2};
    if (scaled) {
        s.distance = distance_kind::scaled;
        s.statistics = {statistic::types, statistic::singletons, statistic::entropy};
    }
    return s;
}

sampler_state state_at(std::int32_t t, const run_settings& s)
{
    sampler_state state;
    if (s.distance == distance_kind::scaled) {
        state.scales = {2.5, 0.125, 0.75};
    }
    state.pop = make_population(s.npart, s.nrep);
    for (std::int32_t p = 0; p < s.npart; ++p) {
        state.pop.birth[p] = 2.0 + t + p / 7.0;
        state.pop.mutation[p] = 0.5 / (p + 1);
        state.pop.death[p] = 0.125 * (p + 1) + t;
        state.pop.logw[p] = -0.5 * p;
        state.pop.nhit[p] = p % 3;
        for (std::int32_t r = 0; r < s.nrep; ++r) {
            state.pop.dist[r][p] = 0.25 * (r + 1) + p / 9.0;
        }
    }
    state.counters.sigma = {0.5, 0.25 + t, 1.0};
    state.counters.mcmca = {{{4 * t, t}, {3, 1}, {2, 2}}};
    state.counters.resr = {t, 0};
    state.counters.ess = 3.5;
    state.epsilon = 1.0 / (t + 2);
    state.iteration = t;
    state.simulations = 8 * (t + 1);
    state.fewest_live = 3;
    state.adaptive = {t == 2 ? 0.5 : 0.0, t == 2 ? 0.75 : 0.0, 1.5, 2 + t};
    state.stream = make_stream(3 + static_cast<std::uint32_t>(t));
    return state;
}

iteration_record record_at(const sampler_state& state)
{
    iteration_record r{state.iteration,
                       state.epsilon,
                       state.counters.ess,
                       true,
                       3,
                       state.counters.sigma,
                       state.counters.mcmca,
                       state.counters.resr,
                       state.simulations,
                       false,
                       0.0,
                       0.0,
                       0.5 * state.iteration};
    r.crossing = state.iteration == 1;
    r.alpha = r.crossing ? 0.25 : 0.0;
    r.level = state.adaptive.level;
    r.scale = state.adaptive.scale;
    r.moves = state.adaptive.moves;
    return r;
}

// A history of the prior draw and two iterations; finished, its final sample
// (iteration 3) too.
std::string made(const temp_folder& folder, const std::string& name, bool finished,
                 bool scaled = false)
{
    const std::string path = (folder.path / name).string();
    const run_settings s = small_run(scaled);
    std::string problem;
    bool refused = false;
    history_handle h = create_history(path, false, s, problem, refused);
    EXPECT_TRUE(h) << problem;
    EXPECT_EQ(store_iteration(*h, state_at(0, s), nullptr, 0.0, 0.0), "");
    for (std::int32_t t = 1; t <= 2; ++t) {
        const sampler_state now = state_at(t, s);
        const iteration_record r = record_at(now);
        EXPECT_EQ(store_iteration(*h, now, &r, r.seconds, 0.25 * t), "");
    }
    if (finished) {
        sampler_state last = state_at(2, s);
        last.pop.death[1] = 0.875;
        EXPECT_EQ(store_final(*h, last, 1.5, 0.25, 4, informed_summary(last.pop, s.priors)), "");
    }
    return path;
}

std::string bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a resume reads of the history at path, or why it refused it.
struct reading {
    std::string problem;
    stored_run run;
};

reading read_back(const std::string& path)
{
    reading out;
    history_handle h = open_history(path, out.run, out.problem, history_access::read);
    if (!h) {
        return out;
    }
    run_settings s;
    out.problem = settings_from_entries(out.run.settings, s);
    if (out.problem.empty()) {
        out.problem = read_state(*h, s, out.run);
    }
    return out;
}

// Whether two readings hold the same values: settings, records, state.
bool same(const stored_run& a, const stored_run& b)
{
    const auto same_record = [](const iteration_record& x, const iteration_record& y) {
        return x.iteration == y.iteration && x.epsilon == y.epsilon && x.ess == y.ess
            && x.resampled == y.resampled && x.nlive == y.nlive && x.sigma == y.sigma
            && x.mcmca == y.mcmca && x.resr == y.resr && x.simulations == y.simulations
            && x.last == y.last && x.seconds == y.seconds && x.crossing == y.crossing
            && x.alpha == y.alpha && x.level == y.level && x.scale == y.scale
            && x.moves == y.moves;
    };
    if (a.settings.size() != b.settings.size() || a.records.size() != b.records.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.settings.size(); ++k) {
        const setting_entry& x = a.settings[k];
        const setting_entry& y = b.settings[k];
        if (x.name != y.name || x.value != y.value || x.is_default != y.is_default) {
            return false;
        }
    }
    for (std::size_t k = 0; k < a.records.size(); ++k) {
        if (!same_record(a.records[k], b.records[k])) {
            return false;
        }
    }
    const sampler_state& x = a.state;
    const sampler_state& y = b.state;
    return a.finished == b.finished && a.cpu_seconds == b.cpu_seconds
        && a.simulations == b.simulations && a.stopped_by == b.stopped_by
        && a.observed_counts == b.observed_counts && x.pop.birth == y.pop.birth
        && x.pop.mutation == y.pop.mutation && x.pop.death == y.pop.death
        && x.pop.logw == y.pop.logw && x.pop.nhit == y.pop.nhit
        && x.pop.dist.values == y.pop.dist.values && x.counters.sigma == y.counters.sigma
        && x.counters.mcmca == y.counters.mcmca && x.counters.resr == y.counters.resr
        && x.counters.ess == y.counters.ess && x.epsilon == y.epsilon
        && x.iteration == y.iteration && x.simulations == y.simulations
        && x.reached_target == y.reached_target && x.fewest_live == y.fewest_live
        && x.crossing.lower == y.crossing.lower && x.crossing.upper == y.crossing.upper
        && x.crossing.alpha == y.crossing.alpha && x.crossing.from == y.crossing.from
        && x.crossing.steps == y.crossing.steps && x.adaptive.level == y.adaptive.level
        && x.adaptive.upper == y.adaptive.upper && x.adaptive.scale == y.adaptive.scale
        && x.adaptive.moves == y.adaptive.moves && x.scales == y.scales
        && stream_bytes(x.stream) == stream_bytes(y.stream);
}

// The keys of each table a resume reads, and of its rows those it reads.
struct read_table {
    const char* name;
    const char* key;    // the columns that name a row
    const char* which;  // the rows read
};

// A value changed as damage changes it: a bit of it, or a value where
// there was none.
void change_cell(const std::string& path, const std::string& table, const std::string& where,
                 const std::string& column)
{
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA ignore_check_constraints = 1");
    SQLite::Statement get(db, "SELECT " + column + " FROM " + table + " WHERE " + where);
    ASSERT_TRUE(get.executeStep());
    const SQLite::Column c = get.getColumn(0);
    SQLite::Statement set(db, "UPDATE " + table + " SET " + column + " = ? WHERE " + where);
    if (c.isInteger()) {
        // A key's flipped bit may name another row: a higher bit then.
        const std::int64_t x = c.getInt64();
        const bool taken = db.execAndGet("SELECT count(*) FROM " + table + " WHERE " + column
                                         + " = " + std::to_string(x ^ 1))
                               .getInt()
                         > 0;
        set.bind(1, taken ? x ^ (std::int64_t{1} << 20) : x ^ 1);
    } else if (c.isFloat()) {
        set.bind(1, std::bit_cast<double>(std::bit_cast<std::uint64_t>(c.getDouble()) ^ 1));
    } else if (c.isText()) {
        std::string t = c.getString();
        t.back() = static_cast<char>(t.back() ^ 1);
        set.bind(1, t);
    } else if (c.isBlob()) {
        std::vector<unsigned char> b(static_cast<const unsigned char*>(c.getBlob()),
                                     static_cast<const unsigned char*>(c.getBlob())
                                         + c.getBytes());
        b[b.size() / 2] ^= 1;
        set.bind(1, b.data(), static_cast<int>(b.size()));
    } else {
        set.bind(1, 1);
    }
    get.reset();
    set.exec();
}

}  // namespace

// Every column of every row a resume reads, of an interrupted run (its last
// checkpoint and population with its scales) and of a finished one (its
// final sample, its scales and what it informs), changed by one bit:
// refused, in one line, the file as it was.
TEST(HistorySums, EveryValueAResumeReadsIsGuarded)
{
    const temp_folder folder;
    for (const bool finished : {false, true}) {
        const std::string good =
            made(folder, finished ? "finished.db" : "interrupted.db", finished, true);
        ASSERT_EQ(read_back(good).problem, "");
        const std::string population = finished ? "iteration = 3" : "iteration = 2";
        const read_table tables[] = {
            {"run", "id", "1"},
            {"setting", "name", "1"},
            {"observed", "type", "1"},
            {"iteration", "iteration", "1"},
            {"checkpoint", "iteration", finished ? "0" : "iteration = 2"},
            {"particle", "iteration, particle", population.c_str()},
            {"distance", "iteration, particle, replicate", population.c_str()},
            {"scale", "iteration, statistic", population.c_str()},
            {"informed", "quantity", finished ? "1" : "0"},
        };
        std::int32_t changed = 0;
        for (const read_table& t : tables) {
            SQLite::Database db(good, SQLite::OPEN_READONLY);
            std::vector<std::string> columns;
            {
                SQLite::Statement info(db, std::string("SELECT name FROM pragma_table_info('")
                                               + t.name + "')");
                while (info.executeStep()) {
                    columns.push_back(info.getColumn(0).getString());
                }
            }
            std::vector<std::string> rows;  // each as the WHERE clause that names it
            SQLite::Statement each(db, std::string("SELECT ") + t.key + " FROM " + t.name
                                           + " WHERE " + t.which);
            while (each.executeStep()) {
                std::string where;
                for (int k = 0; k < each.getColumnCount(); ++k) {
                    const SQLite::Column v = each.getColumn(k);
                    where.append(k > 0 ? " AND " : "").append(each.getColumnName(k));
                    where.append(v.isText() ? " = '" : " = ").append(v.getString());
                    where.append(v.isText() ? "'" : "");
                }
                rows.push_back(where);
            }
            for (const std::string& where : rows) {
                for (const std::string& column : columns) {
                    const std::string damaged = (folder.path / "damaged.db").string();
                    std::filesystem::copy_file(good, damaged,
                                               std::filesystem::copy_options::overwrite_existing);
                    change_cell(damaged, t.name, where, column);
                    const std::string before = bytes_of(damaged);
                    const std::string problem = read_back(damaged).problem;
                    const std::string what = std::string(t.name) + " " + where + ", " + column;
                    EXPECT_NE(problem, "") << what;
                    EXPECT_EQ(problem.find('\n'), std::string::npos) << what << ": " << problem;
                    EXPECT_EQ(bytes_of(damaged), before) << what;
                    EXPECT_FALSE(std::filesystem::exists(damaged + "-wal")) << what;
                    ++changed;
                }
            }
        }
        EXPECT_GT(changed, finished ? 280 : 200);
    }
}

// A bit flipped anywhere in the file, or the file cut short anywhere: the
// history is refused, or reads back exactly what was stored (a flip in
// space the file does not use changes nothing read); it is never read with
// another value.
TEST(HistorySums, AFlippedBitOrACutFileIsNeverReadAsOtherValues)
{
    const temp_folder folder;
    for (const bool finished : {false, true}) {
        const std::string good =
            made(folder, finished ? "finished.db" : "interrupted.db", finished, true);
        const reading want = read_back(good);
        ASSERT_EQ(want.problem, "");
        const std::string bytes = bytes_of(good);
        const std::string damaged = (folder.path / "damaged.db").string();
        std::int32_t refused = 0;
        const auto check = [&](const std::string& text, const std::string& what) {
            std::ofstream(damaged, std::ios::binary | std::ios::trunc) << text;
            const reading got = read_back(damaged);
            if (got.problem.empty()) {
                EXPECT_TRUE(same(got.run, want.run)) << what << " was read with other values";
            } else {
                ++refused;
                EXPECT_EQ(got.problem.find('\n'), std::string::npos)
                    << what << ": " << got.problem;
            }
            EXPECT_EQ(bytes_of(damaged), text) << what << ": the file changed";
        };
        // Past the header's first 100 bytes, whose flips SQLite mostly
        // takes in its stride, a bit in every 97th byte, each a different bit.
        for (std::size_t at = 100; at < bytes.size(); at += 97) {
            std::string text = bytes;
            text[at] = static_cast<char>(text[at] ^ (1 << (at % 8)));
            check(text, "a bit flipped at byte " + std::to_string(at));
        }
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{50}, std::size_t{100}, bytes.size() / 3,
              bytes.size() / 2, bytes.size() - 4096, bytes.size() - 1}) {
            check(bytes.substr(0, size), "cut to " + std::to_string(size) + " bytes");
        }
        // Many flips land on values or on the structure that holds them
        // (the rest on the pages' free space).
        EXPECT_GT(refused, 20);
    }
}

namespace {

// The history at path as the schema before checksums kept it: without the
// checksums' columns, each checkpoint's checksum of that schema.
void as_schema_4(const std::string& path)
{
    const run_settings s = small_run();
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    for (const char* drop :
         {"run DROP COLUMN settings_sum", "run DROP COLUMN final_sum", "run DROP COLUMN checksum",
          "iteration DROP COLUMN checksum", "checkpoint DROP COLUMN population_sum"}) {
        db.exec(std::string("ALTER TABLE ") + drop);
    }
    db.exec("DROP TABLE scale");
    db.exec("DROP TABLE informed");
    for (std::int32_t t = 0; t <= 2; ++t) {
        const sampler_state state = state_at(t, s);
        SQLite::Statement set(db, "UPDATE checkpoint SET checksum = ? WHERE iteration = ?");
        set.bind(1, checkpoint_sum(state, stream_bytes(state.stream), 0.25 * t));
        set.bind(2, t);
        set.exec();
    }
    db.exec("PRAGMA user_version = 4");
}

}  // namespace

// A history of the schema before checksums reads by its values and its
// checkpoint's checksum of that schema, which still guards the state a
// resume goes on from; a resumed run brings it to this schema and gives
// every part its checksum, which then guards it as any new history's.
TEST(HistorySums, AnOlderHistoryKeepsItsGuardAndGainsTheNewOnes)
{
    const temp_folder folder;
    const std::string path = made(folder, "old.db", false);
    const reading want = read_back(path);
    as_schema_4(path);
    const reading old = read_back(path);
    ASSERT_EQ(old.problem, "");
    EXPECT_TRUE(same(old.run, want.run));
    const std::string damaged = (folder.path / "damaged.db").string();
    std::filesystem::copy_file(path, damaged);
    change_cell(damaged, "particle", "iteration = 2 AND particle = 1", "death");
    const std::string problem = read_back(damaged).problem;
    EXPECT_NE(problem.find("table checkpoint, field checksum (iteration 2)"), std::string::npos)
        << problem;

    {
        stored_run run;
        std::string opened;
        history_handle h = open_history(path, run, opened);
        ASSERT_TRUE(h) << opened;
        run_settings s;
        ASSERT_EQ(settings_from_entries(run.settings, s), "");
        ASSERT_EQ(read_state(*h, s, run), "");
        ASSERT_EQ(store_resumed(*h, s), "");
    }
    const reading brought = read_back(path);
    ASSERT_EQ(brought.problem, "");
    EXPECT_TRUE(same(brought.run, want.run));
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), HISTORY_SCHEMA);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM checkpoint WHERE population_sum IS NULL "
                            "OR checksum IS NULL")
                  .getInt(),
              0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM iteration WHERE checksum IS NULL").getInt(), 0);
    EXPECT_FALSE(db.execAndGet("SELECT checksum FROM run").isNull());
    for (const auto& [table, where, column] :
         {std::tuple{"particle", "iteration = 2 AND particle = 1", "death"},
          std::tuple{"iteration", "iteration = 1", "moves"},
          std::tuple{"setting", "name = 'seed'", "value"}}) {
        std::filesystem::copy_file(path, damaged,
                                   std::filesystem::copy_options::overwrite_existing);
        change_cell(damaged, table, where, column);
        EXPECT_NE(read_back(damaged).problem, "") << table << " " << column;
    }
}

namespace {

// The history at path, of made(..., scaled), as the schema before the
// scales were summed kept it: its populations' checksums without what is
// stored with them.
void as_schema_6(const std::string& path, bool finished)
{
    const run_settings s = small_run(true);
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    for (std::int32_t t = 0; t <= 2; ++t) {
        SQLite::Statement set(db, "UPDATE checkpoint SET population_sum = ? WHERE iteration = ?");
        set.bind(1, population_sum(db, scales_schema, t, state_at(t, s).pop, false));
        set.bind(2, t);
        set.exec();
        seal_checkpoint(db, t);
    }
    if (finished) {
        sampler_state last = state_at(2, s);
        last.pop.death[1] = 0.875;
        SQLite::Statement set(db, "UPDATE run SET final_sum = ?");
        set.bind(1, population_sum(db, scales_schema, 3, last.pop, true));
        set.exec();
        seal_run(db);
    }
    db.exec("PRAGMA user_version = " + std::to_string(scales_schema));
}

// Resumes the history at path as the program does (`reopen`: a finished
// run going on from its last checkpoint), bringing it to this schema.
std::string resumed(const std::string& path, bool reopen)
{
    stored_run run;
    std::string problem;
    history_handle h = open_history(path, run, problem);
    if (!h) {
        return problem;
    }
    run_settings s;
    problem = settings_from_entries(run.settings, s);
    if (reopen) {
        run.finished = false;
        run.has_checkpoint = true;
    }
    if (problem.empty()) {
        problem = read_state(*h, s, run);
    }
    if (problem.empty() && !run.unsummed_scales) {
        problem = "the scales were not said to be unsummed";
    }
    return problem.empty() ? store_resumed(*h, s, reopen) : problem;
}

}  // namespace

// A history of the schema whose population checksums leave out the scales
// and what a sample informs: read as it is, its scales checked against one
// another (one changed in any population is refused, where no checksum
// would); a resumed run brings it to this schema, after which the
// checksums guard them, and computes again what its final sample informs,
// so that a changed row is not sealed.
TEST(HistorySums, AHistoryWhoseScalesWereNotSummedIsCheckedBeforeItIsSealed)
{
    const temp_folder folder;
    const std::string path = made(folder, "six.db", false, true);
    const reading want = read_back(path);
    as_schema_6(path, false);
    const reading old = read_back(path);
    ASSERT_EQ(old.problem, "");
    EXPECT_TRUE(same(old.run, want.run));
    const std::string damaged = (folder.path / "damaged.db").string();
    for (const char* where :
         {"iteration = 1 AND statistic = 'entropy'", "iteration = 2 AND statistic = 'entropy'"}) {
        std::filesystem::copy_file(path, damaged,
                                   std::filesystem::copy_options::overwrite_existing);
        change_cell(damaged, "scale", where, "scale");
        const std::string before = bytes_of(damaged);
        const std::string problem = read_back(damaged).problem;
        EXPECT_NE(problem.find("table scale, field scale (statistic entropy)"), std::string::npos)
            << where << ": " << problem;
        EXPECT_NE(resumed(damaged, false), "") << where;
        EXPECT_EQ(bytes_of(damaged), before) << where;
    }
    ASSERT_EQ(resumed(path, false), "");
    const reading brought = read_back(path);
    ASSERT_EQ(brought.problem, "");
    EXPECT_TRUE(same(brought.run, want.run));
    std::filesystem::copy_file(path, damaged, std::filesystem::copy_options::overwrite_existing);
    {
        // All of them changed alike, as no comparison between them sees.
        SQLite::Database db(damaged, SQLite::OPEN_READWRITE);
        db.exec("UPDATE scale SET scale = 2 * scale WHERE statistic = 'types'");
    }
    EXPECT_NE(read_back(damaged).problem.find("does not match its checksum"), std::string::npos);

    const std::string finished = made(folder, "six_finished.db", true, true);
    const auto contraction = [](const std::string& at) {
        SQLite::Database db(at, SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT contraction FROM informed WHERE quantity = 'death'")
            .getDouble();
    };
    const double computed = contraction(finished);
    as_schema_6(finished, true);
    {
        SQLite::Database db(finished, SQLite::OPEN_READWRITE);
        db.exec("UPDATE informed SET contraction = 0.5 WHERE quantity = 'death'");
    }
    ASSERT_EQ(read_back(finished).problem, "");
    ASSERT_EQ(resumed(finished, true), "");
    EXPECT_EQ(contraction(finished), computed);
    EXPECT_EQ(read_back(finished).problem, "");
}

// Damaged rates a program never draws: a mutation rate at or above birth,
// named as such however the rest of the file holds.
TEST(HistorySums, AMutationRateEqualToBirthIsNamed)
{
    const temp_folder folder;
    const std::string path = made(folder, "equal.db", false);
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("UPDATE particle SET mutation = birth WHERE iteration = 2 AND particle = 3");
    }
    const std::string problem = read_back(path).problem;
    EXPECT_NE(problem.find("table particle, field mutation (iteration 2, particle 3)"),
              std::string::npos)
        << problem;
    EXPECT_NE(problem.find("is not below the birth rate"), std::string::npos) << problem;
}
