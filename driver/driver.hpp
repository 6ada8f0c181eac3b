// Sampler driver: the particle population, the prior draw, the sequential
// Monte Carlo loop and everything the program prints.
//
// A run: draw and simulate every particle from the priors; start the clock;
// lower the tolerance from epsilon_start to epsilon_target, one progress
// line per iteration; resample and move once more; stop the clock; print the
// particles and the seconds.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "driver/settings.hpp"
#include "model/model.hpp"
#include "random/random.hpp"
#include "smc/smc.hpp"

struct population {
    particle_reals birth{};
    particle_reals mutation{};
    particle_reals death{};
    particle_reals logw{};
    particle_counts nhit{};
    replicate_table dist{};
};

// Run-wide counters and slots; never reset during a run.
struct run_counters {
    scale_vector sigma{1.0, 1.0, 1.0};
    move_counters mcmca{};
    resample_counters resr{};
    std::array<double, 2> ess_save{};  // [0]: effective sample size of the last check
};

// ----------------------------------------------------------------- output

// Ends a line with a flush. Output that cannot be written ends the program
// with a message on standard error and a non-zero status, so that a cut-short
// output is never followed by success.
void end_line(std::ostream& out);

void write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca);

void write_report(std::ostream& out, const population& pop, double cpu_seconds);

// --------------------------------------------------------------- the steps

// Prior rates of one particle: death, then birth, then mutation redrawn until
// strictly below birth. A draw of exactly 0 (the gamma draw's answer to a
// first uniform of 0) is drawn again: a zero birth leaves no mutation below
// it and a zero mutation has no log-odds. The fixed seed never draws one.
template <class Uniform>
void draw_prior_rates(Uniform& uniform, double& birth, double& mutation, double& death)
{
    death = rgamma(uniform, death_prior_shape, death_prior_inv_scale);
    do {
        birth = rgamma(uniform, birth_prior_shape, birth_prior_inv_scale);
    } while (birth == 0.0);
    do {
        mutation = rgamma(uniform, mutation_prior_shape, mutation_prior_inv_scale);
    } while (!(mutation > 0.0 && birth > mutation));
}

// Every particle in turn: its prior rates, then its NREP simulations.
template <class Uniform>
void draw_prior(population& pop, Uniform& uniform)
{
    for (std::int32_t p = 0; p < NPART; ++p) {
        draw_prior_rates(uniform, pop.birth[p], pop.mutation[p], pop.death[p]);
        for (std::int32_t r = 0; r < NREP; ++r) {
            pop.dist[r][p] = simulate_distance(pop.birth[p], pop.mutation[p], pop.death[p],
                                               run_model.obs_types, run_model.obs_diversity,
                                               run_model.pop_limit, run_model.types_scale,
                                               uniform);
        }
        pop.logw[p] = 0.0;
        pop.nhit[p] = NREP;
    }
}

std::int32_t count_live(const particle_counts& nhit);

// The quantile tolerance, or just below the previous one when no particle,
// live or dead, has a replicate strictly below the quantile.
double lower_tolerance(const population& pop, double epsilon_prev, std::int32_t nlive);

// Live particles take log(hits / nhit) and their new hit count; a particle
// without hits, or already dead, gets dead_logw.
void reweight(population& pop, double epsilon);

template <class Uniform>
void move_sweep(population& pop, run_counters& c, double epsilon, Uniform& uniform,
                normal_spare& spare)
{
    for (std::int32_t p = 0; p < NPART; ++p) {
        move_particle(pop.dist, pop.birth, pop.mutation, pop.death, c.sigma, epsilon, run_model,
                      run_priors, pop.nhit, c.mcmca, p, uniform, spare);
    }
}

// Everything between the prior draw and the report: the initial scales,
// the iterations down to epsilon_target with their progress lines, and the
// closing resampling and sweep.
template <class Uniform>
void run_smc(population& pop, run_counters& c, std::ostream& out, Uniform& uniform,
             normal_spare& spare)
{
    update_scales(pop.logw, pop.birth, pop.mutation, pop.death, c.sigma);
    double epsilon = epsilon_start;
    bool done = false;
    while (!done) {
        epsilon = lower_tolerance(pop, epsilon, count_live(pop.nhit));
        if (epsilon_target >= epsilon) {
            epsilon = epsilon_target;
            done = true;
        }
        reweight(pop, epsilon);
        resample_population(pop.dist, pop.birth, pop.mutation, pop.death, pop.logw,
                            c.ess_save[0], pop.nhit, c.resr, 0, uniform);
        move_sweep(pop, c, epsilon, uniform, spare);
        write_progress_line(out, c.ess_save[0], epsilon, count_live(pop.nhit), c.sigma,
                            c.mcmca);
        update_scales(pop.logw, pop.birth, pop.mutation, pop.death, c.sigma);
        for (double& s : c.sigma) {
            if (sigma_floor > s) {
                s = sigma_floor;
            }
        }
    }
    out << " ";
    end_line(out);
    resample_population(pop.dist, pop.birth, pop.mutation, pop.death, pop.logw, c.ess_save[0],
                        pop.nhit, c.resr, 1, uniform);
    move_sweep(pop, c, epsilon, uniform, spare);
}

// The whole run on the process-wide stream, written to out.
void run_program(std::ostream& out);

// run_program with its failures reported: returns the exit status, and
// memory that cannot be obtained gives a message on standard error and a
// non-zero status. Output that cannot be written exits from end_line.
int run_main(std::ostream& out);
