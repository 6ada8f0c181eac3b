#include "sampler/simulations.hpp"

#include <vector>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "sampler/parallel.hpp"
#include "sampler/steps.hpp"

namespace abc {

void simulate_rows(std::span<simulation_row> rows, std::uint64_t first, bool draw_rates,
                   const run_settings& s, std::int32_t threads, const stop_request& stop,
                   bool keep_counts, std::span<const double> scales)
{
    const model_settings model = model_of(s, scales);
    std::vector<simulator_workspace> workspaces;
    for (std::int32_t t = 0; t < threads; ++t) {
        workspaces.push_back(make_workspace(s.max_events));
    }
    parallel_slots(0, static_cast<std::int32_t>(rows.size()), threads,
                   [&](std::int32_t k, std::int32_t thread) {
                       if (stop()) {
                           return;
                       }
                       const std::uint64_t i = first + static_cast<std::uint64_t>(k);
                       philox_stream stream =
                           make_philox_stream(s.seed, stream_kind::simulation,
                                              static_cast<std::uint32_t>(i >> 32),
                                              static_cast<std::uint32_t>(i));
                       simulation_row& row = rows[static_cast<std::size_t>(k)];
                       if (draw_rates) {
                           row.drawn = draw_prior_rates(stream, s.priors, row.birth, row.mutation,
                                                        row.death, stop);
                           if (!row.drawn) {
                               return;
                           }
                       }
                       simulator_workspace& w = workspaces[static_cast<std::size_t>(thread)];
                       row.result =
                           keep_counts
                               ? simulate_observed(row.birth, row.mutation, row.death, model, w,
                                                   stream, row.counts)
                               : simulate(row.birth, row.mutation, row.death, model, w, stream);
                   });
}

}  // namespace abc
