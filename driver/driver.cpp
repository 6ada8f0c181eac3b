/*
 * Carries one command line through to an exit status: run_main parses and checks it, prepares the
 * output path and the history, and passes on to run_program or, for --resume, to resume_run.
 * run_program takes its first particles from a checkpoint or a prior draw, lets run_smc call back
 * after an iteration to print and store it, then writes the final results. With several processes,
 * the one of rank 0 owns the files, and the others learn its verdicts through all_agree or
 * broadcast. A stop signal sets a flag that is tested between steps.
 */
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

#include <unistd.h>

#include "driver/files.hpp"
#include "driver/status_line.hpp"

// Once ignored, these signals no longer kill the process: writing to a closed pipe or past the
// file size limit fails with an error instead, which the writing code can report.
void report_write_failures()
{
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// clock() adds up the processor time of all the process's threads, so this can outpace the wall
// clock. Multiplying first keeps the milliseconds: with 1000000 ticks a second, 2500999 ticks give
// 2500.
long long process_ms()
{
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

namespace {

// Takes a view, so that reporting a failed allocation allocates nothing;
// written whole, so that a byte of 0 in it cannot cut it short.
void say(std::string_view message)
{
    std::fputs("abc_smc: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

constexpr const char* write_failed =
    "cannot write the output (standard output failed); run abandoned";

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t stop_signal = 0;

// The first SIGINT or SIGTERM asks the run to stop: the sweep in progress
// is abandoned, within one simulation, and the run ends with what it has
// stored. A second one ends the process at once, saying so.
extern "C" void request_stop(int signo)
{
    if (stop_signal != 0) {
        // A handler may call write but not stdio, so the line does not go through say; sizeof line
        // - 1 leaves out the closing 0.
        constexpr char line[] = "abc_smc: a second signal; ending at once\n";
        const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
        (void)written;
        // With the default action back, the raised signal ends the process as if unhandled, and
        // the parent sees death by that signal. It is held until the handler returns, since a
        // signal is blocked while its own handler runs.
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    stop_signal = signo;
    stop_requested().store(true, std::memory_order_relaxed);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Ends a failed run: the message, the history marked, the status. Takes a
// view, so that reporting a failed allocation allocates nothing here.
int end_failed(run_history* history, std::string_view why, int status, bool interrupted = false)
{
    // The message goes out before the history is touched, so it is seen even if marking the
    // history goes wrong. history is null for a run without one and on the processes other than
    // the first.
    say(why);
    if (history != nullptr) {
        store_failure(*history, why, interrupted);
    }
    return status;
}

// Whether this process speaks for the run: messages that every process
// would give alike come from the first alone.
bool speaks = true;

int end_interrupted(run_history* history)
{
    // 128 plus the signal number is the shells' convention: SIGINT, 2, gives 130 and SIGTERM, 15,
    // gives 143. A process that does not speak returns the status alone.
    const int signo = stop_signal;
    if (!speaks) {
        return 128 + signo;
    }
    std::string why = "interrupted by signal " + std::to_string(signo);
    if (history != nullptr) {
        why += "; the history keeps the last finished iteration, and --resume goes on from it";
    }
    return end_failed(history, why, 128 + signo, true);
}

std::string iterations_text(std::int32_t n)
{
    return std::to_string(n) + (n == 1 ? " iteration" : " iterations");
}

std::string six_digits(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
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

// How much of the final sample rests on such hits.
void say_died_out(const run_settings& s, const sampler_state& state)
{
    // Compares with the tolerance reached, where warn_extinct takes the target. With an extinct
    // distance of 1.05, a target of 0.1 and a run stopped by --max-iterations at 2, warn_extinct
    // is silent and this note is written.
    if (extinct_distance(s) < state.epsilon) {
        say("note: " + six_digits(100.0 * died_out_share(state.pop, s))
            + " % of the final sample's replicates died out, hits at the extinct distance "
            + six_digits(extinct_distance(s)) + " whatever their rates");
    }
}

}  // namespace

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets a write that the signal interrupts carry on instead of failing with EINTR,
    // so a stop request is not mistaken for a failed output.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Runs or continues one run to its end and returns the exit status. resumed is null for a new run;
// otherwise s must be the settings stored with it, and its state is moved out, so the caller
// cannot use that state afterwards. history is borrowed and may be null.
int run_program(const run_settings& s, std::ostream& out, run_history* history,
                stored_run* resumed, const cluster& nodes)
{
    install_stop_handlers();
    try {
        // The single stream must be drawn in order, so it overrides --threads; a count of 0 takes
        // machine_cores() instead.
        const std::int32_t threads = s.layout == stream_layout::single ? 1
                                   : s.threads > 0                     ? s.threads
                                                                       : machine_cores();
        std::vector<simulator_workspace> workspaces;
        for (std::int32_t t = 0; t < threads; ++t) {
            workspaces.push_back(make_workspace(s.max_events));
        }
        const sweep_context sc{s, workspaces, threads, nodes};
        const auto started = std::chrono::steady_clock::now();
        const double elapsed_before = resumed != nullptr ? resumed->elapsed : 0.0;
        // The processor time of a resumed run's earlier parts, in the
        // whole milliseconds the clock counts.
        const long long cpu_before =
            resumed != nullptr ? std::llround(resumed->cpu_seconds * 1000.0) : 0;

        if (nodes.rank == 0) {
            warn_extinct(s);
        }
        status_line status = make_status_line(stderr, s.quiet || nodes.rank != 0,
                                              s.epsilon_target, elapsed_before);
        const progress_sink progress = [&status](const sweep_progress& at) {
            show_status(status, at, false);
        };
        // Standard output may be the status line's terminal.
        const auto print_line = [&](const iteration_record& r) {
            clear_status(status);
            return write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca);
        };
        const auto end = [&](std::string_view why, int code) {
            clear_status(status);
            // An empty reason means that this process has nothing to report itself: it returns the
            // code without a message and without marking the history.
            return why.empty() ? code : end_failed(history, why, code);
        };

        // A resumed run prints its stored iterations again, then goes on.
        sampler_state state;
        std::string problem;
        int problem_status = EXIT_RUN_FAILED;
        // A resumed run without a checkpoint has no particles to go on from, so it draws from the
        // prior like a new run.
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
            state = draw_prior(sc, progress);
            const std::int32_t stuck = failed_prior_draw(state.pop);
            // Comes before the test of stuck, since a draw cut short says nothing about the
            // priors.
            if (stop_requested()) {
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
                const std::string stored = store_iteration(*history, state, nullptr, 0.0,
                                                           static_cast<double>(cpu_before) / 1000.0);
                if (!stored.empty()) {
                    problem = "--db: cannot store the prior draw: " + stored;
                }
            }
        }
        // Every process goes on only if the first could write.
        const bool ready = nodes.several() ? nodes.all_agree(problem.empty() && !stop_requested())
                                           : problem.empty();
        // Asked before ready, because a stop also makes the vote fail: the signalled process
        // returns 128 plus the signal. One that was not signalled but lost the vote goes on to the
        // next test, where an empty problem ends it without a message.
        if (stop_requested()) {
            clear_status(status);
            return end_interrupted(history);
        }
        if (!ready) {
            return end(speaks ? std::string_view(problem) : std::string_view(), problem_status);
        }

        // The processor clock starts after the prior draw, so the seconds reported cover the
        // iterations and leave that draw out, while the elapsed time counts it.
        const long long start = process_ms();
        const auto cpu_seconds_now = [&]() {
            // Summed in whole milliseconds and divided once: 1500 from earlier parts, a start of
            // 200 and a clock now at 950 give 2250, or 2.25 seconds.
            return static_cast<double>(cpu_before + process_ms() - start) / 1000.0;
        };
        std::string stopped_why;
        const iteration_sink record = [&](const iteration_record& r, const sampler_state& now) {
            // Returning false tells run_smc to end. An iteration that arrives after a stop request
            // is neither printed nor stored, so the output and the history break off at the same
            // one.
            if (stop_requested()) {
                return false;
            }
            if (!print_line(r)) {
                stopped_why = write_failed;
                return false;
            }
            if (history != nullptr) {
                const std::string problem =
                    store_iteration(*history, now, &r, elapsed_before + seconds_since(started),
                                    cpu_seconds_now());
                if (!problem.empty()) {
                    stopped_why = "--db: cannot store iteration " + std::to_string(r.iteration)
                                + ": " + problem + "; run abandoned";
                    return false;
                }
            }
            show_status(status,
                        {sweep_progress::sweep, r.iteration, r.epsilon, s.npart, s.npart,
                         r.simulations},
                        true);
            return true;
        };

        const bool finished = run_smc(state, sc, record, progress);
        const long long stop = process_ms();
        clear_status(status);
        // Tested before finished, since record returns false on a stop too and then leaves
        // stopped_why empty.
        if (stop_requested()) {
            return end_interrupted(history);
        }
        if (!finished) {
            // Every process stopped together; the one that could not go on
            // says why.
            return end(stopped_why, EXIT_RUN_FAILED);
        }
        const double cpu_seconds = static_cast<double>(cpu_before + stop - start) / 1000.0;
        // The final sample is stored before the report is printed, so if standard output fails
        // next, the result is already in the history. The failures below use say and not end, so
        // they do not mark that history as failed.
        if (history != nullptr) {
            const std::string problem =
                store_final(*history, state, cpu_seconds, died_out_share(state.pop, s));
            if (!problem.empty()) {
                return end("--db: cannot store the final sample: " + problem, EXIT_RUN_FAILED);
            }
        }
        if (!write_report(out, state.pop, cpu_seconds)) {
            say(write_failed);
            return EXIT_RUN_FAILED;
        }
        if (nodes.rank != 0) {
            return EXIT_SUCCESS;  // the first process writes the results
        }
        // Reaching the iteration limit is not a failure: the sample is still written below and the
        // status can still be EXIT_SUCCESS.
        if (!state.done) {
            say("stopped after " + iterations_text(state.iteration)
                + " (--max-iterations) at tolerance " + exact_text(state.epsilon)
                + ", above the target " + exact_text(s.epsilon_target));
        }
        say_died_out(s, state);
        if (!s.output.empty()) {
            const std::string problem = write_output_file(s.output, sample_csv(s, state));
            if (!problem.empty()) {
                say("--output: " + problem + "; the sample was not written");
                return EXIT_RUN_FAILED;
            }
        }
    } catch (const std::bad_alloc&) {
        // The workspaces and the particles belonged to the try block and are already freed here,
        // which leaves room for marking the history.
        const int status = end_failed(history, "out of memory; run abandoned", EXIT_RUN_FAILED);
        if (nodes.several()) {
            nodes.abort(status);  // the others may wait for this process's particles
        }
        return status;
    }
    return EXIT_SUCCESS;
}

namespace {

// Whether name is the history at db or one of its journals, which SQLite
// keeps beside the file it opened (a link's target).
bool history_file(const std::string& name, const std::string& db)
{
    // A link gives the history two names, and both count. If run.db links to /data/a.db, then
    // run.db, run.db-wal, /data/a.db and /data/a.db-wal are among the names tested; the empty
    // suffix is the database itself.
    const file_target t = resolve_file(db);
    const std::string base = t.path.empty() ? db : t.path;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (same_file(name, db + suffix) || same_file(name, base + suffix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns the first clash found among the output, the types file and the history, or an empty
// string. An empty name means that file is not in use, and a types file of "-" is standard input,
// which cannot clash.
std::string conflicting_files(const run_settings& s, const std::string& db)
{
    const bool from_file = !s.types_file.empty() && s.types_file != "-";
    if (!s.output.empty()) {
        if (from_file && same_file(s.output, s.types_file)) {
            return "--output: " + quote(s.output)
                 + " is the --types-file, which the sample would overwrite; accepted: "
                   "another file";
        }
        if (!db.empty() && history_file(s.output, db)) {
            return "--output: " + quote(s.output) + " is the history " + quote(db)
                 + " or one of its journals, which the sample would overwrite; accepted: "
                   "another file";
        }
    }
    if (from_file && !db.empty() && history_file(s.types_file, db)) {
        return "--types-file: " + quote(s.types_file) + " is the history " + quote(db)
             + " or one of its journals; accepted: another file";
    }
    return {};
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
            // parse_options reads a types file that it is given, so passing the name on would make
            // the resume depend on a file that may have moved or changed. The name is put back
            // into s at the end.
            types_file = e.value;  // the numbers it gave are stored beside it
        } else {
            args.push_back("--" + e.name + "=" + e.value);
        }
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        // c_str points into args, so args must be complete by now and a must be a reference; a
        // copy would leave dangling pointers.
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

// A resumed run as the first process reads it, for every process: the
// status to end with (or -1 to go on), the settings and the stored state.
struct resume_plan {
    int status = -1;
    run_settings settings;
    stored_run run;
    history_handle history;  // the first process's
};

// The first process opens, checks and reads the history; the others take
// what it read from it.
resume_plan plan_resume(const parse_outcome& parsed, const cluster& nodes)
{
    // The checks below are chained on plan.status: the first refusal sets it, later checks are
    // passed over, and one message is said. The order matters, as read_state needs the settings
    // that settings_of filled, and store_resumed must come after everything that can refuse.
    resume_plan plan;
    const run_settings& given = parsed.settings;
    stored_run& run = plan.run;
    run_settings& s = plan.settings;
    std::vector<std::string> stored_args;
    const auto refuse = [&](const std::string& message, int status) {
        say(message);
        plan.status = status;
    };
    if (nodes.rank == 0) {
        std::string problem;
        plan.history = open_history(given.resume, run, problem);
        if (!plan.history) {
            refuse("--resume: " + problem, EXIT_USAGE);
        } else if (!settings_of(run, s, problem)) {
            refuse("--resume: " + quote(given.resume) + ": " + problem, EXIT_USAGE);
        }
        if (plan.status < 0) {
            // Options that shape the results must agree with the stored run.
            std::map<std::string, std::string> stored;
            // A setting newer than the stored run was its default then.
            for (const setting_entry& e : describe_settings(run_settings{})) {
                stored[e.name] = e.value;
            }
            for (const setting_entry& e : run.settings) {
                stored[e.name] = e.value;
            }
            // Only options typed on this command line are compared, as the others hold defaults
            // that may differ from the stored run. With --types-file giving 20 types against a
            // stored 18, the entry named types counts as given and the resume is refused.
            for (const setting_entry& e : describe_settings(given)) {
                // A types file is compared by what it gives, the number of
                // types and the diversity, wherever it now lies.
                if (e.name == "types-file") {
                    continue;
                }
                bool named = false;
                for (const std::string& g : parsed.given) {
                    named = named || g == e.name
                         || (g == "types-file" && (e.name == "types" || e.name == "diversity"));
                }
                const auto it = stored.find(e.name);
                if (plan.status < 0 && named && (it == stored.end() || it->second != e.value)) {
                    refuse("--" + e.name + ": " + quote(e.value) + " contradicts the stored run's '"
                               + (it == stored.end() ? std::string("(none)") : it->second)
                               + "'; a resumed run keeps its settings",
                           EXIT_USAGE);
                }
            }
        }
        // A thread count of 0 passes here, because run_program gives the single stream one thread
        // anyway.
        if (plan.status < 0 && s.layout == stream_layout::single
            && (given.threads > 1 || nodes.several())) {
            refuse("--resume: the stored run draws from the single stream, which one thread of "
                   "one process draws in order; accepted: --threads 1, one process",
                   EXIT_USAGE);
        }
        if (plan.status < 0) {
            problem = conflicting_files(given, given.resume);
            if (!problem.empty()) {
                refuse(problem, EXIT_USAGE);
            }
        }
        if (plan.status < 0 && !given.output.empty()) {
            problem = check_output_path(given.output);
            if (!problem.empty()) {
                refuse("--output: " + problem, EXIT_USAGE);
            }
        }
        if (plan.status < 0) {
            problem = read_state(*plan.history, s, run);
            if (!problem.empty()) {
                refuse("--resume: " + quote(given.resume) + " is damaged: " + problem, EXIT_USAGE);
            }
        }
        // A finished run is only printed again, so it is not marked as resumed. A failure here is
        // a failed write and not a wrong command, hence the other status.
        if (plan.status < 0 && !run.finished) {
            problem = store_resumed(*plan.history);
            if (!problem.empty()) {
                refuse("--resume: cannot write to " + quote(given.resume) + ": " + problem,
                       EXIT_RUN_FAILED);
            }
        }
        for (const setting_entry& e : run.settings) {
            stored_args.push_back(e.name + "=" + e.value);
        }
    }
    if (nodes.several()) {
        // What the others need: the status, whether the run finished, the
        // stored settings and the state to go on from.
        std::vector<std::uint8_t> message;
        if (nodes.rank == 0) {
            // Byte 0 is the status, with 255 for going on; bytes 1 and 2 are the flags, bytes 3 to
            // 6 the length of the settings text, and that text and the particle state follow. The
            // reading branch below must match this layout.
            message.push_back(static_cast<std::uint8_t>(plan.status < 0 ? 255 : plan.status));
            message.push_back(run.finished ? 1 : 0);
            message.push_back(run.has_checkpoint ? 1 : 0);
            std::string args;
            for (const std::string& a : stored_args) {
                args += a;
                // A byte of 0 ends each setting, so a stored value must not contain one.
                args.push_back('\0');
            }
            const auto n = static_cast<std::uint32_t>(args.size());
            for (int b = 0; b < 4; ++b) {
                // The low byte goes first: a length of 300 is sent as 44, 1, 0, 0, whatever the
                // byte order of the machine.
                message.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
            }
            message.insert(message.end(), args.begin(), args.end());
            if (plan.status < 0 && run.has_checkpoint && !run.finished) {
                const std::vector<std::uint8_t> state = state_bytes(run.state);
                message.insert(message.end(), state.begin(), state.end());
            }
        }
        // Reached after a refusal too: byte 0 is how the other processes learn that they must end.
        nodes.broadcast(message);
        if (nodes.rank != 0) {
            plan.status = message[0] == 255 ? -1 : message[0];
            run.finished = message[1] != 0;
            run.has_checkpoint = message[2] != 0;
            std::uint32_t n = 0;
            for (int b = 0; b < 4; ++b) {
                n |= static_cast<std::uint32_t>(message[3 + b]) << (8 * b);
            }
            const std::string args(message.begin() + 7, message.begin() + 7 + n);
            run.settings.clear();
            for (std::size_t at = 0; at < args.size();) {
                // For two settings a=1 and b=2 the text is 8 bytes long: the first 0 is at 3, so
                // a=1 is cut out and the next search starts at 4.
                const std::size_t end = args.find('\0', at);
                const std::string a = args.substr(at, end - at);
                // Splits at the first =, so a value may hold further ones.
                const std::size_t eq = a.find('=');
                run.settings.push_back({a.substr(0, eq), a.substr(eq + 1), false});
                at = end + 1;
            }
            std::string problem;
            if (plan.status < 0 && !settings_of(run, s, problem)) {
                plan.status = EXIT_USAGE;
            }
            // Comes after settings_of, because state_from_bytes is given s.npart and s.nrep. The
            // state starts at 7 + n, right behind the settings text.
            if (plan.status < 0 && run.has_checkpoint && !run.finished
                && !state_from_bytes(std::span(message).subspan(7 + n), s.npart, s.nrep,
                                     run.state)) {
                plan.status = EXIT_RUN_FAILED;
            }
        }
    }
    // These four come from the present command line and not from the stored run; they are set last
    // because settings_of overwrites the whole of s.
    s.threads = given.threads;
    s.quiet = given.quiet;
    s.output = given.output;
    s.resume = given.resume;
    return plan;
}

// Goes on with an unfinished run through run_program, or prints a finished one from its history
// without simulating. plan owns the history and the stored run, so it must outlive the call that
// borrows both.
int resume_run(const parse_outcome& parsed, std::ostream& out, const cluster& nodes)
{
    resume_plan plan = plan_resume(parsed, nodes);
    if (plan.status >= 0) {
        return plan.status;
    }
    const run_settings& s = plan.settings;
    stored_run& run = plan.run;
    if (!run.finished) {
        return run_program(s, out, plan.history.get(), &run, nodes);
    }
    // The broadcast left out the state of a finished run, so these processes have nothing to
    // print.
    if (nodes.rank != 0) {
        return EXIT_SUCCESS;
    }
    say("--resume: " + quote(s.resume) + " holds a finished run; its stored result follows");
    say_died_out(s, run.state);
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
        const std::string problem = write_output_file(s.output, sample_csv(s, run.state));
        if (!problem.empty()) {
            say("--output: " + problem + "; the sample was not written");
            return EXIT_RUN_FAILED;
        }
    }
    return EXIT_SUCCESS;
}

}  // namespace

int run_main(int argc, const char* const* argv, std::ostream& out, const cluster& nodes)
{
    speaks = nodes.rank == 0;
    if (nodes.several()) {
        // Standard input reaches the first process alone, while every
        // process reads the observed data.
        for (int i = 1; i < argc; ++i) {
            // The raw arguments are searched before parse_options, which would already read from
            // standard input. Both spellings count, --types-file=- and --types-file followed by -;
            // the bound on i keeps the second from reading past the last argument.
            const std::string_view a = argv[i];
            if (a == "--types-file=-" || (a == "--types-file" && i + 1 < argc
                                          && std::string_view(argv[i + 1]) == "-")) {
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
    if (parsed.action == parse_outcome::done) {
        out << parsed.text << std::flush;
        return out ? EXIT_SUCCESS : EXIT_RUN_FAILED;
    }
    const run_settings& s = parsed.settings;
    // Goes before the stream check, because a resumed run takes its layout from the history:
    // plan_resume makes the same check on the stored settings.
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
        // Creating the history comes last, so that a clash or a bad output path is refused before
        // a database is created or an old one replaced.
        if (ready && !s.db.empty()) {
            std::string problem;
            history = create_history(s.db, s.replace_db, s, problem);
            if (!history) {
                say("--db: " + problem);
                ready = false;
            }
        }
    }
    if (nodes.several()) {
        // The other processes vote true, having checked nothing here, so the result is the first
        // one's verdict.
        ready = nodes.all_agree(ready);
    }
    if (!ready) {
        return EXIT_USAGE;
    }
    // history stays the owner and is alive until the run returns; the pointer is null without --db
    // and on the other processes.
    return run_program(s, out, history.get(), nullptr, nodes);
}
