#include "driver/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/types_file.hpp"
#include "driver/memory.hpp"
#include "driver/outcome.hpp"
#include "driver/signals.hpp"
#include "driver/status_line.hpp"
#include "sampler/sampler.hpp"
#include "sampler/simulations.hpp"
#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/final_sample.hpp"
#include "store/safe_file.hpp"
#include "store/sample_csv.hpp"

namespace abc {

namespace {

// Rows simulated and written at a time: a few megabytes, however many rows
// are asked for.
constexpr std::int64_t chunk_rows = 65536;

// With --counts a row holds up to one count per individual observed, so a
// chunk of rows takes fewer of them: their counts, and the text they make,
// stay within about this many bytes.
constexpr std::int64_t counts_bytes = std::int64_t{64} << 20;

std::int64_t rows_per_chunk(const run_settings& s, bool with_counts)
{
    if (!with_counts) {
        return chunk_rows;
    }
    const std::int64_t observed =
        s.sample_size > 0 && s.sample_size < s.pop_limit ? s.sample_size : s.pop_limit;
    // A count's int32 and, written, up to eleven characters.
    const std::int64_t per_row = 16 * std::max<std::int64_t>(observed, 1);
    return std::clamp<std::int64_t>(counts_bytes / per_row, 1, chunk_rows);
}

// Only the rates' ratios shape a simulation, but their sum is taken: rates
// whose sum would overflow are brought down by a power of two, which keeps
// every ratio exact. Rates in range are left as they are, digit for digit.
std::array<double, 3> simulated_rates(std::array<double, 3> rates)
{
    // Both orders of addition are tested, because rounding near the largest double can differ
    // between them. Rates 1e308, 9e307 and 1e308 overflow; a quarter of each sums to 7.25e307, so
    // one pass is enough.
    while (!std::isfinite((rates[0] + rates[1]) + rates[2])
           || !std::isfinite((rates[0] + rates[2]) + rates[1])) {
        // An infinite or NaN rate stays so however often it is scaled, and the loop would never
        // end.
        if (!(std::isfinite(rates[0]) && std::isfinite(rates[1]) && std::isfinite(rates[2]))) {
            break;
        }
        for (double& x : rates) {
            x = std::ldexp(x, -2);
        }
    }
    return rates;
}

// A CSV sample scored on statistics of the counts names its types file but
// does not hold the counts: they are read again, and must give the types and
// diversity the run recorded. What is wrong, or "".
std::string counts_of_sample(run_settings& s)
{
    const bool needed = std::any_of(s.statistics.begin(), s.statistics.end(), [](statistic k) {
        return k != statistic::types && k != statistic::diversity;
    });
    if (!needed || !s.obs_counts.empty()) {
        return {};
    }
    observed_data data;
    const std::string problem = read_types_file(s.types_file, data);
    if (!problem.empty()) {
        return "the run's statistics need the counts of its types file: " + problem
             + "; accepted: the run's history, or its types file where the sample names it";
    }
    if (data.types != s.obs_types || data.diversity != s.obs_diversity) {
        return "the types file " + quote(s.types_file)
             + " no longer holds the counts the run was scored on; accepted: the run's history";
    }
    s.obs_counts = std::move(data.counts);
    return {};
}

// The statistics a row carries beyond types and diversity, which every row
// has: the run's others, when it chose some.
std::vector<statistic> extra_statistics(const run_settings& s)
{
    std::vector<statistic> extra;
    if (s.distance == distance_kind::scaled) {
        for (const statistic k : s.statistics) {
            if (k != statistic::types && k != statistic::diversity) {
                extra.push_back(k);
            }
        }
    }
    return extra;
}

std::string csv_row(std::int64_t index, std::int64_t particle, const simulation_row& row,
                    std::span<const statistic> extra, bool observed)
{
    char text[1024];
    const simulation_result& r = row.result;
    int n = std::snprintf(text, sizeof text, "%lld,", static_cast<long long>(index));
    if (particle >= 0) {
        n += std::snprintf(text + n, sizeof text - n, "%lld,", static_cast<long long>(particle));
    }
    n += std::snprintf(text + n, sizeof text - n, "%.17g,%.17g,%.17g,%d,%.17g,%d,%lld,%d",
                       row.birth, row.mutation, row.death, r.types, r.diversity, r.individuals,
                       static_cast<long long>(r.events), r.died_out ? 1 : 0);
    for (const statistic k : extra) {
        n += std::snprintf(text + n, sizeof text - n, ",%.17g",
                           r.statistics[static_cast<std::size_t>(k)]);
    }
    if (observed) {
        n += std::snprintf(text + n, sizeof text - n, ",%.17g", r.distance);
    }
    return std::string(text, static_cast<std::size_t>(n)) + "\n";
}

// A row's individuals per type as a line of a types file.
void append_counts_line(std::string& text, const std::vector<std::int32_t>& counts)
{
    // The space goes before each count but the first, so no line ends in one. Empty counts still
    // leave a newline, which keeps line and row numbers in step.
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (k > 0) {
            text += ' ';
        }
        text += std::to_string(counts[k]);
    }
    text += '\n';
}

// What is wrong when --counts would overwrite another of the command's
// files; empty when nothing is.
std::string counts_conflict(const simulate_choices& choices, const run_settings& s)
{
    const std::string& counts = choices.counts;
    const auto refused = [&counts](const std::string& what) {
        return "--counts: " + quote(counts) + " is " + what + "; accepted: another file";
    };
    if (!s.output.empty() && same_file(counts, s.output)) {
        return refused("the --output file, which the counts would overwrite");
    }
    // Without --output the rows go to standard output.
    if (s.output.empty() && same_file(counts, "/dev/stdout")) {
        return refused("standard output, where the rows go without --output");
    }
    if (!s.types_file.empty() && s.types_file != "-" && same_file(counts, s.types_file)) {
        return refused("the --types-file, which the counts would overwrite");
    }
    if (!choices.from.empty() && same_file(counts, choices.from)) {
        return refused("the --from sample, which the counts would overwrite");
    }
    return {};
}

// A sample funnelled through few particles holds copies of them: the
// predictive check then rests on those few.
void say_few_distinct(std::vector<std::array<double, 3>> particles, const std::string& from)
{
    const std::size_t all = particles.size();
    std::sort(particles.begin(), particles.end());
    const auto distinct =
        static_cast<std::int64_t>(std::unique(particles.begin(), particles.end())
                                  - particles.begin());
    if (distinct * 10 < static_cast<std::int64_t>(all)) {
        say("simulate: note: " + quote(from) + " holds " + std::to_string(distinct)
            + " distinct particles of " + std::to_string(all)
            + ", fewer than a tenth: the predictive check rests on those few");
    }
}

// A population that neither died out nor reached the limit stopped at the
// events cap (a sample's size says nothing of the population's).
bool stopped_at_cap(const simulation_result& r, const run_settings& s)
{
    return !r.died_out && r.events >= s.max_events
        && (s.sample_size > 0 || r.individuals < s.pop_limit);
}

// What one simulate command does: its settings (a run's, with --from), the
// rates it simulates at, and how its rows are laid out.
struct simulate_job {
    run_settings s;
    const simulate_choices& choices;
    std::vector<std::array<double, 3>> particles{};  // --from's sample
    std::vector<double> scales{};                    // the run's, with --from
    bool observed = false;
    std::int64_t per = 1;  // rows per rate triple
    std::int64_t rows = 0;
    std::int32_t threads = 1;
    std::vector<statistic> extra{};  // columns beyond types and diversity
    bool with_distance = false;
};

// Takes a run's final sample and settings for --from; the command's own
// seed, draw, threads and output stay. What is wrong, or "".
std::string take_sample(simulate_job& job, const run_settings& given)
{
    const std::string& from = job.choices.from;
    std::string problem = read_final_sample(from, job.s, job.particles, job.scales);
    if (problem.empty()) {
        problem = counts_of_sample(job.s);
    }
    if (!problem.empty()) {
        return "--from: " + problem;
    }
    job.s.seed = given.seed;
    job.s.draw = given.draw;
    job.s.threads = given.threads;
    job.s.output = given.output;
    job.observed = true;
    say_few_distinct(job.particles, from);
    if (!job.s.output.empty() && same_file(job.s.output, from)) {
        return "--output: " + quote(job.s.output)
             + " is the --from sample, which the simulations would overwrite; accepted: "
               "another file";
    }
    return {};
}

// Where the rows go (a file, or standard output) and the counts beside
// them; problem holds the first write that failed, after which nothing
// more is written.
struct simulate_outputs {
    std::ostream& out;
    output_file file{};
    output_file counts{};
    bool to_file = false;
    bool with_counts = false;
    std::string problem{};
};

// Neither file is kept when anything failed, and the counts only when the
// rows were; a temporary that stays is named.
std::string close_outputs(simulate_outputs& o, bool keep)
{
    std::string closing = o.to_file ? close_output(o.file, keep) : std::string();
    if (o.with_counts) {
        const std::string c = close_output(o.counts, keep && closing.empty());
        if (!c.empty()) {
            closing += (closing.empty() ? "--counts: " : "; --counts: ") + c;
        }
    }
    return closing;
}

// Opens the files asked for; what is wrong (with the option it concerns,
// and what stays of the files), or "".
std::string open_outputs(simulate_outputs& o, const std::string& output,
                         const std::string& counts)
{
    const auto open_one = [&o](const std::string& option, const std::string& path,
                               output_file& file) -> std::string {
        const std::string problem = open_output(path, file);
        if (!file.note.empty()) {
            say("simulate: note: " + option + ": " + file.note);
        }
        if (problem.empty()) {
            return {};
        }
        const std::string stays = close_outputs(o, false);
        return option + ": " + problem + (stays.empty() ? "" : " (" + stays + ")");
    };
    o.to_file = !output.empty();
    o.with_counts = !counts.empty();
    std::string problem = o.to_file ? open_one("--output", output, o.file) : std::string();
    if (problem.empty() && o.with_counts) {
        problem = open_one("--counts", counts, o.counts);
    }
    return problem;
}

void emit(simulate_outputs& o, const std::string& text, const std::string& counts_text)
{
    if (!o.problem.empty()) {
        return;
    }
    if (o.to_file) {
        o.problem = write_output(o.file, text);
    } else if (!(o.out << text << std::flush)) {
        o.problem = "cannot write the simulations (standard output failed)";
    }
    if (o.problem.empty() && o.with_counts) {
        o.problem = write_output(o.counts, counts_text);
        if (!o.problem.empty()) {
            o.problem = "--counts: " + o.problem;
        }
    }
}

// The rows' header and the counts file's, and the job's columns beyond
// types and diversity.
void write_headers(simulate_outputs& o, simulate_job& job)
{
    std::string head = std::string("# abc_smc ") + program_version() + " simulate\n";
    std::string settings_lines;
    for (const setting_entry& e : describe_simulate_settings(job.s, job.choices, job.observed)) {
        settings_lines += setting_line(e);
    }
    // A distance of the scaled statistics needs the scales a run's prior
    // draw fixed: simulations of a run's sample have them, others only the
    // statistics.
    job.extra = extra_statistics(job.s);
    job.with_distance =
        job.observed && (job.s.distance == distance_kind::plain || !job.scales.empty());
    if (!job.scales.empty()) {
        settings_lines += "# distance scales = " + exact_list(job.scales)
                        + " (the run's, of its statistics in their order)\n";
    } else if (job.observed && job.s.distance == distance_kind::scaled) {
        settings_lines +=
            "# distance scales = none, and no distance: the scaled distance's "
            "scales come from a run's prior draw (--from)\n";
    }
    head += settings_lines;
    std::string extra_columns;
    for (const statistic k : job.extra) {
        extra_columns += std::string(",") + statistic_name(k);
    }
    head += std::string("simulation,") + (job.choices.from.empty() ? "" : "particle,")
          + "birth,mutation,death,types,diversity,individuals,events,died_out" + extra_columns
          + (job.with_distance ? ",distance" : "") + "\n";
    const std::string
        counts_head = std::string("# abc_smc ") + program_version()
                    + " simulate --counts: the individuals per type of each simulation's population (or of "
                      "its sample), one line per row of the simulations, in their order; an empty line for "
                      "a population that died out; each line alone is a types file\n"
                    + settings_lines;
    emit(o, head, counts_head);
}

// Simulates the job's rows a chunk at a time and writes them, until done,
// a write fails or a stop is asked for. Returns how many stopped at the
// events cap.
std::int64_t simulate_chunks(simulate_outputs& o, const simulate_job& job,
                             const stop_request& stop)
{
    const simulate_choices& choices = job.choices;
    const bool from_sample = !choices.from.empty();
    std::vector<simulation_row> chunk;
    std::int64_t capped = 0;
    const std::int64_t per_chunk = rows_per_chunk(job.s, o.with_counts);
    for (std::int64_t first = 0; first < job.rows && o.problem.empty() && !stop();
         first += per_chunk) {
        const std::int64_t n = std::min(per_chunk, job.rows - first);
        chunk.assign(static_cast<std::size_t>(n), simulation_row{});
        const auto given_rates = [&](std::int64_t k) -> std::array<double, 3> {
            if (from_sample) {
                return job.particles[static_cast<std::size_t>((first + k) / job.per)];
            }
            return {choices.birth, choices.mutation, choices.death};
        };
        for (std::int64_t k = 0; k < n && !choices.from_prior; ++k) {
            simulation_row& row = chunk[static_cast<std::size_t>(k)];
            const std::array<double, 3> rates = simulated_rates(given_rates(k));
            row.birth = rates[0];
            row.mutation = rates[1];
            row.death = rates[2];
        }
        simulate_rows(chunk, static_cast<std::uint64_t>(first), choices.from_prior, job.s,
                      job.threads, stop, o.with_counts, job.scales);
        if (stop()) {
            break;
        }
        std::string text;
        std::string counts_text;
        for (std::int64_t k = 0; k < n; ++k) {
            simulation_row& row = chunk[static_cast<std::size_t>(k)];
            if (!choices.from_prior) {
                // Written as given, whatever the simulation was handed.
                const std::array<double, 3> rates = given_rates(k);
                row.birth = rates[0];
                row.mutation = rates[1];
                row.death = rates[2];
            }
            if (!row.drawn) {
                o.problem = "the prior draw of row " + std::to_string(first + k)
                          + " found no mutation below birth";
                break;
            }
            text += csv_row(first + k, from_sample ? (first + k) / job.per : -1, row, job.extra,
                            job.with_distance);
            capped += stopped_at_cap(row.result, job.s) ? 1 : 0;
            if (o.with_counts) {
                append_counts_line(counts_text, row.counts);
            }
        }
        emit(o, text, counts_text);
    }
    return capped;
}

}  // namespace

int simulate_main(int argc, const char* const* argv, std::ostream& out)
{
    const simulate_outcome parsed =
        parse_simulate(argc, argv, terminal_columns(stdout, piped_help_width));
    if (parsed.action == simulate_outcome::usage_error) {
        say("simulate: " + parsed.text);
        return EXIT_USAGE;
    }
    if (parsed.action == simulate_outcome::printed) {
        out << parsed.text << std::flush;
        return out ? EXIT_SUCCESS : EXIT_RUN_FAILED;
    }
    for (const std::string& note : parsed.notes) {
        say("simulate: " + note);
    }
    const simulate_request& request = parsed.request;
    simulate_job job{request.settings, request.choices};
    job.observed = request.observed;
    const run_settings& s = job.s;
    std::string problem =
        job.choices.from.empty() ? std::string() : take_sample(job, request.settings);
    if (problem.empty()) {
        problem = conflicting_files(s, "");
    }
    if (problem.empty() && !job.choices.counts.empty()) {
        problem = counts_conflict(job.choices, s);
    }
    job.per = job.choices.replicates;
    job.rows = job.choices.from.empty()
                 ? job.per
                 : job.per * static_cast<std::int64_t>(job.particles.size());
    job.threads = s.threads > 0 ? s.threads : machine_cores();
    if (problem.empty()) {
        problem = workspace_problem(s, job.threads);
    }
    simulate_outputs o{out};
    if (problem.empty()) {
        problem = open_outputs(o, s.output, job.choices.counts);
    }
    if (!problem.empty()) {
        say("simulate: " + problem);
        return EXIT_USAGE;
    }

    write_headers(o, job);
    install_stop_handlers();
    const stop_request stop{&stop_flag()};
    const std::int64_t capped = simulate_chunks(o, job, stop);
    if (!stop()) {
        // Both files close with the count of their rows, by which a reader
        // tells a whole file from one cut short.
        emit(o, end_mark(job.rows), end_mark(job.rows));
    }
    if (capped > 0) {
        say("simulate: note: " + std::to_string(capped) + " of " + std::to_string(job.rows)
            + " simulations stopped at the events cap, --max-events "
            + std::to_string(s.max_events) + ", alive and short of the population limit "
            + std::to_string(s.pop_limit)
            + "; a larger --max-events, or a --population-limit given without it (which "
              "brings a cap of 10 x the limit), lets them grow to it");
    }
    if (stop()) {
        const std::string stays = close_outputs(o, false);
        say("simulate: interrupted by signal " + std::to_string(stop_signal())
            + "; nothing was kept" + (stays.empty() ? "" : " (" + stays + ")"));
        return 128 + stop_signal();
    }
    const std::string closing = close_outputs(o, o.problem.empty());
    problem = o.problem.empty() ? closing : o.problem;
    if (!problem.empty()) {
        say("simulate: " + problem);
        return EXIT_RUN_FAILED;
    }
    return EXIT_SUCCESS;
}

}  // namespace abc
