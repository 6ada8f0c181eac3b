#include "driver/driver.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

}  // namespace

int run_program(const run_settings& s, std::ostream& out)
{
    try {
        const std::int32_t threads = s.layout == stream_layout::single ? 1
                                   : s.threads > 0                     ? s.threads
                                                                       : machine_cores();
        std::vector<simulator_workspace> workspaces;
        for (std::int32_t t = 0; t < threads; ++t) {
            workspaces.push_back(make_workspace(s.max_events));
        }
        const sweep_context sc{s, workspaces, threads};
        sampler_state state = draw_prior(sc);

        status_line status = make_status_line(stderr, s.quiet, s.epsilon_target, state.simulations);
        const progress_sink progress = [&status](std::int32_t iteration, double epsilon,
                                                 std::int64_t simulations) {
            show_status(status, iteration, epsilon, simulations, false);
        };
        const iteration_sink print = [&out, &status](const iteration_record& r,
                                                     const sampler_state&) {
            show_status(status, r.iteration, r.epsilon, r.simulations, true);
            return write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca);
        };

        const long long start = process_ms();
        const bool finished = run_smc(state, sc, print, progress);
        const long long stop = process_ms();
        clear_status(status);
        if (!finished
            || !write_report(out, state.pop, static_cast<double>(stop - start) / 1000.0)) {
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
        say("out of memory; run abandoned");
        return EXIT_RUN_FAILED;
    }
    return EXIT_SUCCESS;
}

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
    if (!parsed.settings.output.empty()) {
        const std::string problem = check_output_path(parsed.settings.output);
        if (!problem.empty()) {
            say("--output: " + problem);
            return EXIT_USAGE;
        }
    }
    return run_program(parsed.settings, out);
}
