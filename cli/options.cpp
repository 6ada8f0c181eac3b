#include "cli/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/types_file.hpp"
#include "model/distance.hpp"
#include "sampler/text.hpp"
#include "smc/priors.hpp"

namespace {

// Values are read here rather than by CLI11, which reads reals through long
// double and so can round a decimal twice: every digit of a run depends on
// the exact binary64 nearest to what was typed.
// A leading + is taken, as strtod and the shells' arithmetic take it; a
// second sign is not.
std::string_view unsigned_part(std::string_view s)
{
    return s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+' ? s.substr(1) : s;
}

bool read_integer(std::string_view s, std::int64_t& x)
{
    s = unsigned_part(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

bool read_real(std::string_view s, double& x)
{
    s = unsigned_part(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty() && std::isfinite(x);
}

// Why a text is not a finite binary64: a decimal beyond binary64's range in
// either direction is a number, but not one a run can use as given.
std::string not_a_real(std::string_view typed)
{
    const std::string_view s = unsigned_part(typed);
    double x = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
        const double near = std::strtod(std::string(s).c_str(), nullptr);
        return quote(typed)
             + (near == 0.0 ? " is too small for a binary64 number and would be read as 0"
                            : " is too large for a binary64 number");
    }
    return quote(typed) + " is not a finite number";
}

// An interval of reals, as help and messages show it.
struct real_range {
    double lo, hi;
    bool lo_open, hi_open;
};

std::string number_text(double x)
{
    if (std::isinf(x)) {
        return x > 0 ? "inf" : "-inf";
    }
    return exact_text(x);
}

std::string range_text(const real_range& r)
{
    if (std::isinf(r.hi)) {
        return std::string(r.lo_open ? "a number above " : "a number from ") + number_text(r.lo);
    }
    return std::string("a number in ") + (r.lo_open ? "(" : "[") + number_text(r.lo) + ", "
         + number_text(r.hi) + (r.hi_open ? ")" : "]");
}

bool in_range(double x, const real_range& r)
{
    const bool above = r.lo_open ? x > r.lo : x >= r.lo;
    const bool below = r.hi_open ? x < r.hi : x <= r.hi;
    return above && below;
}

std::string integer_range_text(std::int64_t lo, std::int64_t hi)
{
    return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// One option of the table: what it is called and accepts, how a typed value
// is checked and stored, and how the stored value is written back so that
// it reads back to the same. A recorded option shapes the results: it is
// written beside them (the CSV header, the history) and checked on resume.
struct option {
    std::string name;       // without the dashes
    std::string group;      // of --help
    std::string type_name;  // of its value in --help; empty for a flag, which takes none
    std::string help;
    std::string accepted;   // what it accepts, as messages say
    bool recorded;
    // Checks the text and stores the value; returns what is wrong, or "".
    std::function<std::string(const std::string&, run_settings&)> read;
    std::function<std::string(const run_settings&)> write;
    bool simulate = false;  // the simulate command takes it too
    bool stopping = false;  // a stopping rule: recorded, and free to change on resume
    // The default when it depends on other settings: what a new run takes
    // when the option is not given, and what marks a recorded value as the
    // default; none: the value's.
    std::function<std::string(const run_settings&)> default_for = {};
};

option stopping(option o)
{
    o.stopping = true;
    return o;
}

// An option the simulate command shares with a run.
option shared(option o)
{
    o.simulate = true;
    return o;
}

template <class T>
option integer(std::string name, T run_settings::*field, std::int64_t lo, std::int64_t hi,
               std::string group, std::string help, bool recorded = true)
{
    const std::string what = integer_range_text(lo, hi);
    return {std::move(name), std::move(group), "INT", std::move(help), what, recorded,
            [field, lo, hi, what](const std::string& text, run_settings& s) -> std::string {
                std::int64_t x = 0;
                if (!read_integer(text, x)) {
                    const std::string_view u = unsigned_part(text);
                    const bool digits =
                        !u.empty() && u.find_first_not_of("0123456789") == std::string::npos;
                    return quote(text) + (digits ? " is out of range" : " is not an integer")
                         + "; accepted: " + what;
                }
                if (x < lo || x > hi) {
                    return quote(text) + " is out of range; accepted: " + what;
                }
                s.*field = static_cast<T>(x);
                return {};
            },
            [field](const run_settings& s) { return std::to_string(s.*field); }};
}

option real(std::string name, double run_settings::*field, const real_range& range,
            std::string group, std::string help)
{
    const std::string what = range_text(range);
    return {std::move(name), std::move(group), "X", std::move(help), what, true,
            [field, range, what](const std::string& text, run_settings& s) -> std::string {
                double x = 0;
                if (!read_real(text, x)) {
                    return not_a_real(text) + "; accepted: " + what;
                }
                if (!in_range(x, range)) {
                    return quote(text) + " is out of range; accepted: " + what;
                }
                s.*field = x;
                return {};
            },
            [field](const run_settings& s) { return exact_text(s.*field); }};
}

// A gamma prior as SHAPE,RATE, both above 0.
option prior(std::string name, double gamma_priors::*shape, double gamma_priors::*rate,
             std::string group, std::string help)
{
    const std::string what = "SHAPE,RATE, two numbers above 0";
    return {std::move(name), std::move(group), "SHAPE,RATE", std::move(help), what, true,
            [shape, rate, what](const std::string& text, run_settings& s) -> std::string {
                const auto comma = text.find(',');
                double a = 0;
                double b = 0;
                if (comma == std::string::npos
                    || !read_real(std::string_view(text).substr(0, comma), a)
                    || !read_real(std::string_view(text).substr(comma + 1), b)) {
                    return quote(text) + " is not a pair of finite numbers; accepted: " + what;
                }
                if (!(a > 0) || !(b > 0)) {
                    return quote(text) + " is out of range; accepted: " + what;
                }
                s.priors.*shape = a;
                s.priors.*rate = b;
                return {};
            },
            [shape, rate](const run_settings& s) {
                return exact_text(s.priors.*shape) + "," + exact_text(s.priors.*rate);
            }};
}

// One of a few names, each standing for a value.
template <class T>
option choice(std::string name, T run_settings::*field,
              std::vector<std::pair<std::string, T>> names, std::string group, std::string help)
{
    std::string what = "one of";
    for (const auto& [word, value] : names) {
        what += (what == "one of" ? " " : ", ") + word;
    }
    return {std::move(name), std::move(group), "NAME", std::move(help), what, true,
            [field, names, what](const std::string& text, run_settings& s) -> std::string {
                for (const auto& [word, value] : names) {
                    if (word == text) {
                        s.*field = value;
                        return {};
                    }
                }
                return quote(text) + " is not a choice; accepted: " + what;
            },
            [field, names](const run_settings& s) {
                for (const auto& [word, value] : names) {
                    if (value == s.*field) {
                        return word;
                    }
                }
                return std::string();
            }};
}

// A file name; recorded ones are recorded only when given.
option file(std::string name, std::string run_settings::*field, std::string group,
            std::string help, bool recorded)
{
    return {std::move(name), std::move(group), "FILE", std::move(help), "a file name", recorded,
            [field](const std::string& text, run_settings& s) -> std::string {
                if (text.empty()) {
                    return "an empty name; accepted: a file name";
                }
                s.*field = text;
                return {};
            },
            [field](const run_settings& s) { return s.*field; }};
}

option flag(std::string name, bool run_settings::*field, std::string group, std::string help)
{
    return {std::move(name), std::move(group), "", std::move(help), "no value", false,
            [field](const std::string&, run_settings& s) -> std::string {
                s.*field = true;
                return {};
            },
            [field](const run_settings& s) { return std::string(s.*field ? "true" : "false"); }};
}

// Whether moves decide before simulating what cannot change the decision:
// on by default in the per-particle layout, off in the single stream.
option early_decision_option()
{
    option o = choice<bool>(
        "early-decision", &run_settings::early_decision, {{"on", true}, {"off", false}},
        "Sampler",
        "per-particle layout: draw each move's uniform first and skip the replicates that "
        "cannot change its decision, which samples the same chain with fewer simulations "
        "(default on there and with --method adaptive; the reference sampler's single "
        "stream keeps the reference order, off)");
    o.default_for = [](const run_settings& s) {
        return std::string(s.layout == stream_layout::per_particle
                                   || s.method == sampler_method::adaptive
                               ? "on"
                               : "off");
    };
    return o;
}

// A setting of one sampler alone: recorded only for runs of that sampler,
// so that the other's settings read as they always did.
option only_for(sampler_method m, option o)
{
    // Its default is its own, whichever sampler the defaults name.
    o.default_for = [write = o.write](const run_settings&) { return write(run_settings{}); };
    o.write = [m, write = std::move(o.write)](const run_settings& s) {
        return s.method == m ? write(s) : std::string();
    };
    return o;
}

// Settings whose defaults follow the sampler: the adaptive one runs one
// replicate per particle and needs the exact correction.
option for_method(option o, std::string reference, std::string adaptive)
{
    o.default_for = [reference, adaptive](const run_settings& s) {
        return s.method == sampler_method::adaptive ? adaptive : reference;
    };
    return o;
}

// The adaptive sampler's last stage: new runs take the importance stage;
// a stored run that does not name it ended with moves.
option last_stage_option()
{
    option o = only_for(
        sampler_method::adaptive,
        choice<last_stage_kind>(
            "last-stage", &run_settings::last_stage,
            {{last_stage_name(last_stage_kind::importance), last_stage_kind::importance},
             {last_stage_name(last_stage_kind::moves), last_stage_kind::moves}},
            "Adaptive sampler",
            "how the adaptive sampler ends: importance, importance sampling at the target "
            "from a mixture on the population and its own draws once the population is near "
            "it, or moves, iterations of moves down to the target (default importance)"));
    o.default_for = [](const run_settings&) {
        return std::string(last_stage_name(last_stage_kind::importance));
    };
    return o;
}

// The table, in the order of --help and of the recorded settings.
const std::vector<option>& options()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t i32 = std::numeric_limits<std::int32_t>::max();
    using rs = run_settings;
    using gp = gamma_priors;
    static const std::vector<option> table = {
        shared(integer("types", &rs::obs_types, 1, POP_LIMIT_MAX, "Observed data",
                "observed number of types; with --diversity")),
        shared(real("diversity", &rs::obs_diversity, {0, 1, false, true}, "Observed data",
             "observed type diversity, 1 - sum of squared type frequencies, at most "
             "1 - 1/types")),
        shared(file("types-file", &rs::types_file, "Observed data",
             "the observed sample: individuals per type, whitespace-separated positive "
             "integers, # starts a comment, - reads standard input; instead of --types and "
             "--diversity",
             true)),

        choice<sampler_method>(
            "method", &rs::method,
            {{method_name(sampler_method::reference), sampler_method::reference},
             {method_name(sampler_method::adaptive), sampler_method::adaptive}},
            "Sampler",
            "the sampler: reference, the reference analysis's, or adaptive, which chooses each "
            "tolerance so that a set share of the effective sample size remains, crosses point "
            "masses of distances by a tempered bridge and moves all three rates at once with a "
            "covariance from the population (the one to use for your own data)"),
        integer("particles", &rs::npart, 2, 1000000, "Sampler", "particles"),
        for_method(integer("replicates", &rs::nrep, 1, 1000, "Sampler",
                           "simulations per particle (default 2; 1 with --method adaptive)"),
                   "2", "1"),
        shared(integer("seed", &rs::seed, 0, std::numeric_limits<std::uint32_t>::max(), "Sampler",
                "seed of the random stream")),
        real("start-tolerance", &rs::epsilon_start, {0, inf, true, false}, "Sampler",
             "tolerance before the first iteration"),
        real("target-tolerance", &rs::epsilon_target, {0, inf, true, false}, "Sampler",
             "final tolerance, below the start tolerance"),
        only_for(sampler_method::reference,
                 real("quantile", &rs::quantile_level, {0, 1, true, false}, "Sampler",
                      "quantile of the live particles' distances that sets the next tolerance "
                      "(reference)")),
        for_method(real("resample-below", &rs::resample_below, {0, 1, false, false}, "Sampler",
                        "resample when the effective sample size is below this share of the "
                        "particles (default 0.5; --method adaptive resamples every iteration, "
                        "1)"),
                   "0.5", "1"),
        only_for(sampler_method::reference,
                 integer("sweeps", &rs::sweeps, 1, 1000, "Sampler",
                         "Metropolis-Hastings sweeps over every particle in each iteration and "
                         "in the closing pass; more give a sample less tied to its resampled "
                         "parents (reference)")),
        only_for(sampler_method::adaptive,
                 real("ess-keep", &rs::ess_keep, {0, 1, true, true}, "Adaptive sampler",
                      "share of the effective sample size each new tolerance (or bridge step) "
                      "keeps (default 0.5)")),
        only_for(sampler_method::adaptive,
                 real("unmoved-share", &rs::unmoved_share, {0, 1, true, true},
                      "Adaptive sampler",
                      "share of the particles that may be left unmoved by an iteration's "
                      "moves, given the acceptance the iteration before saw; sets the number "
                      "of moves (default 0.1)")),
        only_for(sampler_method::adaptive,
                 integer("max-moves", &rs::max_moves, 1, 1000, "Adaptive sampler",
                         "moves per particle and iteration at most (default 200)")),
        last_stage_option(),
        only_for(sampler_method::adaptive,
                 integer("max-draws", &rs::max_draws, 1, 100000, "Adaptive sampler",
                         "batches of draws, one per particle, the importance stage takes at "
                         "most (default 1000)")),
        stopping(integer("max-iterations", &rs::max_iterations, 0, i32, "Stopping rules",
                         "end after this many iterations even above the target tolerance; 0: "
                         "no limit")),
        stopping(integer("max-simulations", &rs::max_simulations, 0,
                         std::numeric_limits<std::int64_t>::max(), "Stopping rules",
                         "end at the first iteration boundary once this many simulations ran, "
                         "the prior draw's included; 0: no limit")),
        stopping(real("max-seconds", &rs::max_seconds, {0, inf, false, false}, "Stopping rules",
                      "end at the first iteration boundary once the run has taken this many "
                      "seconds of wall time, its resumed parts together; 0: no limit")),
        stopping(real("min-acceptance", &rs::min_acceptance, {0, 1, false, false},
                      "Stopping rules",
                      "end once an iteration accepts less than this share of its moves; 0: "
                      "never")),
        stopping(real("min-tolerance-drop", &rs::min_tolerance_drop, {0, 1, false, true},
                      "Stopping rules",
                      "end once the quantile rule lowers the tolerance by less than this share "
                      "of it; a fall of at most the fall-back step 1e-6, which the program "
                      "takes when the quantile would not lower the tolerance, is not judged; "
                      "0: never")),
        flag("finish", &rs::finish, "History",
             "with --resume: close the stored run where it stands, at its current tolerance, "
             "without further iterations"),

        shared(integer("population-limit", &rs::pop_limit, 1, POP_LIMIT_MAX, "Model",
                "individuals at which a simulation stops")),
        shared(integer("max-events", &rs::max_events, 1, MAX_EVENTS_MAX, "Model",
                "events a simulation runs at most: 20001, or 10 x --population-limit when "
                "that is given, room for a population whose births outpace its deaths to "
                "grow to the limit; a cap below limit - 1 cannot reach it, and a run says "
                "so")),
        shared(integer("types-scale", &rs::types_scale, 1, i32, "Model",
                "divisor of the difference in types in the distance")),
        shared(integer("sample-size", &rs::sample_size, 0, POP_LIMIT_MAX, "Model",
                "individuals of the observed sample: each simulation is scored on a simple "
                "random sample of this many, drawn without replacement from the population it "
                "ends with (observed whole if it ends with fewer); 0: the whole population")),
        shared(choice<extinction_rule>(
            "on-extinction", &rs::on_extinction,
            {{extinction_name(extinction_rule::score), extinction_rule::score},
             {extinction_name(extinction_rule::resimulate), extinction_rule::resimulate}},
            "Model",
            "a replicate whose population dies out: score, at the extinct distance, or "
            "resimulate, the model conditioned on survival (simulated again, up to 1000 "
            "times)")),
        shared(prior("birth-prior", &gp::birth_prior_shape, &gp::birth_prior_inv_scale, "Model",
              "gamma prior of the birth rate")),
        shared(prior("mutation-prior", &gp::mutation_prior_shape, &gp::mutation_prior_inv_scale,
                     "Model",
              "gamma prior of the mutation rate, drawn again until below the birth rate")),
        shared(prior("death-prior", &gp::death_prior_shape, &gp::death_prior_inv_scale, "Model",
              "gamma prior of the death rate")),
        for_method(choice<mutation_correction>(
            "mutation-correction", &rs::correction,
            {{correction_name(mutation_correction::reference), mutation_correction::reference},
             {correction_name(mutation_correction::exact), mutation_correction::exact}},
            "Sampler",
            "correction terms of the moves: reference, those of the reference analysis, or "
            "exact, whose moves leave invariant the prior the initial draw samples (birth from "
            "its gamma prior, mutation from its gamma prior redrawn until below birth); "
            "--method adaptive takes exact"),
            "reference", "exact"),
        choice<stream_layout>(
            "streams", &rs::layout,
            {{layout_name(stream_layout::single), stream_layout::single},
             {layout_name(stream_layout::per_particle), stream_layout::per_particle}},
            "Sampler",
            "layout of the random draws: single, one stream in order on one thread (the "
            "reference analysis), or per-particle, one named stream per particle and sweep, "
            "with the same results for any number of threads"),
        early_decision_option(),
        shared(integer("threads", &rs::threads, 0, 1024, "Sampler",
                "threads for the per-particle layout; 0: every core (the single stream runs "
                "on one)",
                false)),

        shared(file("output", &rs::output, "Output",
             "write the final sample there as CSV, with the settings as # comments", false)),
        shared(flag("quiet", &rs::quiet, "Output",
                    "no live status line on a terminal's standard error, and no closing "
                    "summary of the final sample there")),
        file("db", &rs::db, "History",
             "store the run in this SQLite file, each iteration as it ends, so that it can be "
             "resumed",
             false),
        flag("replace-db", &rs::replace_db, "History", "let --db replace an existing file"),
        file("resume", &rs::resume, "History",
             "continue the unfinished run stored in this file, with its settings (or print the "
             "result of a finished one)",
             false),
    };
    return table;
}

const option* find_option(std::string_view name)
{
    for (const option& o : options()) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// Whether the option of that name is among those given.
bool named(const std::vector<std::string>& given, std::string_view name)
{
    return std::find(given.begin(), given.end(), name) != given.end();
}

const char* const data_forms =
    "give either --types N with --diversity H, or --types-file FILE";

// CLI11's own errors, in the program's one-line form.
std::string usage_message(const CLI::ParseError& e, const CLI::App& app)
{
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    if (std::string(e.get_name()) == "ArgumentMismatch") {
        const CLI::Option* opt = app.get_option_no_throw(name);
        if (opt != nullptr && opt->count() > 1) {
            return name + ": given more than once; give it once";
        }
        const option* o = name.size() > 2 ? find_option(name.substr(2)) : nullptr;
        return name + ": needs a value" + (o != nullptr ? "; accepted: " + o->accepted : "");
    }
    return what;
}

// The observed data of the types file named in s.
std::string read_observed(run_settings& s)
{
    observed_data data;
    const std::string problem = read_types_file(s.types_file, data);
    if (!problem.empty()) {
        return "--types-file: " + problem;
    }
    s.obs_types = data.types;
    s.obs_diversity = data.diversity;
    s.obs_counts = std::move(data.counts);
    return {};
}

// The settings checked together, once each value has passed its own check:
// `given` names the options given (typed, or stored); a types file is read
// when `read_file`.
std::string check_together(run_settings& s, const std::vector<std::string>& given, bool read_file)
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
    if (!s.resume.empty() && (!s.db.empty() || s.replace_db)) {
        return "--resume: the run goes on in its own file; accepted without --db and "
               "--replace-db";
    }
    const bool adaptive = s.method == sampler_method::adaptive;
    for (const char* own : {"quantile", "sweeps"}) {
        if (adaptive && has(own)) {
            return std::string("--") + own
                 + ": a setting of the reference sampler; --method adaptive chooses its own "
                   "schedule and moves (see --ess-keep, --unmoved-share, --max-moves, "
                   "--last-stage)";
        }
    }
    if (adaptive && s.resample_below != 1.0) {
        return "--resample-below: '" + exact_text(s.resample_below)
             + "' with --method adaptive, which resamples every iteration; accepted: 1";
    }
    for (const char* own : {"ess-keep", "unmoved-share", "max-moves", "last-stage", "max-draws"}) {
        if (!adaptive && has(own)) {
            return std::string("--") + own + ": a setting of the adaptive sampler; accepted "
                                             "with --method adaptive";
        }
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
        return read_file && !s.types_file.empty() ? read_observed(s) : std::string();
    }
    if (!(s.epsilon_target < s.epsilon_start)) {
        return "--target-tolerance: '" + exact_text(s.epsilon_target)
             + "' is not below the start tolerance " + exact_text(s.epsilon_start)
             + "; accepted: a number above 0 and below --start-tolerance";
    }
    if (read_file && !s.types_file.empty()) {
        const std::string problem = read_observed(s);
        if (!problem.empty()) {
            return problem;
        }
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
        return "--sample-size: '" + std::to_string(s.sample_size) + "' individuals cannot hold the "
             + std::to_string(s.obs_types) + " observed types; accepted: at least "
             + std::to_string(s.obs_types);
    }
    const std::int64_t sampled = observed_individuals(s);
    if (s.sample_size > 0 && !s.obs_counts.empty() && sampled != s.sample_size) {
        return "--sample-size: '" + std::to_string(s.sample_size) + "' is not the "
             + std::to_string(sampled) + " individuals of the --types-file sample; accepted: "
             + std::to_string(sampled);
    }
    // Numbers given, not computed from a file: they must be ones a sample
    // can have. N types have a diversity of at most 1 - 1/N (all of one
    // size); a little above it is the rounding of a typed bound.
    if (!(read_file && !s.types_file.empty())) {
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
                 + exact_text(most) + " (1 - 1/types, with --types "
                 + std::to_string(s.obs_types) + ")";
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

}  // namespace

namespace {

// CLI11 reads --name= with nothing after the = as --name alone, and then
// takes the next argument for the value: --output= --quiet would write a
// file named --quiet. Returns the message for the first such argument.
std::string empty_value(int argc, const char* const* argv, int from)
{
    for (int i = from; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            break;
        }
        if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '='
            && a.find('=') == a.size() - 1) {
            const std::string name(a.substr(0, a.size() - 1));
            const option* o = find_option(std::string_view(name).substr(2));
            return name + ": an empty value after '='"
                 + (o != nullptr ? "; accepted: " + o->accepted : std::string());
        }
    }
    return {};
}

// The simulate command's words for the options whose run help speaks of
// the sampler's results.
std::string simulate_help(const option& o)
{
    if (o.name == "output") {
        return "write the simulation rows there as CSV, with the settings as # comments, "
               "instead of standard output";
    }
    if (o.name == "quiet") {
        return "taken as a run takes it; simulate shows no status line or summary anyway";
    }
    if (o.name == "threads") {
        return "threads the simulations run on, with the same rows for any number; 0: every "
               "core";
    }
    return o.help;
}

// Declares the table's options in app, all of them or the simulate
// command's, storing into s.
void declare(CLI::App& app, bool for_simulate, run_settings& s)
{
    const run_settings defaults;
    for (const option& o : options()) {
        if (for_simulate && !o.simulate) {
            continue;
        }
        const std::string name = "--" + o.name;
        const std::string help = for_simulate ? simulate_help(o) : o.help;
        if (o.type_name.empty()) {
            app.add_flag_callback(name, [&o, &s]() { o.read("", s); }, help)->group(o.group);
            continue;
        }
        // The check runs on the text as typed, on settings of its own, before
        // the value is stored.
        app.add_option_function<std::string>(
               name, [&o, &s](const std::string& text) { o.read(text, s); },
               help + " (" + o.accepted + ")")
            ->check(CLI::Validator(
                [&o](std::string& text) {
                    run_settings scratch;
                    return o.read(text, scratch);
                },
                ""))
            ->type_name(o.type_name)
            ->default_str(o.write(defaults))
            ->group(o.group);
    }
}

// Parses, and fills what was given; "" to go on, or "help" / "version" /
// the one-line message of a usage error in `text` with the action.
template <class Outcome>
bool parse_app(CLI::App& app, int argc, const char* const* argv, Outcome& out)
{
    // Help and version are refused like any other command line that holds
    // an unexpected word.
    const auto printed = [&](std::string text) {
        out.action = Outcome::printed;
        out.text = std::move(text);
        return !app.remaining().empty();
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        if (!printed(app.help())) {
            return false;
        }
    } catch (const CLI::CallForVersion&) {
        if (!printed(std::string("abc_smc ") + program_version() + "\n")) {
            return false;
        }
    } catch (const CLI::ParseError& e) {
        out.action = Outcome::usage_error;
        out.text = usage_message(e, app);
        return false;
    }
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->count() > 0 && !opt->get_lnames().empty()) {
            out.given.push_back(opt->get_lnames().front());
        }
    }
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        const std::string& a = extra.front();
        out.action = Outcome::usage_error;
        out.text = a.size() > 1 && a[0] == '-'
                     ? "unknown option " + quote(a) + "; see --help for the options"
                     : "unexpected argument " + quote(a)
                           + "; the program takes options only, see --help";
        return false;
    }
    return out.action != Outcome::printed;
}

// The events cap follows a given population limit unless given itself.
void events_follow_limit(run_settings& s, const std::vector<std::string>& given)
{
    if (named(given, "population-limit") && !named(given, "max-events")) {
        s.max_events = default_max_events(s.pop_limit);
    }
}

// The note for a population limit that the given events cap cannot let a
// population reach: growing from one individual to pop_limit takes at
// least pop_limit - 1 events, all of them births.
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

// The simulate command's replicates at most: a billion simulations per
// source of rates.
constexpr std::int64_t most_replicates = 1000000000;

const char* const exit_statuses =
    "Exit status: 0 success; 1 the run failed (output or history could not be written, memory "
    "ran out); 2 a bad option, bad observed data or a file that cannot serve; 128 + N when "
    "signal N ended the run.";

}  // namespace

parse_outcome parse_options(int argc, const char* const* argv)
{
    parse_outcome out;
    out.text = empty_value(argc, argv, 1);
    if (!out.text.empty()) {
        out.action = parse_outcome::usage_error;
        return out;
    }
    CLI::App app{"Approximate Bayesian computation of the birth, mutation and death rates of a "
                 "stochastic type process, by an adaptive sequential Monte Carlo sampler.\n"
                 "Without options it runs the reference analysis: 328 types, diversity 0.99344.\n"
                 "abc_smc simulate --help: simulations at given rates, the prior's or a posterior "
                 "sample's.",
                 "abc_smc"};
    app.allow_extras();
    app.set_version_flag("--version", std::string("abc_smc ") + program_version());
    app.footer(exit_statuses);
    app.get_formatter()->column_width(34);
    declare(app, false, out.settings);
    if (!parse_app(app, argc, argv, out)) {
        return out;
    }
    // Defaults that follow other settings, for the options not given; a
    // resumed run keeps what it stored.
    if (out.settings.resume.empty()) {
        for (const option& o : options()) {
            if (o.default_for && !named(out.given, o.name)) {
                o.read(o.default_for(out.settings), out.settings);
            }
        }
        events_follow_limit(out.settings, out.given);
    }
    std::string problem = check_together(out.settings, out.given, true);
    if (!problem.empty()) {
        out.action = parse_outcome::usage_error;
        out.text = std::move(problem);
    } else if (out.settings.resume.empty()) {
        out.note = events_note(out.settings, out.given);
    }
    return out;
}

simulate_outcome parse_simulate(int argc, const char* const* argv)
{
    simulate_outcome out;
    simulate_request& r = out.request;
    run_settings& s = r.settings;
    // Named streams, one per simulation.
    s.layout = stream_layout::per_particle;
    out.text = empty_value(argc, argv, 2);
    if (!out.text.empty()) {
        out.action = simulate_outcome::usage_error;
        return out;
    }
    CLI::App app{"Simulations of the model, one row each: the rates, the types, diversity, "
                 "individuals and events of the population (or of its sample) where it stopped, "
                 "whether it died out, and its distance to the observed data when these are "
                 "given. Rates from --birth, --mutation and --death, from the priors "
                 "(--from-prior), or from every particle of a run's final sample (--from): the "
                 "posterior predictive.",
                 "abc_smc simulate"};
    app.allow_extras();
    app.set_version_flag("--version", std::string("abc_smc ") + program_version());
    app.footer(exit_statuses);
    app.get_formatter()->column_width(34);
    const real_range positive{0, std::numeric_limits<double>::infinity(), true, false};
    const auto rate = [&](const char* name, double& target, const char* help) {
        app.add_option_function<std::string>(
               name,
               [&target](const std::string& text) { read_real(text, target); },
               std::string(help) + " (" + range_text(positive) + ")")
            ->check(CLI::Validator(
                [positive](std::string& text) -> std::string {
                    double x = 0;
                    if (!read_real(text, x)) {
                        return not_a_real(text) + "; accepted: " + range_text(positive);
                    }
                    return in_range(x, positive)
                             ? std::string()
                             : quote(text) + " is out of range; accepted: " + range_text(positive);
                }, ""))
            ->type_name("X")
            ->group("Rates");
    };
    rate("--birth", r.birth, "birth rate");
    rate("--mutation", r.mutation, "mutation rate");
    rate("--death", r.death, "death rate");
    app.add_flag("--from-prior", r.from_prior,
                 "draw the rates of each simulation from the priors, as the prior draw does")
        ->group("Rates");
    app.add_option("--from", r.from,
                   "a run's final sample: its CSV (--output) or its history (--db); each "
                   "particle is simulated --replicates times, with the run's model and data")
        ->type_name("FILE")
        ->group("Rates");
    app.add_option_function<std::string>(
           "--replicates",
           [&r](const std::string& text) {
               std::int64_t x = 0;
               read_integer(text, x);
               r.replicates = x;
           },
           "simulations per rate triple, per prior draw, or per particle of --from ("
               + integer_range_text(1, most_replicates) + ")")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                std::int64_t x = 0;
                if (!read_integer(text, x) || x < 1 || x > most_replicates) {
                    return quote(text) + " is not an integer from 1 to "
                         + std::to_string(most_replicates);
                }
                return {};
            }, ""))
        ->type_name("N")
        ->default_str("1")
        ->group("Rates");
    app.add_option("--counts", r.counts,
                   "also write there the individuals per type of each simulation's population "
                   "(or of its sample), one line per row in the rows' order, each a types file "
                   "(--types-file) of its own; an empty line for a population that died out")
        ->type_name("FILE")
        ->group("Output");
    declare(app, true, s);
    if (!parse_app(app, argc - 1, argv + 1, out)) {
        return out;
    }
    const auto has = [&out](std::string_view name) { return named(out.given, name); };
    const int rates_given = has("birth") + has("mutation") + has("death");
    const int sources = (rates_given > 0) + r.from_prior + !r.from.empty();
    const auto fail = [&out](std::string message) {
        out.action = simulate_outcome::usage_error;
        out.text = std::move(message);
        return out;
    };
    if (sources != 1) {
        return fail(std::string(sources == 0 ? "no rates" : "rates from more than one source")
                    + "; give --birth, --mutation and --death, or --from-prior, or --from FILE");
    }
    if (rates_given > 0 && rates_given < 3) {
        return fail("give all three of --birth, --mutation and --death");
    }
    if (!r.from.empty()) {
        for (const std::string& g : out.given) {
            const option* o = find_option(g);
            if (o != nullptr && o->simulate && o->recorded && g != "seed") {
                return fail("--" + g + ": --from simulates with the run's own model and data; "
                            "accepted with --from: --replicates, --seed, --threads, --output, "
                            "--counts, --quiet");
            }
        }
        return out;
    }
    events_follow_limit(s, out.given);
    r.observed = has("types") || has("types-file");
    if (!r.observed) {
        // No data to score against: the reference data would mean nothing
        // here, and no distance is written.
        s.obs_types = 1;
        s.obs_diversity = 0.0;
    }
    std::string problem = check_together(s, out.given, true);
    if (!problem.empty()) {
        return fail(std::move(problem));
    }
    out.note = events_note(s, out.given);
    return out;
}

std::vector<setting_entry> describe_model_settings(const run_settings& s)
{
    std::vector<setting_entry> entries;
    for (const setting_entry& e : describe_settings(s)) {
        const option* o = find_option(e.name);
        if (o != nullptr && o->simulate) {
            entries.push_back(e);
        }
    }
    return entries;
}

bool stopping_setting(std::string_view name)
{
    const option* o = find_option(name);
    return o != nullptr && o->stopping;
}

void take_stopping_rules(const run_settings& from, const std::vector<std::string>& given,
                         run_settings& to)
{
    for (const option& o : options()) {
        if (o.stopping && named(given, o.name)) {
            o.read(o.write(from), to);
        }
    }
    to.finish = from.finish;
}

bool recorded_setting(std::string_view name)
{
    const option* o = find_option(name);
    return o != nullptr && o->recorded;
}

std::vector<setting_entry> describe_settings(const run_settings& s)
{
    const run_settings defaults;
    std::vector<setting_entry> entries;
    for (const option& o : options()) {
        if (!o.recorded) {
            continue;
        }
        const std::string value = o.write(s);
        if (value.empty()) {
            continue;  // a file not given
        }
        const std::string usual = o.default_for ? o.default_for(s) : o.write(defaults);
        // The events cap that followed the limit is its default too.
        const bool followed =
            o.name == "max-events" && s.max_events == default_max_events(s.pop_limit);
        entries.push_back({o.name, value, value == usual || followed});
    }
    return entries;
}

std::int64_t default_max_events(std::int32_t pop_limit)
{
    return std::int64_t{10} * pop_limit;
}

std::string settings_from_entries(std::span<const setting_entry> entries, run_settings& s)
{
    s = run_settings{};
    std::vector<std::string> given;
    for (const setting_entry& e : entries) {
        const option* o = find_option(e.name);
        if (o == nullptr || !o->recorded) {
            return "--" + e.name + ": not a setting of this program";
        }
        std::string problem = o->read(e.value, s);
        if (!problem.empty()) {
            return "--" + e.name + ": " + problem;
        }
        // The numbers a stored types file gave are stored beside it.
        if (e.name != "types-file") {
            given.push_back(e.name);
        }
    }
    return check_together(s, given, false);
}
