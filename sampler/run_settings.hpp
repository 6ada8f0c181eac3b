// The settings of a run, the sampler's input: one value, named, parsed,
// checked and recorded by the options table (settings/options.hpp) and
// passed down. The member initialisers are the defaults, and the defaults
// are the reference run. Beside it: the constants of the method and what
// the settings fix about every population that dies out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/distance.hpp"
#include "smc/smc.hpp"

namespace abc {

// How a run's draws are laid out. single: one Mersenne Twister stream drawn
// in call order by one thread, the reference run's. per_particle: named
// counter-based streams, one per particle and sweep and one per resampling,
// so that results do not depend on the threads or their scheduling.
enum class stream_layout { single, per_particle };

// What a replicate whose population dies out counts as. score: a population
// that died out, at the extinct distance. resimulate: the model conditioned
// on survival; the replicate is simulated again, up to resimulate_tries
// times, and scores as died out only if it died out every time.
enum class extinction_rule { score, resimulate };

// Which sampler runs. reference: the reference analysis's loop (a quantile
// schedule, one update per rate). adaptive: a schedule that keeps a set
// share of the effective sample size at each step, a bridge across point
// masses of distances, and a joint move of all three rates whose
// covariance comes from the population (sampler/adaptive.hpp).
enum class sampler_method { reference, adaptive };

// How the adaptive sampler ends. importance: once near the target, an
// importance-sampling stage at it (sampler/importance.hpp). moves: the
// iterations go on to the target and their last moved population is the
// sample, as stored runs from before the stage did.
enum class last_stage_kind { importance, moves };

// How a simulation's statistics are scored against the observed ones.
// plain: |diversity - observed| + |types - observed| / types_scale, the
// reference run's (types and diversity only). scaled: the mean over the
// chosen statistics of |simulated - observed| / scale, each scale a robust
// spread of the statistic over the prior draw's surviving replicates,
// fixed there for the whole run (model/statistics.hpp).
enum class distance_kind { plain, scaled };

struct run_settings {
    // Observed data: the number of types and the type diversity, given as
    // numbers or computed from a file of counts per type.
    std::int32_t obs_types = 328;
    double obs_diversity = 0.99344;
    std::string types_file;  // empty when the numbers were given; "-" standard input
    std::vector<std::int32_t> obs_counts;  // the types file's counts, in file order
    // The statistics the distance compares, in the order given, and how.
    std::vector<statistic> statistics{statistic::types, statistic::diversity};
    distance_kind distance = distance_kind::plain;
    // The scaled distance's scales, one per statistic, when given; empty:
    // the prior draw fixes them.
    std::vector<double> scales;

    // Sampler.
    std::int32_t npart = 100;
    std::int32_t nrep = 2;
    std::uint32_t seed = 26234;
    double epsilon_start = 10;
    double epsilon_target = 0.04;
    double quantile_level = 0.95;
    double resample_below = 0.5;  // resample when the ESS is below this share of npart
    std::int32_t sweeps = 1;      // Metropolis-Hastings sweeps per iteration and closing pass
    sampler_method method = sampler_method::reference;
    // The adaptive sampler's choices: the share of the effective sample
    // size each step keeps, the share of particles that may stay unmoved
    // in an iteration (which sets its number of moves), and its moves at
    // most.
    double ess_keep = 0.5;
    double unmoved_share = 0.1;
    std::int32_t max_moves = 200;
    // Its last stage, and the importance stage's batches of draws (one per
    // particle) at most. A stored run that does not name its last stage
    // ended with moves; a new one takes the importance stage (the option's
    // default).
    last_stage_kind last_stage = last_stage_kind::moves;
    std::int32_t max_draws = 1000;
    // Stopping rules: a run ends at the first iteration boundary where one
    // holds, before its target; 0 is no rule. A resumed run may change them.
    std::int32_t max_iterations = 0;   // iterations
    std::int64_t max_simulations = 0;  // simulations, the prior draw's included
    double max_seconds = 0;            // wall seconds of the run, its earlier parts included
    double min_acceptance = 0;         // an iteration's share of accepted moves below it
    double min_tolerance_drop = 0;  // an iteration's fall of the tolerance, as a share, below it
    bool finish = false;            // on resume: close the stored run where it stands

    // Model.
    std::int32_t pop_limit = 10000;
    std::int64_t max_events = 20001;
    std::int32_t types_scale = 10000;
    std::int32_t sample_size = 0;  // the observed sample's individuals; 0: the whole population
    extinction_rule on_extinction = extinction_rule::score;
    // How a simulation's event finds its type. A stored run that does not
    // name it drew in creation order; a new run takes the default of its
    // sampler (the option's).
    type_draw draw = type_draw::ordered;
    gamma_priors priors{1, 1, 1, 1, 8.641531193626376, 43.644096937506944};
    mutation_correction correction = mutation_correction::reference;
    stream_layout layout = stream_layout::single;
    // Moves decide before simulating what cannot change the decision (the
    // per-particle layout only: the single stream keeps the reference
    // order). Off when a stored run does not say: runs from before it had
    // none.
    bool early_decision = false;
    std::int32_t threads = 0;  // 0: one for the single stream, every core for per-particle

    // Output.
    std::string output;  // CSV of the final sample; empty for none
    bool quiet = false;  // no status line on a terminal
    // Standard output gets the iterations, the final sample and the
    // processor time; false: nothing (the sample goes to --output or --db).
    bool print_all = true;
    std::string db;           // the SQLite history of a new run; empty for none
    bool replace_db = false;  // a new history may replace an existing file
    std::string resume;       // the history of a run to continue; empty for a new run
};

// Fixed by the method, not settings.
inline constexpr double epsilon_step = 1e-6;  // fallback decrease of the tolerance
inline constexpr double dead_logw = -300;     // log weight of a dead particle
inline constexpr double sigma_floor = 1e-5;   // least proposal scale inside the loop
// The start tolerance of the scaled distance, where every replicate lies.
inline constexpr double scaled_start_tolerance = 1e9;

// What every simulation runs under and is scored against. The scaled
// distance takes the scales the prior draw fixed (sampler_state::scales);
// none given: they are not fixed yet, and simulations keep their statistics
// for the draw that fixes them.
model_settings model_of(const run_settings& s, std::span<const double> scales = {});

// The observed value of each of the run's statistics, in their order: the
// two numbers as given or as the types file gave them, the others from the
// file's counts.
std::vector<double> observed_statistics(const run_settings& s);

// The scaled distance's scales from the prior draw's statistics (`values`,
// every statistic of each replicate): each statistic's robust spread about
// its observed value over the replicates that survived (types above 0; a
// row of NaN, a replicate not simulated, is left out too), in the run's
// order of statistics.
std::vector<double> fix_scales(const run_settings& s, std::span<const statistic_values> values);

// The individuals of the types file's sample; 0 when the observed data
// were given as numbers.
std::int64_t observed_individuals(const run_settings& s);

// The distance every population that dies out scores, whatever its rates:
// below a tolerance, such replicates are hits that say nothing of the rates.
double extinct_distance(const run_settings& s, std::span<const double> scales = {});

// The share of a population's replicate distances that are the extinct
// distance: replicates whose population died out.
double died_out_share(const population& pop, const run_settings& s,
                      std::span<const double> scales = {});

// The particles with rates of their own: copies left by resampling, and
// particles whose moves were all rejected since, count once.
std::int32_t distinct_particles(const population& pop);

// Whether a sample whose iterations left as few as `fewest` of npart
// particles alive rests on too few of them: fewer than a tenth.
inline bool few_live(std::int32_t fewest, std::int32_t npart)
{
    return static_cast<std::int64_t>(fewest) * 10 < npart;
}

}  // namespace abc
