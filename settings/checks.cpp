#include "settings/checks.hpp"

#include <cstdio>

#include "settings/options.hpp"
#include "settings/text.hpp"
#include "smc/priors.hpp"

namespace abc {

void follow_defaults(run_settings& s, const std::vector<std::string>& given)
{
    simulate_choices unused;
    for (const option& o : options()) {
        if (o.for_run && o.default_for && !named(given, o.name)) {
            o.read(o.default_for(s), {s, unused});
        }
    }
    events_follow_limit(s, given);
}

void follow_simulate_defaults(run_settings& s, const std::vector<std::string>& given)
{
    simulate_choices unused;
    for (const option& o : options()) {
        if (o.for_simulate && !o.simulate_default.empty() && !named(given, o.name)) {
            o.read(o.simulate_default, {s, unused});
        }
    }
}

std::int64_t default_max_events(std::int32_t pop_limit)
{
    return std::int64_t{10} * pop_limit;
}

void events_follow_limit(run_settings& s, const std::vector<std::string>& given)
{
    if (named(given, "population-limit") && !named(given, "max-events")) {
        s.max_events = default_max_events(s.pop_limit);
    }
}

// A population grows from one individual to pop_limit in at least
// pop_limit - 1 events, all of them births.
std::string events_note(const run_settings& s, const std::vector<std::string>& given)
{
    if (!(named(given, "population-limit") && named(given, "max-events"))) {
        return {};
    }
    const std::int64_t least = std::int64_t{s.pop_limit} - 1;
    if (s.max_events >= least) {
        return {};
    }
    return "note: --max-events " + std::to_string(s.max_events)
         + " cannot let a population reach --population-limit " + std::to_string(s.pop_limit)
         + ", which takes at least " + std::to_string(least)
         + " events; a simulation that does not die out stops at the events cap, below the "
           "limit";
}

namespace {

const char* const data_forms = "give either --types N with --diversity H, or --types-file FILE";

}  // namespace

std::string check_choices(const run_settings& s, const std::vector<std::string>& given)
{
    const auto has = [&given](std::string_view name) { return named(given, name); };
    if (has("types-file") && (has("types") || has("diversity"))) {
        return std::string(has("types") ? "--types" : "--diversity")
             + " and --types-file both give the observed data; " + data_forms;
    }
    if (has("types") != has("diversity")) {
        return std::string(has("types") ? "--types needs --diversity"
                                        : "--diversity needs --types")
             + "; " + data_forms;
    }
    const bool two =
        s.statistics == std::vector<statistic>{statistic::types, statistic::diversity};
    if (!s.scales.empty() && s.distance != distance_kind::scaled) {
        return "--scales: the scales of the scaled distance; accepted with --distance scaled "
               "(the default with statistics beyond types,diversity)";
    }
    if (!s.scales.empty() && s.scales.size() != s.statistics.size()) {
        return "--scales: " + std::to_string(s.scales.size()) + " scales for "
             + std::to_string(s.statistics.size())
             + " statistics; accepted: one per statistic of --statistics, in its order";
    }
    if (s.distance == distance_kind::plain && !two) {
        return "--distance: 'plain' scores types and diversity alone; accepted with --statistics "
               "types,diversity, or --distance scaled";
    }
    if (!s.print_all && s.resume.empty() && s.output.empty() && s.db.empty()) {
        return "--print: 'summary' leaves the final sample nowhere; accepted with --output "
               "FILE or --db FILE, which keep it";
    }
    if (!s.resume.empty() && (!s.db.empty() || s.replace_db)) {
        return "--resume: the run goes on in its own file; accepted without --db and "
               "--replace-db";
    }
    const bool adaptive = s.method == sampler_method::adaptive;
    // The options the table keeps for the other sampler.
    const auto other_sampler = [&](sampler_method m) -> const option* {
        for (const option& o : options()) {
            if (o.only_sampler == m && s.method != m && has(o.name)) {
                return &o;
            }
        }
        return nullptr;
    };
    if (const option* own = other_sampler(sampler_method::reference)) {
        return "--" + own->name
             + ": a setting of the reference sampler; --method adaptive chooses its own "
               "schedule and moves (see --ess-keep, --unmoved-share, --max-moves, "
               "--last-stage)";
    }
    if (adaptive && s.resample_below != 1.0) {
        return "--resample-below: '" + exact_text(s.resample_below)
             + "' with --method adaptive, which resamples every iteration; accepted: 1";
    }
    if (const option* own = other_sampler(sampler_method::adaptive)) {
        return "--" + own->name
             + ": a setting of the adaptive sampler; accepted with --method "
               "adaptive";
    }
    if (adaptive && s.correction != mutation_correction::exact) {
        return "--mutation-correction: 'reference' with --method adaptive, whose moves keep the "
               "prior of the initial draw; accepted: exact";
    }
    if (s.early_decision && s.layout == stream_layout::single && !adaptive) {
        return "--early-decision: 'on' for the single stream, which keeps the reference order "
               "of draws; accepted: off, or --streams per-particle";
    }
    if (s.finish && s.resume.empty()) {
        return "--finish: closes a stored run; accepted with --resume FILE";
    }
    if (s.replace_db && s.db.empty()) {
        return "--replace-db: no --db to replace; accepted with --db FILE";
    }
    // A resumed run's layout is the stored one, checked when it is read.
    if (s.resume.empty() && s.layout == stream_layout::single && s.threads > 1) {
        return "--threads: '" + std::to_string(s.threads)
             + "' threads for the single stream, which one thread draws in order; "
               "accepted: 1, or --streams per-particle for more";
    }
    // A resumed run's settings are the stored ones, checked together when
    // they are read back; options given beside --resume are compared with
    // them, not checked against the defaults.
    if (!s.resume.empty()) {
        return {};
    }
    if (!(s.epsilon_target < s.epsilon_start)) {
        return "--target-tolerance: '" + exact_text(s.epsilon_target)
             + "' is not below the start tolerance " + exact_text(s.epsilon_start)
             + "; accepted: a number above 0 and below --start-tolerance";
    }
    return {};
}

std::string check_statistics(const run_settings& s, bool from_file)
{
    if (from_file) {
        return {};
    }
    for (const statistic k : s.statistics) {
        if (k != statistic::types && k != statistic::diversity) {
            return std::string("--statistics: ") + statistic_name(k)
                 + " is a statistic of the type counts, and --types with --diversity give only "
                   "those two numbers; accepted with --types-file FILE, which holds the counts";
        }
    }
    return {};
}

std::string check_observed(const run_settings& s, bool from_file)
{
    if (from_file) {
        if (s.obs_types > s.pop_limit) {
            return "--types-file: " + quote(s.types_file) + " holds "
                 + std::to_string(s.obs_types)
                 + " types, more than a simulated population of at most "
                 + std::to_string(s.pop_limit) + " individuals can hold (--population-limit)";
        }
        const std::int64_t in_file = observed_individuals(s);
        if (in_file > s.pop_limit) {
            return "--types-file: " + quote(s.types_file) + " holds a sample of "
                 + std::to_string(in_file)
                 + " individuals, more than a simulated population of at most "
                 + std::to_string(s.pop_limit)
                 + " holds; accepted: a sample of at most --population-limit individuals";
        }
    }
    if (s.sample_size > s.pop_limit) {
        return "--sample-size: '" + std::to_string(s.sample_size)
             + "' is more individuals than a simulated population of at most "
             + std::to_string(s.pop_limit) + " holds; accepted: "
             + integer_range_text(0, s.pop_limit) + " (--population-limit)";
    }
    if (s.sample_size > 0 && s.obs_types > s.sample_size) {
        return "--sample-size: '" + std::to_string(s.sample_size)
             + "' individuals cannot hold the " + std::to_string(s.obs_types)
             + " observed types; accepted: at least " + std::to_string(s.obs_types);
    }
    const std::int64_t sampled = observed_individuals(s);
    if (s.sample_size > 0 && !s.obs_counts.empty() && sampled != s.sample_size) {
        return "--sample-size: '" + std::to_string(s.sample_size) + "' is not the "
             + std::to_string(sampled)
             + " individuals of the --types-file sample; accepted: " + std::to_string(sampled);
    }
    // Numbers given, not computed from a file: they must be ones a sample
    // can have. N types have a diversity of at most 1 - 1/N (all of one
    // size); a little above it is the rounding of a typed bound.
    if (!from_file) {
        if (s.obs_types > s.pop_limit) {
            return "--types: '" + std::to_string(s.obs_types)
                 + "' is more types than a simulated population of at most "
                 + std::to_string(s.pop_limit) + " individuals can hold; accepted: "
                 + integer_range_text(1, s.pop_limit) + " (--population-limit)";
        }
        const double most = 1.0 - 1.0 / static_cast<double>(s.obs_types);
        if (s.obs_diversity > most + 1e-12) {
            return "--diversity: '" + exact_text(s.obs_diversity) + "' is more than "
                 + std::to_string(s.obs_types) + " types can have; accepted: at most "
                 + exact_text(most) + " (1 - 1/types, with --types " + std::to_string(s.obs_types)
                 + ")";
        }
    }
    const double chance = mutation_below_birth_chance(s.priors);
    if (!(chance >= least_prior_chance)) {
        const gamma_priors& p = s.priors;
        char shown[32];
        char least[32];
        std::snprintf(shown, sizeof shown, "%.3g", chance);
        std::snprintf(least, sizeof least, "%g", least_prior_chance);
        return "--birth-prior " + exact_text(p.birth_prior_shape) + ","
             + exact_text(p.birth_prior_inv_scale) + " and --mutation-prior "
             + exact_text(p.mutation_prior_shape) + "," + exact_text(p.mutation_prior_inv_scale)
             + ": a mutation draw falls below the birth draw with chance " + shown
             + ", and the prior draw keeps only such pairs; accepted: priors under which that "
               "chance is at least "
             + least;
    }
    return {};
}

std::string check_settings(const run_settings& s, const std::vector<std::string>& given)
{
    const std::string problem = check_choices(s, given);
    return problem.empty() ? check_observed(s, false) : problem;
}

}  // namespace abc
