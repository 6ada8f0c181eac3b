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
    const std::int64_t observed = s.sample_size > 0 && s.sample_size < s.pop_limit
                                    ? s.sample_size
                                    : s.pop_limit;
    // A count's int32 and, written, up to eleven characters.
    const std::int64_t per_row = 16 * std::max<std::int64_t>(observed, 1);
    return std::clamp<std::int64_t>(counts_bytes / per_row, 1, chunk_rows);
}

// Only the rates' ratios shape a simulation, but their sum is taken: rates
// whose sum would overflow are brought down by a power of two, which keeps
// every ratio exact. Rates in range are left as they are, digit for digit.
std::array<double, 3> simulated_rates(std::array<double, 3> rates)
{
    while (!std::isfinite((rates[0] + rates[1]) + rates[2])
           || !std::isfinite((rates[0] + rates[2]) + rates[1])) {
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
    const auto distinct = static_cast<std::int64_t>(
        std::unique(particles.begin(), particles.end()) - particles.begin());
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

}  // namespace

int simulate_main(int argc, const char* const* argv, std::ostream& out)
{
    const simulate_outcome parsed = parse_simulate(argc, argv, terminal_columns(stdout, piped_help_width));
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
    const simulate_choices& choices = request.choices;
    run_settings s = request.settings;
    std::vector<std::array<double, 3>> particles;
    std::vector<double> scales;
    bool observed = request.observed;
    if (!choices.from.empty()) {
        std::string problem = read_final_sample(choices.from, s, particles, scales);
        if (problem.empty()) {
            problem = counts_of_sample(s);
        }
        if (!problem.empty()) {
            say("simulate: --from: " + problem);
            return EXIT_USAGE;
        }
        s.seed = request.settings.seed;
        s.draw = request.settings.draw;
        s.threads = request.settings.threads;
        s.output = request.settings.output;
        observed = true;
        say_few_distinct(particles, choices.from);
        if (!s.output.empty() && same_file(s.output, choices.from)) {
            say("simulate: --output: " + quote(s.output)
                + " is the --from sample, which the simulations would overwrite; accepted: "
                  "another file");
            return EXIT_USAGE;
        }
    }
    std::string conflict = conflicting_files(s, "");
    if (conflict.empty() && !choices.counts.empty()) {
        conflict = counts_conflict(choices, s);
    }
    if (!conflict.empty()) {
        say("simulate: " + conflict);
        return EXIT_USAGE;
    }
    const std::int64_t per = choices.replicates;
    const std::int64_t rows =
        choices.from.empty() ? per : per * static_cast<std::int64_t>(particles.size());
    const std::int32_t threads = s.threads > 0 ? s.threads : machine_cores();
    const std::string too_large = workspace_problem(s, threads);
    if (!too_large.empty()) {
        say("simulate: " + too_large);
        return EXIT_USAGE;
    }

    output_file file;
    const bool to_file = !s.output.empty();
    // Neither file is kept when anything failed, and the counts only when
    // the rows were; a temporary that stays is named.
    output_file counts_file;
    const bool with_counts = !choices.counts.empty();
    const auto close_all = [&](bool keep) {
        std::string closing = to_file ? close_output(file, keep) : std::string();
        if (with_counts) {
            const std::string c = close_output(counts_file, keep && closing.empty());
            if (!c.empty()) {
                closing += (closing.empty() ? "--counts: " : "; --counts: ") + c;
            }
        }
        return closing;
    };
    const auto refuse_file = [&](const std::string& option, const std::string& problem) {
        const std::string stays = close_all(false);
        say("simulate: " + option + ": " + problem + (stays.empty() ? "" : " (" + stays + ")"));
        return EXIT_USAGE;
    };
    if (to_file) {
        const std::string problem = open_output(s.output, file);
        if (!file.note.empty()) {
            say("simulate: note: --output: " + file.note);
        }
        if (!problem.empty()) {
            return refuse_file("--output", problem);
        }
    }
    if (with_counts) {
        const std::string problem = open_output(choices.counts, counts_file);
        if (!counts_file.note.empty()) {
            say("simulate: note: --counts: " + counts_file.note);
        }
        if (!problem.empty()) {
            return refuse_file("--counts", problem);
        }
    }
    std::string problem;
    const auto emit = [&](const std::string& text, const std::string& counts_text) {
        if (!problem.empty()) {
            return;
        }
        if (to_file) {
            problem = write_output(file, text);
        } else if (!(out << text << std::flush)) {
            problem = "cannot write the simulations (standard output failed)";
        }
        if (problem.empty() && with_counts) {
            problem = write_output(counts_file, counts_text);
            if (!problem.empty()) {
                problem = "--counts: " + problem;
            }
        }
    };

    std::string head = std::string("# abc_smc ") + program_version() + " simulate\n";
    std::string settings_lines;
    for (const setting_entry& e : describe_simulate_settings(s, choices, observed)) {
        settings_lines += setting_line(e);
    }
    // A distance of the scaled statistics needs the scales a run's prior
    // draw fixed: simulations of a run's sample have them, others only the
    // statistics.
    const std::vector<statistic> extra = extra_statistics(s);
    const bool with_distance =
        observed && (s.distance == distance_kind::plain || !scales.empty());
    if (!scales.empty()) {
        settings_lines += "# distance scales = " + exact_list(scales)
                        + " (the run's, of its statistics in their order)\n";
    } else if (observed && s.distance == distance_kind::scaled) {
        settings_lines += "# distance scales = none, and no distance: the scaled distance's "
                          "scales come from a run's prior draw (--from)\n";
    }
    head += settings_lines;
    std::string extra_columns;
    for (const statistic k : extra) {
        extra_columns += std::string(",") + statistic_name(k);
    }
    head += std::string("simulation,") + (choices.from.empty() ? "" : "particle,")
          + "birth,mutation,death,types,diversity,individuals,events,died_out" + extra_columns
          + (with_distance ? ",distance" : "") + "\n";
    const std::string counts_head =
        std::string("# abc_smc ") + program_version()
        + " simulate --counts: the individuals per type of each simulation's population (or of "
          "its sample), one line per row of the simulations, in their order; an empty line for "
          "a population that died out; each line alone is a types file\n"
        + settings_lines;
    emit(head, counts_head);

    install_stop_handlers();
    const stop_request stop{&stop_flag()};
    std::vector<simulation_row> chunk;
    std::int64_t capped = 0;
    const std::int64_t per_chunk = rows_per_chunk(s, with_counts);
    for (std::int64_t first = 0; first < rows && problem.empty() && !stop(); first += per_chunk) {
        const std::int64_t n = std::min(per_chunk, rows - first);
        chunk.assign(static_cast<std::size_t>(n), simulation_row{});
        const auto given_rates = [&](std::int64_t k) -> std::array<double, 3> {
            if (!choices.from.empty()) {
                return particles[static_cast<std::size_t>((first + k) / per)];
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
        simulate_rows(chunk, static_cast<std::uint64_t>(first), choices.from_prior, s, threads,
                      stop, with_counts, scales);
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
                problem = "the prior draw of row " + std::to_string(first + k)
                        + " found no mutation below birth";
                break;
            }
            text += csv_row(first + k, choices.from.empty() ? -1 : (first + k) / per, row, extra,
                            with_distance);
            capped += stopped_at_cap(row.result, s) ? 1 : 0;
            if (with_counts) {
                append_counts_line(counts_text, row.counts);
            }
        }
        emit(text, counts_text);
    }
    if (!stop()) {
        // Both files close with the count of their rows, by which a reader
        // tells a whole file from one cut short.
        emit(end_mark(rows), end_mark(rows));
    }
    if (capped > 0) {
        say("simulate: note: " + std::to_string(capped) + " of " + std::to_string(rows)
            + " simulations stopped at the events cap, --max-events "
            + std::to_string(s.max_events) + ", alive and short of the population limit "
            + std::to_string(s.pop_limit)
            + "; a larger --max-events, or a --population-limit given without it (which "
              "brings a cap of 10 x the limit), lets them grow to it");
    }
    if (stop()) {
        const std::string stays = close_all(false);
        say("simulate: interrupted by signal " + std::to_string(stop_signal())
            + "; nothing was kept" + (stays.empty() ? "" : " (" + stays + ")"));
        return 128 + stop_signal();
    }
    const std::string closing = close_all(problem.empty());
    if (problem.empty()) {
        problem = closing;
    }
    if (!problem.empty()) {
        say("simulate: " + problem);
        return EXIT_RUN_FAILED;
    }
    return EXIT_SUCCESS;
}

}  // namespace abc
