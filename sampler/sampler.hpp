// The sequential Monte Carlo loop: the prior draw, the iterations that
// lower the tolerance to the target, and the closing resampling and sweeps.
//
// The loop's whole state is one value (sampler_state, state.hpp), so a run
// can be carried on from any iteration boundary. Each finished iteration is
// handed to the sinks as a record; printing and storing it are two of them.
// The loop opens no file and reads no global: what it reports to and what
// may stop it come in as values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sampler/context.hpp"
#include "sampler/state.hpp"

namespace abc {

// The cores of the machine, the default thread count of the per-particle
// layout.
std::int32_t machine_cores();

// The starting population: for every particle its prior rates, then its
// replicate simulations; all of them alive with log weight 0. A particle
// whose rates could not be drawn is marked with nhit -1 (failed_prior_draw,
// steps.hpp). A stop request leaves the population unfinished.
// With the scaled distance the draw fixes the scales (fix_prior_scales)
// from its replicates' statistics and scores them with those.
sampler_state draw_prior(const sweep_context& context, const progress_sink& progress);

// The scaled distance's scales from the prior draw's statistics
// (`statistics`: statistic_count values per replicate, replicates of a
// particle side by side, particle after particle), into state.scales, and
// every replicate's distance with them.
void fix_prior_scales(sampler_state& state, const run_settings& s,
                      std::span<const double> statistics);

// Everything between the prior draw and the report, by the sampler the
// settings name: the reference one (the initial scales, the iterations
// down to the target, or until a stopping rule holds at a boundary, and the
// closing pass) or the adaptive one (sampler/adaptive.hpp), both through
// the one outer loop of sampler/iterations.hpp; state.stopped_by says why
// the iterations ended. Every sink receives each iteration's record in turn; on several
// processes they all go on only if every sink on every process said yes,
// and the first process's clock decides the rules. Returns false when a
// sink, or a stop request, ended the run early. A state that has run
// iterations (one resumed from a history) carries its scales for the next
// one already, and `resumed_at` is the record of its last iteration, at
// whose boundary the rules are asked first (and settings.finish closes it).
bool run_smc(sampler_state& state, const sweep_context& context,
             const std::vector<iteration_sink>& sinks, const progress_sink& progress,
             const iteration_record* resumed_at = nullptr);

}  // namespace abc
