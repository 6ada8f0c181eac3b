#include "driver/program.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/memory.hpp"
#include "driver/outcome.hpp"
#include "driver/report.hpp"
#include "driver/signals.hpp"
#include "driver/status_line.hpp"
#include "sampler/sampler.hpp"
#include "sampler/steps.hpp"
#include "settings/text.hpp"

namespace abc {

long long process_ms()
{
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

namespace {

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

// What keeps the work of a run that stopped: the history's last iteration,
// which --finish closes with a sample or, where only an output or the
// history could not be written (goes_on), from which --resume goes on; or
// the history that --db would have made.
std::string rescue_text(const run_settings& s, bool kept, bool goes_on = false)
{
    const std::string& file = s.resume.empty() ? s.db : s.resume;
    if (kept) {
        return goes_on ? "; the history keeps the iterations stored before, and --resume "
                             + quote(file) + " goes on from them"
                       : "; --resume " + quote(file)
                             + " --finish closes the run there, with its sample";
    }
    if (file.empty()) {
        return std::string(
                   "; a history (--db FILE) would have kept the iterations so far, for "
                   "--resume FILE ")
             + (goes_on ? "to go on from" : "--finish to close");
    }
    return {};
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
        const double extinct = extinct_distance(s, state.scales);
        // Every population that dies out scores the extinct distance; other
        // piles (populations that all end alike at the limit) are rarer.
        const bool at_extinct = c.lower <= extinct && extinct < c.upper;
        const std::string pile = at_extinct ? "the extinct distance " + six_digits(extinct)
                                                  + " (every population that dies out scores it)"
                                            : "the distances piled up from " + exact_text(c.lower)
                                                  + " to below " + exact_text(c.upper)
                                                  + " (many populations score them alike)";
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
             + ", or more --particles" + rescue_text(s, kept);
    }
    std::string scales;
    const char* names[] = {"birth", "mutation", "death"};
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        scales +=
            std::string(k > 0 ? ", " : "") + names[k] + " " + exact_text(state.counters.sigma[k]);
    }
    return "fault: the proposal scales after iteration " + std::to_string(state.iteration)
         + " are not all finite (" + scales + "); run abandoned"
         + (kept ? ", and the history keeps iteration " + std::to_string(state.iteration - 1)
                 : "")
         + rescue_text(s, kept);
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

// What the parts of a run share: its settings, its output, its history
// and processes, the status line, and the processor time of its earlier
// parts (a resumed run's), in the whole milliseconds the clock counts.
struct run_scope {
    const run_settings& s;
    std::ostream& out;
    run_history* history;
    const cluster& nodes;
    status_line& status;
    long long cpu_before;
};

// One iteration's line on standard output, which may be the status line's
// terminal.
bool print_line(run_scope& run, const iteration_record& r)
{
    clear_status(run.status);
    return write_progress_line(run.out, r);
}

// Ends the run with `code`, failed when there is a reason.
int end_run(run_scope& run, std::string_view why, int code)
{
    clear_status(run.status);
    return why.empty() ? code : end_failed(run.history, why, code);
}

// The start of a run: a resumed run prints its stored iterations again and
// takes its stored state; a new one draws from the priors and stores the
// draw. Returns -1 to go on, every process together, or the exit status.
int start_run(run_scope& run, const sweep_context& context, const progress_sink& progress,
              stored_run* resumed, sampler_state& state)
{
    const run_settings& s = run.s;
    std::string problem;
    int problem_status = EXIT_RUN_FAILED;
    if (resumed != nullptr && resumed->has_checkpoint) {
        if (run.nodes.rank == 0) {
            for (const iteration_record& r : resumed->records) {
                if (problem.empty() && !print_line(run, r)) {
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
        } else if (run.history != nullptr) {
            const std::string stored =
                store_iteration(*run.history, state, nullptr, 0.0,
                                static_cast<double>(run.cpu_before) / 1000.0);
            if (!stored.empty()) {
                problem = "--db: cannot store the prior draw: " + stored;
            }
        }
    }
    // Every process goes on only if the first could write.
    const bool ready = run.nodes.several()
                         ? run.nodes.all_agree(problem.empty() && !context.stop())
                         : problem.empty();
    if (context.stop()) {
        clear_status(run.status);
        return end_interrupted(run.history, run.nodes);
    }
    if (!ready) {
        return end_run(run, run.nodes.rank == 0 ? std::string_view(problem) : std::string_view(),
                       problem_status);
    }
    return -1;
}

// A step of a reopened run's crossing, stored once the crossing ends.
struct held_step {
    iteration_record record;
    sampler_state state;
    double cpu;
};

// The sinks of a run and what they keep: why the first that could not take
// an iteration stopped the run, the steps held back, the last record.
struct run_sinks {
    std::vector<iteration_sink> list;
    std::string stopped_why;
    std::vector<held_step> held;
    std::optional<iteration_record> last;
};

// The sinks, in order: each sees an iteration once the one before it took
// it, and the first that cannot says why. `start` is the processor clock
// at the start of the iterations. The sinks refer to `sinks`, which stays
// where it is while they run.
void wire_sinks(run_scope& run, long long start, run_sinks& sinks)
{
    sinks.list.push_back([&run, &sinks](const iteration_record& r, const sampler_state&) {
        if (!print_line(run, r)) {
            sinks.stopped_why = write_failed;
            return false;
        }
        return true;
    });
    // A reopened run keeps its stored result until it has a new
    // iteration to put in its place; the steps of a crossing wait here
    // until it ends, so that a crossing that fails again leaves the
    // finished run as it was.
    if (run.history != nullptr) {
        sinks.list.push_back([&run, &sinks, start](const iteration_record& r,
                                                   const sampler_state& now) {
            run_history& history = *run.history;
            const double cpu =
                static_cast<double>(run.cpu_before + process_ms() - start) / 1000.0;
            const auto store = [&](const iteration_record& at, const sampler_state& of,
                                   double cpu_then) {
                const std::string stored =
                    store_iteration(history, of, &at, at.seconds, cpu_then);
                if (!stored.empty()) {
                    sinks.stopped_why = "--db: cannot store iteration "
                                      + std::to_string(at.iteration) + ": " + stored
                                      + "; run abandoned";
                }
                return stored.empty();
            };
            if (reopen_pending(history) && now.crossing.alpha > 0) {
                sinks.held.push_back({r, now, cpu});
                return true;
            }
            for (const held_step& h : sinks.held) {
                if (!store(h.record, h.state, h.cpu)) {
                    return false;
                }
            }
            sinks.held.clear();
            return store(r, now, cpu);
        });
    }
    sinks.list.push_back([&run, &sinks](const iteration_record& r, const sampler_state&) {
        const run_settings& s = run.s;
        sinks.last = r;
        note_iteration(run.status, r);
        show_status(run.status,
                    {sweep_progress::sweep, r.iteration, r.epsilon, s.npart, s.npart,
                     r.simulations},
                    true);
        return true;
    });
}

// The finish of a run once the loop returned: a stop, a fault, a sink or
// the loop that could not go on, or the results written and the history
// closed. `cpu_ms` is the processor time of the whole run. Returns the exit
// status.
int finish_run(run_scope& run, const sweep_context& context, const sampler_state& state,
               bool finished, run_sinks& sinks, long long cpu_ms)
{
    const run_settings& s = run.s;
    run_history* history = run.history;
    clear_status(run.status);
    if (context.stop()) {
        return end_interrupted(history, run.nodes);
    }
    if (state.fault != run_fault::none) {
        // The sinks never saw the iteration that found the fault; a
        // failed crossing's steps go from the history too, which keeps
        // the last iteration before it.
        if (run.nodes.rank != 0) {
            return EXIT_RUN_FAILED;
        }
        // A reopened run that stored nothing new leaves its history finished.
        const bool closed = history != nullptr && reopen_pending(*history);
        std::string dropped;
        if (history != nullptr && !closed && state.fault == run_fault::crossing) {
            dropped = drop_iterations_after(*history, state.crossing.from);
        }
        std::string why = fault_text(s, state, history != nullptr && !closed && dropped.empty());
        if (!dropped.empty()) {
            why += "; --db: cannot remove the crossing's steps: " + dropped;
        }
        if (closed) {
            why += "; the history keeps the finished run it held";
        }
        return end_run(run, why, EXIT_RUN_FAILED);
    }
    if (!finished) {
        // Every process stopped together; the one that could not go on
        // says why (a sink, or the loop itself, alike on every process),
        // and what keeps the work done.
        if (run.nodes.rank != 0) {
            return end_run(run, sinks.stopped_why, EXIT_RUN_FAILED);
        }
        const bool closed = history != nullptr && reopen_pending(*history);
        const bool sink_failed = !sinks.stopped_why.empty();
        std::string why = sink_failed ? sinks.stopped_why : state.failure;
        if (closed) {
            why += "; the history keeps the finished run it held";
        } else {
            // Where an output or the history could not be written, not the
            // run, going on from the history is enough.
            why += rescue_text(s, history != nullptr, sink_failed);
        }
        return end_run(run, why, EXIT_RUN_FAILED);
    }
    const double cpu_seconds = static_cast<double>(cpu_ms) / 1000.0;
    // The history is marked finished only once the results are out, and
    // the CSV sample takes its place only once the history is: a run whose
    // output failed is marked failed, and resumes to write them; one whose
    // history could not be finished leaves the file at --output as it was.
    std::string not_stored;
    const auto store_last = [&]() {
        if (history != nullptr) {
            const std::string stored =
                store_final(*history, state, cpu_seconds,
                            died_out_share(state.pop, s, state.scales),
                            distinct_particles(state.pop), informed_summary(state.pop, s.priors));
            if (!stored.empty()) {
                not_stored = "--db: cannot store the final sample: " + stored;
            }
        }
        return not_stored;
    };
    const int written = write_results(run.out, s, state, cpu_seconds, run.nodes,
                                      sinks.last ? &*sinks.last : nullptr, store_last);
    if (history != nullptr && written != EXIT_SUCCESS) {
        store_failure(*history,
                      not_stored.empty() ? "the results could not be written" : not_stored);
    }
    return written;
}

}  // namespace

int run_program(const run_settings& s, std::ostream& out, run_history* history,
                stored_run* resumed, const cluster& nodes)
{
    install_stop_handlers();
    try {
        const std::int32_t threads = run_threads(s);
        std::vector<simulator_workspace> workspaces;
        for (std::int32_t t = 0; t < threads; ++t) {
            workspaces.push_back(make_workspace(s.max_events));
        }
        const auto started = std::chrono::steady_clock::now();
        const double elapsed_before = resumed != nullptr ? resumed->elapsed : 0.0;
        const sweep_context context{s,
                                    workspaces,
                                    threads,
                                    nodes,
                                    stop_request{&stop_flag()},
                                    [&]() { return elapsed_before + seconds_since(started); }};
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
        run_scope run{s, out, history, nodes, status, cpu_before};

        sampler_state state;
        const int ended = start_run(run, context, progress, resumed, state);
        if (ended >= 0) {
            return ended;
        }
        const long long start = process_ms();
        run_sinks sinks;
        if (resumed != nullptr && !resumed->records.empty()) {
            sinks.last = resumed->records.back();
        }
        wire_sinks(run, start, sinks);
        const iteration_record* resumed_at =
            resumed != nullptr && !resumed->records.empty() ? &resumed->records.back() : nullptr;
        const bool finished = run_smc(state, context, sinks.list, progress, resumed_at);
        const long long stop = process_ms();
        return finish_run(run, context, state, finished, sinks, cpu_before + stop - start);
    } catch (const std::bad_alloc&) {
        const int status = end_failed(history, "out of memory; run abandoned", EXIT_RUN_FAILED);
        if (nodes.several()) {
            nodes.abort(status);  // the others may wait for this process's particles
        }
        return status;
    }
}

}  // namespace abc
