#include "driver/program.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <vector>

#include "cli/options.hpp"
#include "driver/report.hpp"
#include "driver/resume.hpp"
#include "driver/signals.hpp"
#include "driver/simulate.hpp"
#include "driver/status_line.hpp"
#include "driver/summary.hpp"
#include "sampler/sampler.hpp"
#include "sampler/steps.hpp"
#include "sampler/text.hpp"
#include "store/history_file.hpp"
#include "store/safe_file.hpp"
#include "store/sample_csv.hpp"

void report_write_failures()
{
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

long long process_ms()
{
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

void say(std::string_view message)
{
    std::fputs("abc_smc: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

namespace {

constexpr const char* write_failed =
    "cannot write the output (standard output failed); run abandoned";

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Ends a failed run: the message, the history marked, the status. Takes a
// view, so that reporting a failed allocation allocates nothing here.
int end_failed(run_history* history, std::string_view why, int status, bool interrupted = false)
{
    say(why);
    if (history != nullptr) {
        store_failure(*history, why, interrupted);
    }
    return status;
}

// Messages that every process would give alike come from the first alone.
// A step of a reopened run's crossing, stored once the crossing ends.
struct held_step {
    iteration_record record;
    sampler_state state;
    double cpu;
};

int end_interrupted(run_history* history, const cluster& nodes)
{
    const int signo = stop_signal();
    if (nodes.rank != 0) {
        return 128 + signo;
    }
    std::string why = "interrupted by signal " + std::to_string(signo);
    if (history != nullptr && reopen_pending(*history)) {
        why += "; the history keeps the finished run it held";
    } else if (history != nullptr) {
        why += "; the history keeps the last finished iteration, and --resume goes on from it";
    }
    return end_failed(history, why, 128 + signo, true);
}

std::string iterations_text(std::int32_t n)
{
    return std::to_string(n) + (n == 1 ? " iteration" : " iterations");
}

// Why the loop could not go on, as the run's one message.
std::string fault_text(const run_settings& s, const sampler_state& state, bool kept)
{
    if (state.fault == run_fault::crossing) {
        const crossing_state& c = state.crossing;
        // The prior draw counts every particle alive whatever its distances,
        // so a start below all of them shows only once the first tolerance
        // leaves none; no crossing can help there, a higher start can.
        const std::vector<double>& dist = state.pop.dist.values;
        const double nearest = *std::min_element(dist.begin(), dist.end());
        if (state.iteration == 0 && !(s.epsilon_start > nearest)) {
            return "no replicate of the prior draw lies below the start tolerance "
                 + exact_text(s.epsilon_start) + " (the nearest is at " + exact_text(nearest)
                 + "); accepted: a --start-tolerance above " + exact_text(nearest);
        }
        const double extinct = extinct_distance(s);
        // Every population that dies out scores the extinct distance; other
        // piles (populations that all end alike at the limit) are rarer.
        const bool at_extinct = c.lower <= extinct && extinct < c.upper;
        const std::string pile =
            at_extinct ? "the extinct distance " + six_digits(extinct)
                             + " (every population that dies out scores it)"
                       : "the distances piled up from " + exact_text(c.lower) + " to below "
                             + exact_text(c.upper) + " (many populations score them alike)";
        return "the population could not cross " + pile + ": " + std::to_string(c.steps)
             + " steps of the crossing from tolerance " + exact_text(c.upper) + " toward "
             + exact_text(c.lower)
             + (c.steps >= crossing_steps ? " did not reach it" : " lost every particle")
             + "; the run stopped at tolerance " + exact_text(c.upper) + ", above the target "
             + exact_text(s.epsilon_target)
             + (kept ? ", and the history keeps its iteration " + std::to_string(c.from) : "")
             + "; accepted: "
             + (at_extinct ? "--on-extinction resimulate, a --target-tolerance above "
                                 + six_digits(extinct)
                           : "a --target-tolerance of " + exact_text(c.upper) + " or more")
             + ", or more --particles";
    }
    std::string scales;
    const char* names[] = {"birth", "mutation", "death"};
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        scales += std::string(k > 0 ? ", " : "") + names[k] + " "
                + exact_text(state.counters.sigma[k]);
    }
    return "fault: the proposal scales after iteration " + std::to_string(state.iteration)
         + " are not all finite (" + scales + "); run abandoned"
         + (kept ? ", and the history keeps iteration " + std::to_string(state.iteration - 1)
                 : "");
}

// Below the target, the extinct distance makes every population that dies
// out a hit, so a sample can say more about which rates die out early than
// about which reproduce the data.
void warn_extinct(const run_settings& s)
{
    const double extinct = extinct_distance(s);
    if (extinct < s.epsilon_target) {
        say("note: a population that dies out scores the distance " + six_digits(extinct)
            + " (|diversity - 1| + types / types-scale), below the target tolerance "
            + six_digits(s.epsilon_target)
            + ", so replicates that die out count as hits whatever their rates; a target "
              "below it (--target-tolerance) or a smaller --types-scale avoids that");
    }
}

// A types file is a sample; a sample smaller than the populations simulated
// is compared with whole populations unless --sample-size says otherwise.
void suggest_sample_size(const run_settings& s)
{
    const std::int64_t sampled = observed_individuals(s);
    if (s.sample_size == 0 && sampled > 0 && sampled < s.pop_limit) {
        say("note: the types file holds a sample of " + std::to_string(sampled)
            + " individuals, and each simulation is scored whole at up to "
            + std::to_string(s.pop_limit)
            + "; if the data are a sample of a larger population, --sample-size "
            + std::to_string(sampled) + " scores each simulation on a sample of that size");
    }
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
                  double cpu_seconds, const cluster& nodes, const iteration_record* last)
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
        say(std::string("stopped by --") + stop_rule_name(state.stopped_by) + " after "
            + iterations_text(state.iteration) + " at tolerance " + exact_text(state.epsilon)
            + ", above the target " + exact_text(s.epsilon_target) + why);
    }
    say("simulations: " + std::to_string(state.simulations)
        + " (every population simulated, the prior draw's and every try included)");
    // How much of the final sample rests on hits that say nothing of the
    // rates, and on how many particles: a sample funnelled through a few
    // survivors holds many copies of them, and its spread says less than
    // its size. Said beside the died-out share, or alone when few particles
    // were left alive.
    const std::string rests = std::to_string(distinct_particles(state.pop))
                            + " distinct particles of " + std::to_string(s.npart)
                            + ", and the fewest live particles after any reweighting were "
                            + std::to_string(state.fewest_live);
    if (extinct_distance(s) < state.epsilon) {
        say("note: " + six_digits(100.0 * died_out_share(state.pop, s))
            + " % of the final sample's replicates died out, hits at the extinct distance "
            + six_digits(extinct_distance(s)) + " whatever their rates; it holds " + rests);
    } else if (few_live(state.fewest_live, s.npart)) {
        // The importance stage counts its draws' worth in particles among
        // them: what it lacked was batches.
        const bool stage = s.method == sampler_method::adaptive
                        && s.last_stage == last_stage_kind::importance && state.reached_target;
        say("note: the final sample holds " + rests
            + ", fewer than a tenth of the particles: its spread may understate its error; "
            + (stage ? "a larger --max-draws widens that funnel"
                     : "more --particles widen that funnel"));
    }
    if (!s.quiet) {
        const std::string summary = summary_text(state.pop);
        std::fwrite(summary.data(), 1, summary.size(), stderr);
        std::fflush(stderr);
    }
    if (!s.output.empty()) {
        const std::string problem =
            write_output_file(s.output, sample_csv(s, describe_settings(s), state));
        if (!problem.empty()) {
            say("--output: " + problem + "; the sample was not written");
            return EXIT_RUN_FAILED;
        }
    }
    return EXIT_SUCCESS;
}

int run_program(const run_settings& s, std::ostream& out, run_history* history,
                stored_run* resumed, const cluster& nodes)
{
    install_stop_handlers();
    try {
        const std::int32_t threads = s.layout == stream_layout::single ? 1
                                   : s.threads > 0                     ? s.threads
                                                                       : machine_cores();
        std::vector<simulator_workspace> workspaces;
        for (std::int32_t t = 0; t < threads; ++t) {
            workspaces.push_back(make_workspace(s.max_events));
        }
        const auto started = std::chrono::steady_clock::now();
        const double elapsed_before = resumed != nullptr ? resumed->elapsed : 0.0;
        const sweep_context context{s, workspaces, threads, nodes, stop_request{&stop_flag()},
                                    [&]() { return elapsed_before + seconds_since(started); }};
        // The processor time of a resumed run's earlier parts, in the
        // whole milliseconds the clock counts.
        const long long cpu_before =
            resumed != nullptr ? std::llround(resumed->cpu_seconds * 1000.0) : 0;

        if (nodes.rank == 0) {
            warn_extinct(s);
            suggest_sample_size(s);
        }
        status_line status = make_status_line(stderr, s.quiet || nodes.rank != 0,
                                              s.epsilon_target, elapsed_before, s.epsilon_start);
        if (resumed != nullptr) {
            for (const iteration_record& r : resumed->records) {
                note_iteration(status, r);
            }
        }
        const progress_sink progress = [&status](const sweep_progress& at) {
            show_status(status, at, false);
        };
        // Standard output may be the status line's terminal.
        const auto print_line = [&](const iteration_record& r) {
            clear_status(status);
            return write_progress_line(out, r);
        };
        const auto end = [&](std::string_view why, int code) {
            clear_status(status);
            return why.empty() ? code : end_failed(history, why, code);
        };

        // A resumed run prints its stored iterations again, then goes on.
        sampler_state state;
        std::string problem;
        int problem_status = EXIT_RUN_FAILED;
        if (resumed != nullptr && resumed->has_checkpoint) {
            if (nodes.rank == 0) {
                for (const iteration_record& r : resumed->records) {
                    if (problem.empty() && !print_line(r)) {
                        problem = write_failed;
                    }
                }
            }
            state = std::move(resumed->state);
        } else {
            state = draw_prior(context, progress);
            const std::int32_t stuck = failed_prior_draw(state.pop);
            if (context.stop()) {
                // An unfinished draw is never stored.
            } else if (stuck >= 0) {
                const gamma_priors& p = s.priors;
                problem = "the prior draw of particle " + std::to_string(stuck)
                        + " found no mutation below birth in "
                        + std::to_string(static_cast<std::int64_t>(birth_tries) * mutation_tries)
                        + " draws: --birth-prior " + exact_text(p.birth_prior_shape) + ","
                        + exact_text(p.birth_prior_inv_scale) + " and --mutation-prior "
                        + exact_text(p.mutation_prior_shape) + ","
                        + exact_text(p.mutation_prior_inv_scale)
                        + " leave too little room for mutation < birth";
                problem_status = EXIT_USAGE;
            } else if (history != nullptr) {
                const std::string stored = store_iteration(
                    *history, state, nullptr, 0.0, static_cast<double>(cpu_before) / 1000.0);
                if (!stored.empty()) {
                    problem = "--db: cannot store the prior draw: " + stored;
                }
            }
        }
        // Every process goes on only if the first could write.
        const bool ready = nodes.several() ? nodes.all_agree(problem.empty() && !context.stop())
                                           : problem.empty();
        if (context.stop()) {
            clear_status(status);
            return end_interrupted(history, nodes);
        }
        if (!ready) {
            return end(nodes.rank == 0 ? std::string_view(problem) : std::string_view(),
                       problem_status);
        }

        const long long start = process_ms();
        // The sinks, in order: each sees an iteration once the one before
        // it took it, and the first that cannot says why.
        std::string stopped_why;
        std::vector<iteration_sink> sinks;
        sinks.push_back([&](const iteration_record& r, const sampler_state&) {
            if (!print_line(r)) {
                stopped_why = write_failed;
                return false;
            }
            return true;
        });
        // A reopened run keeps its stored result until it has a new
        // iteration to put in its place; the steps of a crossing wait here
        // until it ends, so that a crossing that fails again leaves the
        // finished run as it was.
        std::vector<held_step> held;
        if (history != nullptr) {
            sinks.push_back([&](const iteration_record& r, const sampler_state& now) {
                const double cpu = static_cast<double>(cpu_before + process_ms() - start) / 1000.0;
                const auto store = [&](const iteration_record& at, const sampler_state& of,
                                       double cpu_then) {
                    const std::string stored =
                        store_iteration(*history, of, &at, at.seconds, cpu_then);
                    if (!stored.empty()) {
                        stopped_why = "--db: cannot store iteration "
                                    + std::to_string(at.iteration) + ": " + stored
                                    + "; run abandoned";
                    }
                    return stored.empty();
                };
                if (reopen_pending(*history) && now.crossing.alpha > 0) {
                    held.push_back({r, now, cpu});
                    return true;
                }
                for (const held_step& h : held) {
                    if (!store(h.record, h.state, h.cpu)) {
                        return false;
                    }
                }
                held.clear();
                return store(r, now, cpu);
            });
        }
        std::optional<iteration_record> last;
        if (resumed != nullptr && !resumed->records.empty()) {
            last = resumed->records.back();
        }
        sinks.push_back([&](const iteration_record& r, const sampler_state&) {
            last = r;
            note_iteration(status, r);
            show_status(status,
                        {sweep_progress::sweep, r.iteration, r.epsilon, s.npart, s.npart,
                         r.simulations},
                        true);
            return true;
        });

        const iteration_record* resumed_at =
            resumed != nullptr && !resumed->records.empty() ? &resumed->records.back() : nullptr;
        const bool finished = run_smc(state, context, sinks, progress, resumed_at);
        const long long stop = process_ms();
        clear_status(status);
        if (context.stop()) {
            return end_interrupted(history, nodes);
        }
        if (state.fault != run_fault::none) {
            // The sinks never saw the iteration that found the fault; a
            // failed crossing's steps go from the history too, which keeps
            // the last iteration before it.
            if (nodes.rank != 0) {
                return EXIT_RUN_FAILED;
            }
            // A reopened run that stored nothing new leaves its history finished.
            const bool closed = history != nullptr && reopen_pending(*history);
            std::string dropped;
            if (history != nullptr && !closed && state.fault == run_fault::crossing) {
                dropped = drop_iterations_after(*history, state.crossing.from);
            }
            std::string why =
                fault_text(s, state, history != nullptr && !closed && dropped.empty());
            if (!dropped.empty()) {
                why += "; --db: cannot remove the crossing's steps: " + dropped;
            }
            if (closed) {
                why += "; the history keeps the finished run it held";
            }
            return end(why, EXIT_RUN_FAILED);
        }
        if (!finished) {
            // Every process stopped together; the one that could not go on
            // says why (a sink, or the loop itself, alike on every process).
            if (stopped_why.empty() && nodes.rank == 0) {
                stopped_why = state.failure;
            }
            return end(stopped_why, EXIT_RUN_FAILED);
        }
        const double cpu_seconds = static_cast<double>(cpu_before + stop - start) / 1000.0;
        // The history is marked finished only once the results are out: a
        // run whose output failed is marked failed, and resumes to write
        // them.
        const int written =
            write_results(out, s, state, cpu_seconds, nodes, last ? &*last : nullptr);
        if (history != nullptr && written != EXIT_SUCCESS) {
            store_failure(*history, "the results could not be written");
        } else if (history != nullptr) {
            const std::string stored =
                store_final(*history, state, cpu_seconds, died_out_share(state.pop, s),
                            distinct_particles(state.pop));
            if (!stored.empty()) {
                return end("--db: cannot store the final sample: " + stored, EXIT_RUN_FAILED);
            }
        }
        return written;
    } catch (const std::bad_alloc&) {
        const int status = end_failed(history, "out of memory; run abandoned", EXIT_RUN_FAILED);
        if (nodes.several()) {
            nodes.abort(status);  // the others may wait for this process's particles
        }
        return status;
    }
}

int run_main(int argc, const char* const* argv, std::ostream& out, const cluster& nodes)
{
    const bool speaks = nodes.rank == 0;
    if (argc > 1 && std::string_view(argv[1]) == "simulate") {
        if (nodes.several()) {
            if (speaks) {
                say("simulate: runs in one process, on its threads; accepted: abc_smc simulate");
            }
            return EXIT_USAGE;
        }
        return simulate_main(argc, argv, out);
    }
    if (nodes.several()) {
        // Standard input reaches the first process alone, while every
        // process reads the observed data.
        for (int i = 1; i < argc; ++i) {
            const std::string_view a = argv[i];
            if (a == "--types-file=-"
                || (a == "--types-file" && i + 1 < argc && std::string_view(argv[i + 1]) == "-")) {
                if (speaks) {
                    say("--types-file: '-' (standard input) on " + std::to_string(nodes.size)
                        + " processes, which all read the observed data; accepted: a file "
                          "every process can read");
                }
                return EXIT_USAGE;
            }
        }
    }
    const parse_outcome parsed = parse_options(argc, argv);
    if (parsed.action == parse_outcome::usage_error) {
        if (speaks) {
            say(parsed.text);
        }
        return EXIT_USAGE;
    }
    if (parsed.action == parse_outcome::printed) {
        out << parsed.text << std::flush;
        return out ? EXIT_SUCCESS : EXIT_RUN_FAILED;
    }
    if (!parsed.note.empty() && speaks) {
        say(parsed.note);
    }
    const run_settings& s = parsed.settings;
    if (!s.resume.empty()) {
        return resume_run(parsed, out, nodes);
    }
    if (nodes.several() && s.layout == stream_layout::single) {
        if (speaks) {
            say("--streams: 'single' on " + std::to_string(nodes.size)
                + " processes; the single stream is drawn in order by one process; accepted: "
                  "--streams per-particle");
        }
        return EXIT_USAGE;
    }
    // The files are the first process's; the others learn whether it could
    // make them.
    history_handle history;
    bool ready = true;
    int status = EXIT_USAGE;
    if (nodes.rank == 0) {
        const std::string conflict = conflicting_files(s, s.db);
        if (!conflict.empty()) {
            say(conflict);
            ready = false;
        }
        if (ready && !s.output.empty()) {
            const std::string problem = check_output_path(s.output);
            if (!problem.empty()) {
                say("--output: " + problem);
                ready = false;
            }
        }
        if (ready && !s.db.empty()) {
            std::string problem;
            bool refused = true;
            history =
                create_history(s.db, s.replace_db, s, describe_settings(s), problem, refused);
            if (!history) {
                say("--db: " + problem);
                ready = false;
                status = refused ? EXIT_USAGE : EXIT_RUN_FAILED;
            }
        }
    }
    if (nodes.several()) {
        ready = nodes.all_agree(ready);
    }
    if (!ready) {
        return status;
    }
    return run_program(s, out, history.get(), nullptr, nodes);
}
