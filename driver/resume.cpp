#include "driver/resume.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "driver/memory.hpp"
#include "driver/outcome.hpp"
#include "driver/program.hpp"
#include "driver/report.hpp"
#include "sampler/state_bytes.hpp"
#include "sampler/steps.hpp"
#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/history.hpp"
#include "store/safe_file.hpp"

namespace abc {

namespace {

// A resumed run as the first process reads it, for every process: the
// status to end with (or -1 to go on), the settings and the stored state.
struct resume_plan {
    int status = -1;
    run_settings settings;
    stored_run run;
    history_handle history;  // the first process's
};

int refuse(const std::string& message, int status)
{
    say(message);
    return status;
}

// The first option given whose value contradicts the stored run's, or "".
// A setting newer than the stored run was its default then; a types file
// is compared by what it gives, the number of types and the diversity,
// wherever it now lies.
std::string contradiction(const parse_outcome& parsed, const stored_run& run)
{
    std::map<std::string, std::string> stored;
    for (const setting_entry& e : describe_settings(run_settings{})) {
        stored[e.name] = e.value;
    }
    for (const setting_entry& e : run.settings) {
        stored[e.name] = e.value;
    }
    for (const setting_entry& e : describe_settings(parsed.settings)) {
        if (e.name == "types-file" || stopping_setting(e.name)) {
            continue;
        }
        bool named = false;
        bool by_file = false;  // given only through the types file
        for (const std::string& g : parsed.given) {
            by_file =
                by_file || (g == "types-file" && (e.name == "types" || e.name == "diversity"));
            named = named || g == e.name;
        }
        const auto it = stored.find(e.name);
        const std::string was = it == stored.end() ? std::string("(none)") : quote(it->second);
        if ((named || by_file) && (it == stored.end() || it->second != e.value)) {
            if (!named) {
                return "--types-file: " + quote(parsed.settings.types_file) + " gives " + e.name
                     + " " + quote(e.value) + ", which contradicts the stored run's " + was
                     + "; a resumed run keeps its observed data";
            }
            return "--" + e.name + ": " + quote(e.value) + " contradicts the stored run's " + was
                 + "; a resumed run keeps its settings";
        }
    }
    return {};
}

// Why a stored run cannot go on with the digits it would have printed, or
// "": a run stored by a version before 0.3.1 (or one whose version does not
// read as one) drew otherwise where this version changed the draws, an
// order-free run its events from other words and an adaptive run's
// importance stage its rates from other normals. Its stored result reads
// as before.
std::string other_draws(const std::string& path, const run_settings& s, const stored_run& run)
{
    const bool words = s.draw == type_draw::uniform;
    const bool stage =
        s.method == sampler_method::adaptive && s.last_stage == last_stage_kind::importance;
    if (!words && !stage) {
        return {};
    }
    const std::optional<version_numbers> v = read_version(run.program_version);
    if (v && *v >= same_draws_since) {
        return {};
    }
    const std::string what =
        words ? "whose order-free type draw (--type-draw uniform) took its events from other "
                "random words than this version's"
              : "whose adaptive sampler's importance stage drew its rates from other normals "
                "than this version's";
    return "--resume: " + quote(path) + " holds a run of abc_smc " + quote(run.program_version)
         + ", " + what
         + ": it would go on with other digits than it would have printed, so it is not "
           "resumed; run it again, or go on with that version";
}

// The first process's part: opens the history, reads its settings, checks
// the options given against them and the files against one another, reads
// the stored state, and marks an unfinished run as running again. Says why
// and returns the status to end with, or -1 to go on.
int open_stored_run(const parse_outcome& parsed, const cluster& nodes, resume_plan& plan)
{
    const run_settings& given = parsed.settings;
    stored_run& run = plan.run;
    std::string problem;
    plan.history = open_history(given.resume, run, problem);
    if (!plan.history) {
        return refuse("--resume: " + problem, EXIT_USAGE);
    }
    problem = settings_from_entries(run.settings, plan.settings);
    if (!problem.empty()) {
        return refuse("--resume: " + quote(given.resume)
                          + ": its stored settings are not valid: " + problem,
                      EXIT_USAGE);
    }
    // The counts of a types file, which the statistics of the spectrum are
    // taken from.
    plan.settings.obs_counts = run.observed_counts;
    problem = contradiction(parsed, run);
    if (!problem.empty()) {
        return refuse(problem, EXIT_USAGE);
    }
    // The stopping rules given replace the stored ones; the others stay.
    take_stopping_rules(given, parsed.given, plan.settings);
    fill_boundaries(run.records, plan.settings.epsilon_start);
    if (plan.settings.layout == stream_layout::single && (given.threads > 1 || nodes.several())) {
        return refuse(
            "--resume: the stored run draws from the single stream, which one thread "
            "of one process draws in order; accepted: --threads 1, one process",
            EXIT_USAGE);
    }
    problem = conflicting_files(given, given.resume);
    if (!problem.empty()) {
        return refuse(problem, EXIT_USAGE);
    }
    if (!given.output.empty()) {
        problem = check_output_path(given.output);
        if (!problem.empty()) {
            return refuse("--output: " + problem, EXIT_USAGE);
        }
    }
    // A run a stopping rule ended goes on when the rules now given let its
    // last iteration pass (one that reached the target never does): from
    // the checkpoint of that boundary, as one run with these rules would
    // have gone on.
    const bool reopen = run.finished && !run.records.empty() && !plan.settings.finish
                     && due_stop(plan.settings, run.records.back()) == stop_rule::none;
    if (reopen) {
        run.finished = false;
        run.has_checkpoint = true;
    }
    problem = read_state(*plan.history, plan.settings, run);
    if (!problem.empty()) {
        return refuse("--resume: " + quote(given.resume) + " is damaged: " + problem, EXIT_USAGE);
    }
    if (run.finished && given.finish) {
        return refuse("--finish: " + quote(given.resume) + " holds a finished run", EXIT_USAGE);
    }
    if (!run.finished && given.finish && !run.has_checkpoint) {
        return refuse("--finish: " + quote(given.resume)
                          + " holds no population yet (it stopped in its prior draw); "
                            "--resume it without --finish",
                      EXIT_USAGE);
    }
    if (!run.finished) {
        problem = other_draws(given.resume, plan.settings, run);
        if (!problem.empty()) {
            return refuse(problem, EXIT_USAGE);
        }
        // The threads are the ones given now.
        run_settings goes_on = plan.settings;
        goes_on.threads = given.threads;
        problem = workspace_problem(plan.settings, run_threads(goes_on));
        if (!problem.empty()) {
            return refuse(problem, EXIT_USAGE);
        }
        problem = store_resumed(*plan.history, plan.settings, reopen);
        if (!problem.empty()) {
            return refuse("--resume: cannot write to " + quote(given.resume) + ": " + problem,
                          EXIT_RUN_FAILED);
        }
        if (run.unsummed_scales) {
            say("note: --resume: " + quote(given.resume) + " was written by an earlier abc_smc, "
                "whose history kept no checksum of the scaled distance's scales: they were "
                "checked against one another and their domain only, and are guarded from here on");
        }
    }
    if (reopen) {
        const std::string rule = run.stopped_by != stop_rule::none
                                   ? "--" + std::string(stop_rule_name(run.stopped_by))
                                   : std::string("a stopping rule");
        say("--resume: " + quote(given.resume) + " holds a run that " + rule
            + " ended, and the stopping rules now given let it go on; its stored result stays "
              "until a new iteration takes its place");
    }
    return -1;
}

// What the other processes need of the first's plan: the status, whether
// the run finished, the stored settings and the state to go on from.
void share_plan(const parse_outcome& parsed, resume_plan& plan, const cluster& nodes)
{
    stored_run& run = plan.run;
    byte_writer message;
    if (nodes.rank == 0) {
        message.put(static_cast<std::int32_t>(plan.status));
        message.put(static_cast<std::int32_t>(run.finished));
        message.put(static_cast<std::int32_t>(run.has_checkpoint));
        message.put(static_cast<std::uint64_t>(run.settings.size()));
        for (const setting_entry& e : run.settings) {
            message.put_text(e.name);
            message.put_text(e.value);
        }
        message.put(static_cast<std::uint64_t>(run.observed_counts.size()));
        message.put_all<std::int32_t>(run.observed_counts);
        if (plan.status < 0 && run.has_checkpoint && !run.finished) {
            put_state(message, run.state);
        }
    }
    nodes.broadcast(message.bytes);
    if (nodes.rank == 0) {
        return;
    }
    byte_reader in{message.bytes};
    std::int32_t status = 0;
    std::int32_t finished = 0;
    std::int32_t has_checkpoint = 0;
    std::uint64_t count = 0;
    in.get(status);
    in.get(finished);
    in.get(has_checkpoint);
    in.get(count);
    plan.status = status;
    run.finished = finished != 0;
    run.has_checkpoint = has_checkpoint != 0;
    run.settings.clear();
    for (std::uint64_t i = 0; in.ok && i < count; ++i) {
        setting_entry e{{}, {}, false};
        in.get_text(e.name);
        in.get_text(e.value);
        run.settings.push_back(std::move(e));
    }
    std::uint64_t observed = 0;
    in.get(observed);
    if (in.ok && observed <= in.rest().size() / sizeof(std::int32_t)) {
        run.observed_counts.resize(static_cast<std::size_t>(observed));
        in.get_all<std::int32_t>(run.observed_counts);
    } else {
        in.ok = false;
    }
    if (!in.ok) {
        plan.status = EXIT_RUN_FAILED;
        return;
    }
    if (plan.status < 0 && !settings_from_entries(run.settings, plan.settings).empty()) {
        plan.status = EXIT_USAGE;
    }
    plan.settings.obs_counts = run.observed_counts;
    take_stopping_rules(parsed.settings, parsed.given, plan.settings);
    if (plan.status < 0 && run.has_checkpoint && !run.finished
        && !get_state(in, plan.settings.npart, plan.settings.nrep, run.state)) {
        plan.status = EXIT_RUN_FAILED;
    }
}

resume_plan plan_resume(const parse_outcome& parsed, const cluster& nodes)
{
    resume_plan plan;
    if (nodes.rank == 0) {
        plan.status = open_stored_run(parsed, nodes, plan);
    }
    if (nodes.several()) {
        share_plan(parsed, plan, nodes);
    }
    // The options that shape no result are the ones given now.
    take_unrecorded(parsed.settings, plan.settings);
    return plan;
}

}  // namespace

int resume_run(const parse_outcome& parsed, std::ostream& out, const cluster& nodes)
{
    resume_plan plan = plan_resume(parsed, nodes);
    if (plan.status >= 0) {
        return plan.status;
    }
    const run_settings& s = plan.settings;
    stored_run& run = plan.run;
    // The first run's --output is not stored with it: a resume without one
    // writes no CSV, which should not go unsaid.
    if (nodes.rank == 0 && s.output.empty()) {
        say("note: no --output given: the final sample goes to "
            + std::string(s.print_all ? "standard output and " : "") + "the history "
            + quote(s.resume) + " alone; --output FILE writes it as CSV too (the run's first "
            + "--output is not stored with it)");
    }
    if (!run.finished) {
        return run_program(s, out, plan.history.get(), &run, nodes);
    }
    if (nodes.rank != 0) {
        return EXIT_SUCCESS;
    }
    say("--resume: " + quote(s.resume) + " holds a finished run; its stored result follows");
    for (const iteration_record& r : run.records) {
        if (!write_progress_line(out, r)) {
            say("cannot write the output (standard output failed)");
            return EXIT_RUN_FAILED;
        }
    }
    return write_results(out, s, run.state, run.cpu_seconds, nodes,
                         run.records.empty() ? nullptr : &run.records.back());
}

}  // namespace abc
