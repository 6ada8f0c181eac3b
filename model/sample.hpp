// What is observed of a stopped population: its statistics, or those of a
// simple random sample of it drawn without replacement, the way observed
// data are taken; and their distance to the observed ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/distance.hpp"
#include "random/random.hpp"

namespace abc {

// Working storage of the sample draw, reused from call to call.
struct sample_workspace {
    std::vector<std::int32_t> tree;    // Fenwick sums of the individuals not yet drawn
    std::vector<std::int32_t> picked;  // the sample's individuals, per slot
};

// Fills w.picked with a simple random sample of n of the n_indiv individuals
// whose counts per slot are `counts` (zeros allowed), 0 < n < n_indiv. Each
// draw takes one of the individuals not yet drawn, every one alike, by an
// exact integer draw (uniform_below) and a search of the remaining counts;
// a sample of more than half the population is drawn as the individuals it
// leaves out. The counts are read in slot order, so any two lists of the
// same counts in the same order, zeros apart, give the same sample.
template <class Uniform>
void draw_sample(std::span<const std::int32_t> counts, std::int32_t n_indiv, std::int32_t n,
                 sample_workspace& w, Uniform& uniform)
{
    const std::size_t m = counts.size();
    w.tree.assign(m + 1, 0);
    for (std::size_t i = 1; i <= m; ++i) {
        w.tree[i] += counts[i - 1];
        const std::size_t up = i + (i & (~i + 1));
        if (up <= m) {
            w.tree[up] += w.tree[i];
        }
    }
    std::size_t top = 1;
    while (top * 2 <= m) {
        top *= 2;
    }
    const bool keep = 2 * n <= n_indiv;
    const std::int32_t draws = keep ? n : n_indiv - n;
    w.picked.assign(m, 0);
    std::int32_t left = n_indiv;
    for (std::int32_t d = 0; d < draws; ++d) {
        auto k =
            static_cast<std::int32_t>(uniform_below(uniform, static_cast<std::uint32_t>(left)));
        // The slot of the k-th individual left: the last prefix at most k.
        std::size_t at = 0;
        for (std::size_t step = top; step > 0; step /= 2) {
            if (at + step <= m && w.tree[at + step] <= k) {
                at += step;
                k -= w.tree[at];
            }
        }
        ++w.picked[at];
        for (std::size_t i = at + 1; i <= m; i += i & (~i + 1)) {
            --w.tree[i];
        }
        --left;
    }
    if (!keep) {
        for (std::size_t k = 0; k < m; ++k) {
            w.picked[k] = counts[k] - w.picked[k];
        }
    }
}

// The result of a population stopped with these counts per slot: the whole
// population's statistics, or, with model.sample_size below its size, those
// of a sample drawn from it (a population of sample_size or fewer is
// observed whole). One that died out shows no types and diversity 1.
template <class Uniform>
simulation_result observe(std::span<const std::int32_t> counts, std::int32_t n_types,
                          std::int32_t n_indiv, std::int64_t n_events,
                          const model_settings& model, sample_workspace& w, Uniform& uniform)
{
    if (n_types == 0) {
        simulation_result r{0,        1.0,  0,
                            n_events, true, population_distance(counts, 0, n_indiv, model)};
        score_spectrum(r, {}, model);
        return r;
    }
    if (model.sample_size > 0 && model.sample_size < n_indiv) {
        draw_sample(counts, n_indiv, model.sample_size, w, uniform);
        const std::span<const std::int32_t> picked(w.picked);
        std::int32_t kinds = 0;
        for (const std::int32_t c : picked) {
            kinds += c > 0 ? 1 : 0;
        }
        const double diversity = type_diversity(picked, model.sample_size);
        simulation_result r{kinds,    diversity, model.sample_size,
                            n_events, false,     distance_of(kinds, diversity, model)};
        score_spectrum(r, picked, model);
        return r;
    }
    const double diversity = type_diversity(counts, n_indiv);
    simulation_result r{n_types,  diversity, n_indiv,
                        n_events, false,     distance_of(n_types, diversity, model)};
    score_spectrum(r, counts, model);
    return r;
}

}  // namespace abc
