#include "driver/driver.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <new>

void end_line(std::ostream& out)
{
    out << '\n' << std::flush;
    if (!out) {
        std::fputs("abc_smc: cannot write the output (standard output failed); run abandoned\n",
                   stderr);
        std::exit(EXIT_FAILURE);
    }
}

void write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca)
{
    out << std::setw(9) << ess << " " << epsilon << " " << nlive << " ";
    for (const double s : sigma) {
        out << s << " ";
    }
    out << " ";
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        if (k > 0) {
            out << " ";
        }
        out << static_cast<double>(mcmca[k][1]) / static_cast<double>(mcmca[k][0]);
    }
    end_line(out);
}

void write_report(std::ostream& out, const population& pop, double cpu_seconds)
{
    for (std::int32_t p = 0; p < NPART; ++p) {
        out << std::setw(3) << pop.birth[p] << " " << pop.mutation[p] << " " << pop.death[p];
        end_line(out);
    }
    out << " ";
    end_line(out);
    out << "CPU Time";
    end_line(out);
    out << cpu_seconds;
    end_line(out);
}

std::int32_t count_live(const particle_counts& nhit)
{
    std::int32_t nlive = 0;
    for (const std::int32_t h : nhit) {
        if (h > 0) {
            ++nlive;
        }
    }
    return nlive;
}

double lower_tolerance(const population& pop, double epsilon_prev, std::int32_t nlive)
{
    const double epsilon = next_tolerance(quantile_level, pop.dist, pop.nhit, nlive);
    for (std::int32_t p = 0; p < NPART; ++p) {
        for (std::int32_t r = 0; r < NREP; ++r) {
            if (epsilon > pop.dist[r][p]) {
                return epsilon;
            }
        }
    }
    return epsilon_prev - epsilon_step;
}

void reweight(population& pop, double epsilon)
{
    for (std::int32_t p = 0; p < NPART; ++p) {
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

}  // namespace

void run_program(std::ostream& out)
{
    population pop;
    run_counters counters;
    auto uniform = mt_stream();
    normal_spare& spare = process_normal_spare();

    draw_prior(pop, uniform);
    const long long start = clock_ms();
    run_smc(pop, counters, out, uniform, spare);
    const long long stop = clock_ms();
    write_report(out, pop, static_cast<double>(stop - start) / 1000.0);
}

int run_main(std::ostream& out)
{
    try {
        run_program(out);
    } catch (const std::bad_alloc&) {
        std::fputs("abc_smc: out of memory; run abandoned\n", stderr);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
