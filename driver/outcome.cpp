#include "driver/outcome.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "driver/report.hpp"
#include "driver/summary.hpp"
#include "sampler/steps.hpp"
#include "settings/text.hpp"
#include "store/history_file.hpp"
#include "store/safe_file.hpp"
#include "store/sample_csv.hpp"

namespace abc {

void report_write_failures()
{
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void say(std::string_view message)
{
    std::fputs("abc_smc: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

namespace {

std::string iterations_text(std::int32_t n)
{
    return std::to_string(n) + (n == 1 ? " iteration" : " iterations");
}

}  // namespace

std::string conflicting_files(const run_settings& s, const std::string& db)
{
    const bool from_file = !s.types_file.empty() && s.types_file != "-";
    if (!s.output.empty()) {
        if (from_file && same_file(s.output, s.types_file)) {
            return "--output: " + quote(s.output)
                 + " is the --types-file, which the sample would overwrite; accepted: "
                   "another file";
        }
        if (!db.empty() && history_or_journal(s.output, db)) {
            return "--output: " + quote(s.output) + " is the history " + quote(db)
                 + " or one of its journals, which the sample would overwrite; accepted: "
                   "another file";
        }
    }
    if (from_file && !db.empty() && history_or_journal(s.types_file, db)) {
        return "--types-file: " + quote(s.types_file) + " is the history " + quote(db)
             + " or one of its journals; accepted: another file";
    }
    return {};
}

int write_results(std::ostream& out, const run_settings& s, const sampler_state& state,
                  double cpu_seconds, const cluster& nodes, const iteration_record* last,
                  const std::function<std::string()>& store_last)
{
    if (!write_report(out, state.pop, cpu_seconds)) {
        say(write_failed);
        return EXIT_RUN_FAILED;
    }
    if (nodes.rank != 0) {
        return EXIT_SUCCESS;  // the first process writes the results
    }
    if (!state.reached_target) {
        std::string why;
        if (state.stopped_by == stop_rule::min_tolerance_drop && last != nullptr) {
            const double from = last->epsilon_before;
            const double to = last->epsilon;
            why = "; the quantile rule lowered it from " + text_apart(from, to) + " to "
                + text_apart(to, from) + ", by " + six_digits(100.0 * (from - to) / from)
                + " %, less than " + six_digits(100.0 * s.min_tolerance_drop) + " %";
        }
        if (state.held_after > 0 && state.stopped_by != stop_rule::min_tolerance_drop) {
            // A budget that came due on a bridge or in a crossing ran on
            // until it ended: say why the run went past it.
            const std::string between =
                s.method == sampler_method::adaptive
                    ? "on the bridge across the point mass of distances at "
                          + exact_text(state.held_at)
                    : "in the crossing of the point mass of distances below "
                          + exact_text(state.held_at);
            why = why + "; it came due after " + iterations_text(state.held_after) + ", "
                + between + ", and waited for it to end";
        }
        say(std::string("stopped by --") + stop_rule_name(state.stopped_by) + " after "
            + iterations_text(state.iteration) + " at tolerance " + exact_text(state.epsilon)
            + ", above the target " + exact_text(s.epsilon_target) + why);
    }
    say("simulations: " + std::to_string(state.simulations)
        + " (every population simulated, the prior draw's and every try included)");
    // How much of the final sample rests on hits that say nothing of the
    // rates, and on how many particles: a sample funnelled through a few
    // survivors holds many copies of them, and its spread says less than
    // its size. Said beside the died-out share, and alone when fewer than a
    // tenth of the particles were left alive or are distinct.
    const std::int32_t distinct = distinct_particles(state.pop);
    const std::string rests = std::to_string(distinct) + " distinct particles of "
                            + std::to_string(s.npart)
                            + ", and the fewest live particles after any reweighting were "
                            + std::to_string(state.fewest_live);
    if (extinct_distance(s, state.scales) < state.epsilon) {
        say("note: " + six_digits(100.0 * died_out_share(state.pop, s, state.scales))
            + " % of the final sample's replicates died out, hits at the extinct distance "
            + six_digits(extinct_distance(s, state.scales)) + " whatever their rates; it holds "
            + rests);
    }
    const bool few_distinct = few_live(distinct, s.npart);
    const bool few_alive = few_live(state.fewest_live, s.npart);
    if (few_distinct || few_alive) {
        // The importance stage counts its draws' worth in particles among
        // them: what it lacked was batches.
        const bool stage = s.method == sampler_method::adaptive
                        && s.last_stage == last_stage_kind::importance && state.reached_target;
        // Only what was few is named.
        std::string what = few_distinct
                             ? "holds " + std::to_string(distinct) + " distinct particles of "
                                   + std::to_string(s.npart)
                             : std::string();
        if (few_alive) {
            what += std::string(few_distinct ? " and " : "") + "descends from as few as "
                  + std::to_string(state.fewest_live) + " live particles"
                  + (few_distinct ? "" : " of " + std::to_string(s.npart))
                  + " after a reweighting";
        }
        // A stage cut short rests on the few draws that hold its weight:
        // one rare hit in the posterior's tail can carry most of it, and
        // then the means are as far off as the spread.
        say("note: the final sample " + what + ", fewer than a tenth of the particles: "
            + (stage ? "its means and spread rest on those few draws and may be far off; a "
                       "larger --max-draws widens that funnel"
                     : "its spread may understate its error; more --particles widen that "
                       "funnel"));
    }
    if (!s.quiet) {
        const std::string summary = summary_text(state.pop, s.priors);
        std::fwrite(summary.data(), 1, summary.size(), stderr);
        std::fflush(stderr);
    }
    // The sample waits beside its name until the last store is done: a run
    // that fails there leaves the file already at the name as it was.
    output_file sample;
    // What was written beside the name is removed, or named when it stays.
    const auto dropped = [&sample]() {
        const std::string stays = close_output(sample, false);
        return "; the sample was not written" + (stays.empty() ? stays : " (" + stays + ")");
    };
    if (!s.output.empty()) {
        std::string problem = open_output(s.output, sample);
        if (!sample.note.empty()) {
            say("note: --output: " + sample.note);
        }
        if (problem.empty()) {
            problem = write_output(sample, sample_csv(s, state));
        }
        if (!problem.empty()) {
            say("--output: " + problem + dropped());
            return EXIT_RUN_FAILED;
        }
    }
    const std::string stored = store_last ? store_last() : std::string();
    if (!stored.empty()) {
        say(stored + (s.output.empty() ? std::string() : dropped()));
        return EXIT_RUN_FAILED;
    }
    if (!s.output.empty()) {
        const std::string problem = close_output(sample, true);
        if (!problem.empty()) {
            say("--output: " + problem + "; the sample was not written");
            return EXIT_RUN_FAILED;
        }
    }
    return EXIT_SUCCESS;
}

}  // namespace abc
