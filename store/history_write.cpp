// Writing a history: each iteration in one transaction, the final sample,
// a resumed run marked running again, and a failure.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "random/random.hpp"
#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/history_db.hpp"

namespace abc {

std::string utc_now()
{
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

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
    SQLite::Statement setting(db,
                              "INSERT INTO setting (name, value, is_default) "
                              "VALUES (?, ?, ?)");
    for (const setting_entry& e : settings) {
        setting.bind(1, e.name);
        setting.bind(2, e.value);
        setting.bind(3, e.is_default ? 1 : 0);
        run_statement(setting);
    }
}

void insert_informed(SQLite::Database& db, std::span<const quantity_summary> informed)
{
    db.exec("DELETE FROM informed");
    SQLite::Statement st(db,
                         "INSERT INTO informed (quantity, mean, sd, low, median, high, "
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

namespace {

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

void mark_running(run_history& h, std::span<const setting_entry> settings)
{
    h.db.exec(
        "UPDATE run SET status = 'running', failure = NULL, ended_at = NULL, "
        "stopped_by = NULL, iterations = NULL, cpu_seconds = NULL, "
        "died_out_share = NULL, distinct_particles = NULL, fewest_live = NULL, "
        "simulations = NULL WHERE id = 1");
    // The stopping rules may have changed.
    h.db.exec("DELETE FROM setting");
    insert_settings(h.db, settings);
    seal_settings(h.db);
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
            seal_iteration(h.db, record->iteration);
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
        cp.bind(at++);  // the row's checksum, once it is written
        cp.bind(at++, population_sum(h.db, h.schema, state.iteration, state.pop, false));
        run_statement(cp);
        seal_checkpoint(h.db, state.iteration);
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
        insert_informed(h.db, informed);
        SQLite::Statement finish(h.db,
                                 "UPDATE run SET status = 'finished', ended_at = ?, "
                                 "iterations = ?, cpu_seconds = ?, died_out_share = ?, "
                                 "stopped_by = ?, distinct_particles = ?, fewest_live = ?, "
                                 "simulations = ?, final_sum = ? WHERE id = 1");
        finish.bind(1, utc_now());
        finish.bind(2, state.iteration);
        finish.bind(3, cpu_seconds);
        finish.bind(4, died_out);
        finish.bind(5, stop_rule_name(state.stopped_by));
        finish.bind(6, distinct);
        finish.bind(7, state.fewest_live);
        finish.bind(8, static_cast<std::int64_t>(state.simulations));
        finish.bind(9, population_sum(h.db, h.schema, state.iteration + 1, state.pop, true));
        finish.exec();
        seal_run(h.db);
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
                h.db.exec(history_migrations[v - 1]);
            }
            if (h.schema < scale_sums_schema) {
                seal_all(h, s);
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
            SQLite::Statement drop(h.db,
                                   std::string("DELETE FROM ") + table + " WHERE iteration > ?");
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
        SQLite::Transaction tx(h.db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement mark(h.db,
                               "UPDATE run SET status = ?, failure = ?, "
                               "ended_at = ? WHERE id = 1 AND status = 'running'");
        mark.bind(1, interrupted ? "interrupted" : "failed");
        mark.bind(2, std::string(why));
        mark.bind(3, utc_now());
        mark.exec();
        if (h.schema >= checksums_schema) {
            seal_run(h.db);
        }
        tx.commit();
    } catch (const std::exception&) {
        // The history stays at its last finished iteration, marked running.
    }
}

}  // namespace abc
