// The checksums of a history, from the schema that keeps them on: what
// each covers and how it is computed. Each is the CRC-32 (as zlib's, the
// one Python's zlib.crc32 gives) of a canonical encoding of the values as
// SQLite holds them, so that any reader of the file, this program or the
// Python package, computes the same one from what it reads:
//   a value   a tag and its bytes: 'n' for NULL; 'i' and the integer's 8
//             bytes; 'r' and the binary64's 8 (a zero of either sign as
//             +0, which is how SQLite reads any zero back); 't' or 'b', the
//             length's 8 bytes and the text's or the blob's; every number
//             little-endian;
//   a row     its values in the table's order, but its column `checksum`;
//   rows      each row in turn, then their count;
//   an array  'R' (reals) or 'I' (integers), the count's 8 bytes and the
//             values' 8 bytes each, as a value of that kind would give them.
// The row checksums guard the run row, every iteration and every
// checkpoint; settings_sum the settings and the observed counts together;
// population_sum a stored population (its iteration, size and replicates,
// then its rates, log weights, hits and distances, particle by particle and
// each particle's replicates in turn) and, from scale_sums_schema on, what
// is stored with it: the rows of the table scale of its iteration, ordered
// by statistic (none for the plain distance), and for a finished run's
// final sample the rows of the table informed, ordered by quantity. They
// guard against damage, not against a forger.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <boost/crc.hpp>

#include "sampler/informed.hpp"
#include "store/history_db.hpp"

namespace abc {

namespace {

struct sum_of {
    boost::crc_32_type crc;

    void bytes(const void* data, std::size_t n) { crc.process_bytes(data, n); }
    void word(std::uint64_t x)
    {
        unsigned char b[8];
        for (int k = 0; k < 8; ++k) {
            b[k] = static_cast<unsigned char>(x >> (8 * k));
        }
        bytes(b, sizeof b);
    }
    void tag(char t) { bytes(&t, 1); }
    void integer(std::int64_t x)
    {
        tag('i');
        word(static_cast<std::uint64_t>(x));
    }
    static std::uint64_t real_word(double x)
    {
        return std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
    }
    void real(double x)
    {
        tag('r');
        word(real_word(x));
    }
    void text(char t, const void* data, std::size_t n)
    {
        tag(t);
        word(n);
        bytes(data, n);
    }
    // An array's values packed as their little-endian words, a block at a
    // time.
    template <class T, class Word>
    void array(char t, const std::vector<T>& xs, Word to_word)
    {
        tag(t);
        word(xs.size());
        std::vector<unsigned char> block;
        block.reserve(8 * std::min<std::size_t>(xs.size(), 4096));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const std::uint64_t w = to_word(xs[i]);
            for (int k = 0; k < 8; ++k) {
                block.push_back(static_cast<unsigned char>(w >> (8 * k)));
            }
            if (block.size() >= 8 * 4096) {
                bytes(block.data(), block.size());
                block.clear();
            }
        }
        bytes(block.data(), block.size());
    }
    void reals(const std::vector<double>& xs) { array('R', xs, real_word); }
    template <class I>
    void integers(const std::vector<I>& xs)
    {
        array('I', xs,
              [](I x) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(x)); });
    }

    // Every column of the row the statement stands on but `checksum`.
    void row(SQLite::Statement& st)
    {
        for (int c = 0; c < st.getColumnCount(); ++c) {
            if (std::strcmp(st.getColumnName(c), "checksum") == 0) {
                continue;
            }
            const SQLite::Column v = st.getColumn(c);
            switch (v.getType()) {
            case SQLITE_INTEGER:
                integer(v.getInt64());
                break;
            case SQLITE_FLOAT:
                real(v.getDouble());
                break;
            case SQLITE_TEXT:
                text('t', v.getText(), static_cast<std::size_t>(v.getBytes()));
                break;
            case SQLITE_BLOB:
                text('b', v.getBlob(), static_cast<std::size_t>(v.getBytes()));
                break;
            default:
                tag('n');
            }
        }
    }

    std::int64_t value() const { return static_cast<std::int64_t>(crc.checksum()); }
};

// Every row a query gives, then their count; `key`, where 0 or above, is
// bound to the query's one parameter.
void rows_of(sum_of& sum, SQLite::Database& db, const std::string& query, std::int32_t key = -1)
{
    SQLite::Statement st(db, query);
    if (key >= 0) {
        st.bind(1, key);
    }
    std::int64_t rows = 0;
    while (st.executeStep()) {
        sum.row(st);
        ++rows;
    }
    sum.integer(rows);
}

std::int64_t stored_row_sum(SQLite::Database& db, const std::string& table,
                            const std::string& where, std::int32_t key)
{
    SQLite::Statement st(db, "SELECT * FROM " + table + where);
    if (key >= 0) {
        st.bind(1, key);
    }
    if (!st.executeStep()) {
        throw damaged_history("table " + table + " holds no row to seal");
    }
    return row_sum(st);
}

void set_sum(SQLite::Database& db, const std::string& table, const std::string& column,
             std::int64_t value, const std::string& where, std::int32_t key)
{
    SQLite::Statement st(db, "UPDATE " + table + " SET " + column + " = ?" + where);
    st.bind(1, value);
    if (key >= 0) {
        st.bind(2, key);
    }
    st.exec();
}

}  // namespace

std::int64_t row_sum(SQLite::Statement& row)
{
    sum_of sum;
    sum.row(row);
    return sum.value();
}

std::int64_t population_sum(SQLite::Database& db, int schema, std::int32_t iteration,
                            const population& pop, bool final_sample)
{
    sum_of sum;
    sum.integer(iteration);
    sum.integer(particle_count(pop));
    sum.integer(pop.dist.nrep);
    sum.reals(pop.birth);
    sum.reals(pop.mutation);
    sum.reals(pop.death);
    sum.reals(pop.logw);
    sum.integers(pop.nhit);
    std::vector<double> by_particle;
    by_particle.reserve(pop.dist.values.size());
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
            by_particle.push_back(pop.dist[r][p]);
        }
    }
    sum.reals(by_particle);
    if (schema >= scale_sums_schema) {
        rows_of(sum, db, "SELECT * FROM scale WHERE iteration = ? ORDER BY statistic", iteration);
        if (final_sample) {
            rows_of(sum, db, "SELECT * FROM informed ORDER BY quantity");
        }
    }
    return sum.value();
}

std::int64_t settings_sum(SQLite::Database& db)
{
    sum_of sum;
    rows_of(sum, db, "SELECT * FROM setting ORDER BY name");
    rows_of(sum, db, "SELECT * FROM observed ORDER BY type");
    return sum.value();
}

void seal_run(SQLite::Database& db)
{
    set_sum(db, "run", "checksum", stored_row_sum(db, "run", "", -1), "", -1);
}

void seal_settings(SQLite::Database& db)
{
    set_sum(db, "run", "settings_sum", settings_sum(db), "", -1);
    seal_run(db);
}

void seal_iteration(SQLite::Database& db, std::int32_t iteration)
{
    const std::string where = " WHERE iteration = ?";
    set_sum(db, "iteration", "checksum", stored_row_sum(db, "iteration", where, iteration), where,
            iteration);
}

void seal_checkpoint(SQLite::Database& db, std::int32_t iteration)
{
    const std::string where = " WHERE iteration = ?";
    set_sum(db, "checkpoint", "checksum", stored_row_sum(db, "checkpoint", where, iteration),
            where, iteration);
}

void seal_all(run_history& h, const run_settings& s)
{
    SQLite::Database& db = h.db;
    std::vector<std::int32_t> iterations;
    {
        SQLite::Statement st(db, "SELECT iteration FROM iteration ORDER BY iteration");
        while (st.executeStep()) {
            iterations.push_back(st.getColumn(0).getInt());
        }
    }
    for (const std::int32_t t : iterations) {
        seal_iteration(db, t);
    }
    std::vector<std::int32_t> checkpoints;
    {
        SQLite::Statement st(db, "SELECT iteration FROM checkpoint ORDER BY iteration");
        while (st.executeStep()) {
            checkpoints.push_back(st.getColumn(0).getInt());
        }
    }
    population pop;
    const std::string where = " WHERE iteration = ?";
    for (const std::int32_t t : checkpoints) {
        read_population(h, t, s, pop);
        const std::int64_t sum = population_sum(db, HISTORY_SCHEMA, t, pop, false);
        set_sum(db, "checkpoint", "population_sum", sum, where, t);
        seal_checkpoint(db, t);
    }
    const bool finished = db.execAndGet("SELECT status = 'finished' FROM run").getInt() != 0;
    if (finished) {
        const auto t = static_cast<std::int32_t>(iterations.size()) + 1;
        read_population(h, t, s, pop);
        if (db.execAndGet("SELECT count(*) FROM informed").getInt() > 0) {
            insert_informed(db, informed_summary(pop, s.priors));
        }
        set_sum(db, "run", "final_sum", population_sum(db, HISTORY_SCHEMA, t, pop, true), "", -1);
    }
    seal_settings(db);
}

}  // namespace abc
