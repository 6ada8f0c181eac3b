#include "driver/settings.hpp"

#include <charconv>
#include <cstdio>

#if !defined(ABC_SMC_VERSION)
#define ABC_SMC_VERSION "unknown"
#endif

const char* program_version() { return ABC_SMC_VERSION; }

std::string exact_text(double x)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

namespace {

std::string pair_text(double shape, double rate)
{
    return exact_text(shape) + "," + exact_text(rate);
}

}  // namespace

const char* correction_name(mutation_correction c)
{
    return c == mutation_correction::exact ? "exact" : "reference";
}

const char* layout_name(stream_layout l)
{
    return l == stream_layout::per_particle ? "per-particle" : "single";
}

std::vector<setting_entry> describe_settings(const run_settings& s)
{
    const run_settings d;
    const gamma_priors& p = s.priors;
    const gamma_priors& q = d.priors;
    std::vector<setting_entry> e;
    if (!s.types_file.empty()) {
        e.push_back({"types-file", s.types_file, false});
    }
    e.push_back({"types", std::to_string(s.obs_types), s.obs_types == d.obs_types});
    e.push_back({"diversity", exact_text(s.obs_diversity), s.obs_diversity == d.obs_diversity});
    e.push_back({"particles", std::to_string(s.npart), s.npart == d.npart});
    e.push_back({"replicates", std::to_string(s.nrep), s.nrep == d.nrep});
    e.push_back({"seed", std::to_string(s.seed), s.seed == d.seed});
    e.push_back({"start-tolerance", exact_text(s.epsilon_start),
                 s.epsilon_start == d.epsilon_start});
    e.push_back({"target-tolerance", exact_text(s.epsilon_target),
                 s.epsilon_target == d.epsilon_target});
    e.push_back({"quantile", exact_text(s.quantile_level), s.quantile_level == d.quantile_level});
    e.push_back({"resample-below", exact_text(s.resample_below),
                 s.resample_below == d.resample_below});
    e.push_back({"max-iterations", std::to_string(s.max_iterations),
                 s.max_iterations == d.max_iterations});
    e.push_back({"population-limit", std::to_string(s.pop_limit), s.pop_limit == d.pop_limit});
    e.push_back({"max-events", std::to_string(s.max_events), s.max_events == d.max_events});
    e.push_back({"types-scale", std::to_string(s.types_scale), s.types_scale == d.types_scale});
    e.push_back({"birth-prior", pair_text(p.birth_prior_shape, p.birth_prior_inv_scale),
                 p.birth_prior_shape == q.birth_prior_shape
                     && p.birth_prior_inv_scale == q.birth_prior_inv_scale});
    e.push_back({"mutation-prior", pair_text(p.mutation_prior_shape, p.mutation_prior_inv_scale),
                 p.mutation_prior_shape == q.mutation_prior_shape
                     && p.mutation_prior_inv_scale == q.mutation_prior_inv_scale});
    e.push_back({"death-prior", pair_text(p.death_prior_shape, p.death_prior_inv_scale),
                 p.death_prior_shape == q.death_prior_shape
                     && p.death_prior_inv_scale == q.death_prior_inv_scale});
    e.push_back({"mutation-correction", correction_name(s.correction),
                 s.correction == d.correction});
    // The thread count is not recorded: no result depends on it.
    e.push_back({"streams", layout_name(s.layout), s.layout == d.layout});
    return e;
}
