#include "driver/driver.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string_view>

#include "driver/status_line.hpp"

long long process_ms()
{
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

namespace {

// Takes a view, so that reporting a failed allocation allocates nothing.
void say(std::string_view message)
{
    std::fprintf(stderr, "abc_smc: %.*s\n", static_cast<int>(message.size()), message.data());
}

constexpr const char* write_failed =
    "cannot write the output (standard output failed); run abandoned";

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void request_stop(int signo)
{
    stop_signal = signo;
    stop_requested().store(true, std::memory_order_relaxed);
    std::signal(signo, SIG_DFL);  // a second one stops at once
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Ends a failed run: the message, the history marked, the status. Takes a
// view, so that reporting a failed allocation allocates nothing here.
int failed(run_history* history, std::string_view why, int status)
{
    say(why);
    if (history != nullptr) {
        store_failure(*history, why);
    }
    return status;
}

int interrupted(run_history* history)
{
    const int signo = stop_signal;
    std::string why = "interrupted by signal " + std::to_string(signo);
    if (history != nullptr) {
        why += "; the history keeps the last finished iteration, and --resume goes on from it";
    }
    return failed(history, why, 128 + signo);
}

}  // namespace

int run_program(const run_settings& s, std::ostream& out, run_history* history,
                stored_run* resumed)
{
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        const std::int32_t threads = s.layout == stream_layout::single ? 1
                                   : s.threads > 0                     ? s.threads
                                                                       : machine_cores();
        std::vector<simulator_workspace> workspaces;
        for (std::int32_t t = 0; t < threads; ++t) {
            workspaces.push_back(make_workspace(s.max_events));
        }
        const sweep_context sc{s, workspaces, threads};
        const auto started = std::chrono::steady_clock::now();
        const double elapsed_before = resumed != nullptr ? resumed->elapsed : 0.0;

        // A resumed run prints its stored iterations again, then goes on.
        sampler_state state;
        if (resumed != nullptr && resumed->has_checkpoint) {
            for (const iteration_record& r : resumed->records) {
                if (!write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca)) {
                    return failed(history, write_failed, EXIT_RUN_FAILED);
                }
            }
            state = std::move(resumed->state);
        } else {
            state = draw_prior(sc);
            if (stop_requested()) {
                return interrupted(history);
            }
            if (history != nullptr) {
                const std::string problem = store_iteration(*history, state, nullptr, 0.0);
                if (!problem.empty()) {
                    return failed(history, "--db: cannot store the prior draw: " + problem,
                                  EXIT_RUN_FAILED);
                }
            }
        }

        status_line status = make_status_line(stderr, s.quiet, s.epsilon_target, state.simulations);
        const progress_sink progress = [&status](std::int32_t iteration, double epsilon,
                                                 std::int64_t simulations) {
            show_status(status, iteration, epsilon, simulations, false);
        };
        std::string stopped_why;
        const iteration_sink record = [&](const iteration_record& r, const sampler_state& now) {
            if (stop_requested()) {
                return false;
            }
            show_status(status, r.iteration, r.epsilon, r.simulations, true);
            if (!write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca)) {
                stopped_why = write_failed;
                return false;
            }
            if (history != nullptr) {
                const std::string problem =
                    store_iteration(*history, now, &r, elapsed_before + seconds_since(started));
                if (!problem.empty()) {
                    stopped_why = "--db: cannot store iteration " + std::to_string(r.iteration)
                                + ": " + problem + "; run abandoned";
                    return false;
                }
            }
            return true;
        };

        const long long start = process_ms();
        const bool finished = run_smc(state, sc, record, progress);
        const long long stop = process_ms();
        clear_status(status);
        if (stop_requested()) {
            return interrupted(history);
        }
        if (!finished) {
            return failed(history, stopped_why, EXIT_RUN_FAILED);
        }
        const double cpu_seconds = static_cast<double>(stop - start) / 1000.0;
        if (history != nullptr) {
            const std::string problem = store_final(*history, state, cpu_seconds);
            if (!problem.empty()) {
                return failed(history, "--db: cannot store the final sample: " + problem,
                              EXIT_RUN_FAILED);
            }
        }
        if (!write_report(out, state.pop, cpu_seconds)) {
            say(write_failed);
            return EXIT_RUN_FAILED;
        }
        if (!state.done) {
            say("stopped after " + std::to_string(state.iteration)
                + " iterations (--max-iterations) at tolerance " + exact_text(state.epsilon)
                + ", above the target " + exact_text(s.epsilon_target));
        }
        if (!s.output.empty()) {
            const std::string problem = write_output_file(s.output, sample_csv(s, state));
            if (!problem.empty()) {
                say("--output: " + problem + "; the sample was not written");
                return EXIT_RUN_FAILED;
            }
        }
    } catch (const std::bad_alloc&) {
        return failed(history, "out of memory; run abandoned", EXIT_RUN_FAILED);
    }
    return EXIT_SUCCESS;
}

namespace {

// The stored settings as a run_settings value, read back through the
// command line so that a stored value is checked as a typed one.
bool settings_of(const stored_run& run, run_settings& s, std::string& problem)
{
    std::vector<std::string> args{"abc_smc"};
    std::string types_file;
    for (const setting_entry& e : run.settings) {
        if (e.name == "types-file") {
            types_file = e.value;  // the numbers it gave are stored beside it
        } else {
            args.push_back("--" + e.name + "=" + e.value);
        }
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    const parse_outcome p = parse_options(static_cast<int>(argv.size()), argv.data());
    if (p.action != parse_outcome::run) {
        problem = "its stored settings are not valid: " + p.text;
        return false;
    }
    s = p.settings;
    s.types_file = types_file;
    return true;
}

int resume_run(const parse_outcome& parsed, std::ostream& out)
{
    const run_settings& given = parsed.settings;
    stored_run run;
    std::string problem;
    history_handle history = open_history(given.resume, run, problem);
    if (!history) {
        say("--resume: " + problem);
        return EXIT_USAGE;
    }
    run_settings s;
    if (!settings_of(run, s, problem)) {
        say("--resume: '" + given.resume + "': " + problem);
        return EXIT_USAGE;
    }
    // Options that shape the results must agree with the stored run.
    std::map<std::string, std::string> stored;
    for (const setting_entry& e : run.settings) {
        stored[e.name] = e.value;
    }
    for (const setting_entry& e : describe_settings(given)) {
        bool named = false;
        for (const std::string& g : parsed.given) {
            named = named || g == e.name || (g == "types-file" && (e.name == "types" || e.name == "diversity"));
        }
        const auto it = stored.find(e.name);
        if (named && (it == stored.end() || it->second != e.value)) {
            say("--" + e.name + ": '" + e.value + "' contradicts the stored run's '"
                + (it == stored.end() ? std::string("(none)") : it->second)
                + "'; a resumed run keeps its settings");
            return EXIT_USAGE;
        }
    }
    s.threads = given.threads;
    s.quiet = given.quiet;
    s.output = given.output;
    s.resume = given.resume;
    if (s.layout == stream_layout::single && s.threads > 1) {
        say("--threads: '" + std::to_string(s.threads)
            + "' threads for a stored run on the single stream, which one thread draws in order; "
              "accepted: 1");
        return EXIT_USAGE;
    }
    if (!s.output.empty()) {
        problem = check_output_path(s.output);
        if (!problem.empty()) {
            say("--output: " + problem);
            return EXIT_USAGE;
        }
    }
    problem = read_state(*history, s, run);
    if (!problem.empty()) {
        say("--resume: '" + s.resume + "' is damaged: " + problem);
        return EXIT_USAGE;
    }
    if (!run.finished) {
        problem = store_resumed(*history);
        if (!problem.empty()) {
            say("--resume: cannot write to '" + s.resume + "': " + problem);
            return EXIT_RUN_FAILED;
        }
        return run_program(s, out, history.get(), &run);
    }

    say("--resume: '" + s.resume + "' holds a finished run; its stored result follows");
    for (const iteration_record& r : run.records) {
        if (!write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca)) {
            say(write_failed);
            return EXIT_RUN_FAILED;
        }
    }
    if (!write_report(out, run.state.pop, run.cpu_seconds)) {
        say(write_failed);
        return EXIT_RUN_FAILED;
    }
    if (!s.output.empty()) {
        problem = write_output_file(s.output, sample_csv(s, run.state));
        if (!problem.empty()) {
            say("--output: " + problem + "; the sample was not written");
            return EXIT_RUN_FAILED;
        }
    }
    return EXIT_SUCCESS;
}

}  // namespace

int run_main(int argc, const char* const* argv, std::ostream& out)
{
    const parse_outcome parsed = parse_options(argc, argv);
    if (parsed.action == parse_outcome::usage_error) {
        say(parsed.text);
        return EXIT_USAGE;
    }
    if (parsed.action == parse_outcome::done) {
        out << parsed.text << std::flush;
        return out ? EXIT_SUCCESS : EXIT_RUN_FAILED;
    }
    const run_settings& s = parsed.settings;
    if (!s.resume.empty()) {
        return resume_run(parsed, out);
    }
    if (!s.output.empty()) {
        const std::string problem = check_output_path(s.output);
        if (!problem.empty()) {
            say("--output: " + problem);
            return EXIT_USAGE;
        }
    }
    history_handle history;
    if (!s.db.empty()) {
        std::string problem;
        history = create_history(s.db, s.replace_db, s, problem);
        if (!history) {
            say("--db: " + problem);
            return EXIT_USAGE;
        }
    }
    return run_program(s, out, history.get(), nullptr);
}
