#include "driver/driver.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string_view>

#include "driver/status_line.hpp"

std::int32_t count_live(std::span<const std::int32_t> nhit)
{
    std::int32_t nlive = 0;
    for (const std::int32_t h : nhit) {
        if (h > 0) {
            ++nlive;
        }
    }
    return nlive;
}

double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive)
{
    const double epsilon = next_tolerance(level, pop.dist, pop.nhit, nlive);
    for (const double d : pop.dist.values) {
        if (epsilon > d) {
            return epsilon;
        }
    }
    return epsilon_prev - epsilon_step;
}

void reweight(population& pop, double epsilon)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] > 0) {
            const std::int32_t hits = count_within(pop.dist, epsilon, p);
            if (hits > 0) {
                pop.logw[p] += std::log(static_cast<double>(hits) / static_cast<double>(pop.nhit[p]));
                pop.nhit[p] = hits;
                continue;
            }
            pop.nhit[p] = 0;
        }
        pop.logw[p] = dead_logw;
    }
}

namespace {

// Process time in whole milliseconds.
long long clock_ms()
{
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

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
        random_stream stream = make_stream(s.seed);
        simulator_workspace w = make_workspace(s.max_events);
        sampler_state state = draw_prior(s, w, stream);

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

        const long long start = clock_ms();
        const bool finished = run_smc(state, s, w, stream, stream.spare, print, progress);
        const long long stop = clock_ms();
        clear_status(status);
        if (!finished
            || !write_report(out, state.pop, static_cast<double>(stop - start) / 1000.0)) {
            say(write_failed);
            return EXIT_RUN_FAILED;
        }
        if (!s.output.empty()) {
            const std::string problem = write_output_file(s.output, sample_csv(s, state.pop));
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
