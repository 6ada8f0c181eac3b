// Reading a history back: every value checked against its field's domain
// as it is read, a checkpoint against its checksum, and the population and
// state a run goes on from, or a finished run's final sample.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "random/random.hpp"
#include "settings/text.hpp"
#include "store/history_db.hpp"

namespace abc {

namespace {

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
        const bool ok = d == real_domain::positive    ? std::isfinite(x) && x > 0
                      : d == real_domain::nonnegative ? std::isfinite(x) && x >= 0
                      : d == real_domain::distance    ? x >= 0
                                                      : std::isfinite(x);
        if (!ok) {
            const char* domain = d == real_domain::positive    ? "a finite number above 0"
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

// A checksum of a checkpoint's state, as the checkpoints of schemas 3 and 4
// carry it: FNV-1a over the values' bytes, each value in the order given.
// Any one changed bit changes it; it guards against damage, not against a
// forger.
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

}  // namespace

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

namespace {

// From the checksums' schema on: refuses a row whose checksum (or a
// checksum it holds) does not match what the file holds.
[[noreturn]] void refuse_sum(const std::string& table, const std::string& field,
                             const std::string& row, const std::string& what)
{
    throw damaged_history("table " + table + ", field " + field + row + ": " + what);
}

void check_stored(const SQLite::Column& stored, std::int64_t computed, const std::string& table,
                  const std::string& field, const std::string& row, const std::string& what)
{
    if (stored.isNull()) {
        refuse_sum(table, field, row, "no value, though the file's schema keeps one");
    }
    if (stored.getType() != SQLITE_INTEGER || stored.getInt64() != computed) {
        refuse_sum(table, field, row, what + " does not match its checksum");
    }
}

// The run row's checksum and the settings' with the observed counts'; every
// iteration row's.
void check_run_sums(run_history& h)
{
    {
        SQLite::Statement r(h.db, "SELECT * FROM run");
        if (!r.executeStep()) {
            throw damaged_history("it holds no run");
        }
        check_stored(r.getColumn("checksum"), row_sum(r), "run", "checksum", "", "the row");
        check_stored(r.getColumn("settings_sum"), settings_sum(h.db), "run", "settings_sum", "",
                     "the record of the settings and of the observed counts");
    }
    SQLite::Statement it(h.db, "SELECT * FROM iteration ORDER BY iteration");
    while (it.executeStep()) {
        check_stored(it.getColumn("checksum"), row_sum(it), "iteration", "checksum",
                     " (iteration " + it.getColumn("iteration").getString() + ")", "the row");
    }
}

}  // namespace

void read_run(run_history& h, stored_run& run)
{
    // Every statement below is finished before the handle is handed on:
    // one left open would hold a read transaction, in which the journal
    // cannot be switched to WAL (a file killed while it was being
    // switched is still in its rollback journal).
    {
        SQLite::Statement r(h.db, std::string("SELECT status, program_version, cpu_seconds")
                                      + (h.schema >= 2 ? ", stopped_by" : "")
                                      + (h.schema >= 3 ? ", simulations" : "") + " FROM run");
        if (!r.executeStep()) {
            throw damaged_history("it holds no run");
        }
        run.finished = r.getColumn(0).getString() == "finished";
        run.program_version = r.getColumn(1).getString();
        row_reader in{r, "run", "", 2};
        run.cpu_seconds = r.getColumn(2).isNull() ? 0.0 : in.real(real_domain::nonnegative);
        if (h.schema >= 2 && !r.getColumn(3).isNull()) {
            const std::string rule = r.getColumn(3).getString();
            run.stopped_by = stop_rule_named(rule);
            if (run.stopped_by == stop_rule::none && rule != "none") {
                in.refuse("stopped_by", quote(rule) + " names no stopping rule");
            }
        }
        if (h.schema >= 3 && !r.getColumn(4).isNull()) {
            run.simulations = r.getColumn(4).getInt64();
        }
    }
    {
        SQLite::Statement st(h.db, "SELECT name, value, is_default FROM setting");
        while (st.executeStep()) {
            run.settings.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(),
                                    st.getColumn(2).getInt() != 0});
        }
    }
    if (h.schema >= 2) {
        SQLite::Statement st(h.db, "SELECT type, individuals FROM observed ORDER BY type");
        while (st.executeStep()) {
            row_reader in{st, "observed", " (type " + st.getColumn(0).getString() + ")", 1};
            constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
            run.observed_counts.push_back(static_cast<std::int32_t>(in.integer(1, most)));
        }
    }
    {
        SQLite::Statement it(h.db, std::string("SELECT ")
                                       + (h.schema >= 3 ? iteration_columns : iteration_columns_2)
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
            rec.nlive =
                static_cast<std::int32_t>(in.integer(0,
                                                     std::numeric_limits<std::int32_t>::max()));
            for (double& x : rec.sigma) {
                x = in.real(real_domain::positive);
            }
            in.counters(rec.mcmca, rec.resr);
            rec.simulations = in.integer(0, most);
            rec.seconds = in.real(real_domain::nonnegative);
            run.elapsed = rec.seconds;
            rec.last = in.flag();
            if (h.schema >= 3) {
                const SQLite::Column alpha = it.getColumn(in.at++);
                if (!alpha.isNull()) {
                    in.at -= 1;
                    rec.crossing = true;
                    rec.alpha = in.real(real_domain::nonnegative);
                    if (rec.alpha > 1.0) {
                        in.refuse("crossing_alpha",
                                  exact_text(rec.alpha) + " is out of its domain (0 to 1)");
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
    if (h.schema >= checksums_schema) {
        check_run_sums(h);
    }
    run.has_checkpoint = h.db.execAndGet("SELECT count(*) FROM checkpoint").getInt() > 0;
    const std::int64_t particles = h.db.execAndGet("SELECT count(*) FROM particle").getInt64();
    if (!run.has_checkpoint && !run.finished && (!run.records.empty() || particles > 0)) {
        throw damaged_history("table checkpoint holds no row, though the run stored "
                              + std::to_string(run.records.size()) + " iterations and "
                              + std::to_string(particles) + " particles");
    }
}

void read_population(run_history& h, std::int32_t iteration, const run_settings& s,
                     population& pop)
{
    pop = make_population(s.npart, s.nrep);
    const std::string of = " (iteration " + std::to_string(iteration) + ")";
    SQLite::Statement st(h.db,
                         "SELECT particle, birth, mutation, death, log_weight, hits "
                         "FROM particle WHERE iteration = ? ORDER BY particle");
    st.bind(1, iteration);
    std::int32_t n = 0;
    while (st.executeStep()) {
        const std::int32_t p = st.getColumn(0).getInt();
        if (p != n || n >= s.npart) {
            throw damaged_history("table particle: the particles of iteration "
                                  + std::to_string(iteration) + " are incomplete");
        }
        row_reader in{st, "particle",
                      " (iteration " + std::to_string(iteration) + ", particle "
                          + std::to_string(p) + ")",
                      1};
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
    SQLite::Statement sd(h.db,
                         "SELECT particle, replicate, distance FROM distance "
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
        row_reader in{sd, "distance",
                      " (iteration " + std::to_string(iteration) + ", particle "
                          + std::to_string(p) + ", replicate " + std::to_string(r) + ")",
                      2};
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
        row_reader in{st, "scale",
                      " (iteration " + std::to_string(iteration) + ", statistic " + name + ")",
                      1};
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

namespace {

// What a population's checksum covers, as a refusal names it.
std::string population_covered(int schema)
{
    return schema >= scale_sums_schema ? "the population stored, with its scales (table scale),"
                                       : "the population stored";
}

void check_final_sum(run_history& h, std::int32_t iteration, const population& pop)
{
    check_stored(h.db.execAndGet("SELECT final_sum FROM run"),
                 population_sum(h.db, h.schema, iteration, pop, true), "run", "final_sum", "",
                 h.schema >= scale_sums_schema
                     ? "the final sample, with its scales (table scale) "
                       "and what it informs (table informed),"
                     : "the final sample");
}

// Every population stored but the one read_state reads, against the
// checksum its schema gave it, and the scales stored with it by their
// domain: a resume of a file of a schema before scale_sums_schema seals
// them anew (seal_all), and must not seal damage with them.
void check_every_population(run_history& h, const run_settings& s, std::int32_t last)
{
    std::vector<std::int32_t> checkpoints;
    {
        SQLite::Statement st(h.db,
                             "SELECT iteration FROM checkpoint WHERE iteration < ? "
                             "ORDER BY iteration");
        st.bind(1, last);
        while (st.executeStep()) {
            checkpoints.push_back(st.getColumn(0).getInt());
        }
    }
    population pop;
    std::vector<double> scales;
    for (const std::int32_t t : checkpoints) {
        read_population(h, t, s, pop);
        read_scales(h, t, s, scales);
        SQLite::Statement cp(h.db, "SELECT population_sum FROM checkpoint WHERE iteration = ?");
        cp.bind(1, t);
        cp.executeStep();
        check_stored(cp.getColumn(0), population_sum(h.db, h.schema, t, pop, false), "checkpoint",
                     "population_sum", " (iteration " + std::to_string(t) + ")",
                     population_covered(h.schema));
    }
    // A run a stopping rule ended, going on: its final sample stays until
    // the first new iteration.
    if (h.db.execAndGet("SELECT status = 'finished' FROM run").getInt() != 0) {
        const std::int32_t t = h.db.execAndGet("SELECT count(*) FROM iteration").getInt() + 1;
        read_population(h, t, s, pop);
        read_scales(h, t, s, scales);
        check_final_sum(h, t, pop);
    }
}

// Every population stored carries the scales its run's prior draw fixed
// (or --scales gave): a statistic with two of them was damaged. The one
// guard of the scales of a file of a schema before scale_sums_schema but
// those of each value's domain.
void check_scales_agree(run_history& h)
{
    SQLite::Statement st(h.db,
                         "SELECT statistic FROM scale GROUP BY statistic "
                         "HAVING count(DISTINCT scale) > 1 ORDER BY statistic LIMIT 1");
    if (st.executeStep()) {
        throw damaged_history("table scale, field scale (statistic " + st.getColumn(0).getString()
                              + "): the populations stored hold different scales, where a run "
                                "keeps those of its prior draw");
    }
}

// A finished run's state: its final sample and what its records and run
// row say of it.
void read_finished(run_history& h, const run_settings& s, stored_run& run)
{
    sampler_state& state = run.state;
    const std::int32_t t = static_cast<std::int32_t>(run.records.size());
    state.iteration = t;
    state.reached_target = t > 0 && run.records.back().last;
    // The first schema's runs ended at the target or at the
    // iteration limit, the one rule there was.
    state.stopped_by = run.stopped_by != stop_rule::none ? run.stopped_by
                     : state.reached_target              ? stop_rule::target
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
                      : t > 0                ? run.records.back().simulations
                                             : 0;
    read_population(h, t + 1, s, state.pop);
    read_scales(h, t + 1, s, state.scales);
    if (h.schema >= checksums_schema) {
        check_final_sum(h, t + 1, state.pop);
    }
}

// The state at the last checkpoint, checked against its checksum, and the
// population stored with it.
void read_checkpoint(run_history& h, const run_settings& s, stored_run& run)
{
    sampler_state& state = run.state;
    const char* columns = h.schema >= checksums_schema ? checkpoint_columns
                        : h.schema == 4                ? checkpoint_columns_4
                        : h.schema == 3                ? checkpoint_columns_3
                        : h.schema == 2                ? checkpoint_columns_2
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
        in.refuse("iteration", "the checkpoint does not follow the " + std::to_string(stored)
                                   + " stored iterations");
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
    const std::span<const std::uint8_t> stream{bytes, static_cast<std::size_t>(blob.getBytes())};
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
    if (h.schema >= checksums_schema) {
        const std::string row = " (iteration " + std::to_string(state.iteration) + ")";
        check_stored(cp.getColumn("population_sum"),
                     population_sum(h.db, h.schema, state.iteration, state.pop, false),
                     "checkpoint", "population_sum", row, population_covered(h.schema));
        SQLite::Statement whole(h.db, "SELECT * FROM checkpoint WHERE iteration = ?");
        whole.bind(1, state.iteration);
        whole.executeStep();
        check_stored(whole.getColumn("checksum"), row_sum(whole), "checkpoint", "checksum", row,
                     "the row");
    } else if (h.schema >= 3) {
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
}

}  // namespace

std::string read_state(run_history& h, const run_settings& s, stored_run& run)
{
    try {
        for (const iteration_record& r : run.records) {
            if (r.nlive > s.npart) {
                throw damaged_history("table iteration, field live (iteration "
                                      + std::to_string(r.iteration)
                                      + "): " + std::to_string(r.nlive) + " is above the "
                                      + std::to_string(s.npart) + " particles");
            }
        }
        if (run.finished) {
            read_finished(h, s, run);
        } else if (run.has_checkpoint) {
            read_checkpoint(h, s, run);
            if (h.schema >= checksums_schema && h.schema < scale_sums_schema) {
                check_every_population(h, s, run.state.iteration);
            }
        }
        if (h.schema >= scales_schema) {
            check_scales_agree(h);
            run.unsummed_scales = h.schema < scale_sums_schema && !run.state.scales.empty();
        }
        return {};
    } catch (const damaged_history& e) {
        return e.what();
    } catch (const std::exception& e) {
        return first_line(e.what());
    }
}

}  // namespace abc
