#include "driver/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "driver/memory.hpp"
#include "driver/outcome.hpp"
#include "driver/program.hpp"
#include "driver/resume.hpp"
#include "driver/simulate.hpp"
#include "driver/status_line.hpp"
#include "store/history.hpp"
#include "store/safe_file.hpp"

namespace abc {

namespace {

// Standard output under --print summary: what a run would print there is
// dropped, and never fails.
struct dropped_output : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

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
                || (a == "--types-file" && i + 1 < argc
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
    const parse_outcome parsed =
        parse_options(argc, argv, terminal_columns(stdout, piped_help_width));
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
    for (const std::string& note : parsed.notes) {
        if (speaks) {
            say(note);
        }
    }
    const run_settings& s = parsed.settings;
    dropped_output dropped;
    std::ostream nowhere(&dropped);
    std::ostream& printed = s.print_all ? out : nowhere;
    if (!s.resume.empty()) {
        return resume_run(parsed, printed, nodes);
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
    // make them. Each process judges its own memory.
    history_handle history;
    bool ready = true;
    int status = EXIT_USAGE;
    const std::string too_large = workspace_problem(s, run_threads(s));
    if (!too_large.empty()) {
        say(too_large);
        ready = false;
    }
    if (ready && nodes.rank == 0) {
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
            history = create_history(s.db, s.replace_db, s, problem, refused);
            if (!history) {
                say("--db: " + problem);
                ready = false;
                status = refused ? EXIT_USAGE : EXIT_RUN_FAILED;
            } else if (!problem.empty()) {
                say("note: --db: " + problem);
            }
        }
    }
    if (nodes.several()) {
        ready = nodes.all_agree(ready);
    }
    if (!ready) {
        return status;
    }
    return run_program(s, printed, history.get(), nullptr, nodes);
}

}  // namespace abc
