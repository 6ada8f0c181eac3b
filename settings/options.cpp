#include "settings/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "model/distance.hpp"
#include "settings/text.hpp"

namespace abc {

#if !defined(ABC_SMC_VERSION)
#define ABC_SMC_VERSION "unknown"
#endif

const char* program_version()
{
    return ABC_SMC_VERSION;
}

std::optional<version_numbers> read_version(std::string_view text)
{
    version_numbers v{};
    for (std::size_t k = 0; k < v.size(); ++k) {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v[k]);
        if (r.ec != std::errc()) {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
        if (k + 1 < v.size()) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    return v;
}

const char* correction_name(mutation_correction c)
{
    return c == mutation_correction::exact ? "exact" : "reference";
}

const char* extinction_name(extinction_rule r)
{
    return r == extinction_rule::resimulate ? "resimulate" : "score";
}

const char* type_draw_name(type_draw d)
{
    return d == type_draw::uniform ? "uniform" : "ordered";
}

const char* method_name(sampler_method m)
{
    return m == sampler_method::adaptive ? "adaptive" : "reference";
}

const char* last_stage_name(last_stage_kind k)
{
    return k == last_stage_kind::importance ? "importance" : "moves";
}

const char* distance_name(distance_kind d)
{
    return d == distance_kind::scaled ? "scaled" : "plain";
}

const char* layout_name(stream_layout l)
{
    return l == stream_layout::per_particle ? "per-particle" : "single";
}

option_view view_of(const run_settings& s)
{
    static const simulate_choices none;
    return {s, none};
}

bool takes(const option& o, command c)
{
    return c == command::run ? o.for_run : o.for_simulate;
}

namespace {

// Values are read here rather than by the command-line library, which
// reads reals through long double and so can round a decimal twice: every
// digit of a run depends on the exact binary64 nearest to what was typed.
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

// The field an option stores into, whichever of the two values holds it.
template <class V, class T>
auto& at(V values, T run_settings::*field)
{
    return values.run.*field;
}

template <class V, class T>
auto& at(V values, T simulate_choices::*field)
{
    return values.simulate.*field;
}

template <class Field>
std::function<void(option_view, option_values)> copier(Field field)
{
    return [field](option_view from, option_values to) { at(to, field) = at(from, field); };
}

option stopping(option o)
{
    o.stopping = true;
    return o;
}

// An option the simulate command shares with a run; `words` are its help
// there when a run's speak of the sampler's results.
option shared(option o, std::string words = {})
{
    o.for_simulate = true;
    o.simulate_help = std::move(words);
    return o;
}

// An option of the simulate command alone.
option simulate_only(option o)
{
    o.for_run = false;
    o.for_simulate = true;
    return o;
}

template <class Field>
option integer(std::string name, Field field, std::int64_t lo, std::int64_t hi, std::string group,
               std::string help, bool recorded = true)
{
    const std::string what = integer_range_text(lo, hi);
    return {std::move(name),
            std::move(group),
            "INT",
            std::move(help),
            what,
            recorded,
            [field, lo, hi, what](const std::string& text, option_values v) -> std::string {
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
                auto& target = at(v, field);
                target = static_cast<std::remove_reference_t<decltype(target)>>(x);
                return {};
            },
            [field](option_view v) { return std::to_string(at(v, field)); },
            copier(field)};
}

template <class Field>
option real(std::string name, Field field, const real_range& range, std::string group,
            std::string help, bool recorded = true)
{
    const std::string what = range_text(range);
    return {std::move(name),
            std::move(group),
            "X",
            std::move(help),
            what,
            recorded,
            [field, range, what](const std::string& text, option_values v) -> std::string {
                double x = 0;
                if (!read_real(text, x)) {
                    return not_a_real(text) + "; accepted: " + what;
                }
                if (!in_range(x, range)) {
                    return quote(text) + " is out of range; accepted: " + what;
                }
                at(v, field) = x;
                return {};
            },
            [field](option_view v) { return exact_text(at(v, field)); },
            copier(field)};
}

// A gamma prior as SHAPE,RATE, both above 0.
option prior(std::string name, double gamma_priors::*shape, double gamma_priors::*rate,
             std::string group, std::string help)
{
    const std::string what = "SHAPE,RATE, two numbers above 0";
    return {std::move(name),
            std::move(group),
            "SHAPE,RATE",
            std::move(help),
            what,
            true,
            [shape, rate, what](const std::string& text, option_values v) -> std::string {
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
                v.run.priors.*shape = a;
                v.run.priors.*rate = b;
                return {};
            },
            [shape, rate](option_view v) {
                return exact_text(v.run.priors.*shape) + "," + exact_text(v.run.priors.*rate);
            },
            [shape, rate](option_view from, option_values to) {
                to.run.priors.*shape = from.run.priors.*shape;
                to.run.priors.*rate = from.run.priors.*rate;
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
    return {std::move(name),
            std::move(group),
            "NAME",
            std::move(help),
            what,
            true,
            [field, names, what](const std::string& text, option_values v) -> std::string {
                for (const auto& [word, value] : names) {
                    if (word == text) {
                        v.run.*field = value;
                        return {};
                    }
                }
                return quote(text) + " is not a choice; accepted: " + what;
            },
            [field, names](option_view v) {
                for (const auto& [word, value] : names) {
                    if (value == v.run.*field) {
                        return word;
                    }
                }
                return std::string();
            },
            copier(field)};
}

// A file name; recorded ones are recorded only when given.
template <class Field>
option file(std::string name, Field field, std::string group, std::string help, bool recorded)
{
    return {std::move(name),
            std::move(group),
            "FILE",
            std::move(help),
            "a file name",
            recorded,
            [field](const std::string& text, option_values v) -> std::string {
                if (text.empty()) {
                    return "an empty name; accepted: a file name";
                }
                at(v, field) = text;
                return {};
            },
            [field](option_view v) { return at(v, field); },
            copier(field)};
}

template <class Field>
option flag(std::string name, Field field, std::string group, std::string help)
{
    return {std::move(name),
            std::move(group),
            "",
            std::move(help),
            "no value",
            false,
            [field](const std::string&, option_values v) -> std::string {
                at(v, field) = true;
                return {};
            },
            [field](option_view v) { return std::string(at(v, field) ? "true" : "false"); },
            copier(field)};
}

// A rate of a simulation: above 0, and no default, since a command that
// takes one takes all three.
option rate(std::string name, double simulate_choices::*field, std::string help)
{
    option o = simulate_only(real(std::move(name), field,
                                  {0, std::numeric_limits<double>::infinity(), true, false},
                                  "Rates", std::move(help), false));
    o.has_default = false;
    return o;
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
    o.only_sampler = m;
    // Its default is its own, whichever sampler the defaults name.
    o.default_for = [write = o.write](const run_settings&) { return write(view_of({})); };
    o.write = [m, write = std::move(o.write)](option_view v) {
        return v.run.method == m ? write(v) : std::string();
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

// The simulate command's replicates at most: a billion simulations per
// source of rates.
constexpr std::int64_t most_replicates = 1000000000;

// The simulate command's replicates, recorded on its header.
option replicates_option()
{
    option o = simulate_only(integer("replicates", &simulate_choices::replicates, 1,
                                     most_replicates, "Rates",
                                     "simulations per rate triple, per prior draw, or per "
                                     "particle of --from"));
    o.type_name = "N";
    return o;
}

// The statistics of the distance, as a list of names; `spectrum` stands for
// the seven shares of the doubling bins.
option statistics_option()
{
    std::string names;
    for (std::size_t k = 0; k < statistic_count; ++k) {
        names += k == 0 ? "" : ", ";
        names += statistic_name(static_cast<statistic>(k));
    }
    const std::string what = "a comma-separated list of distinct statistics: " + names
                           + ", or spectrum for singletons to bin33+";
    return {"statistics",
            "Observed data",
            "LIST",
            "the statistics of the type counts the distance compares (default types,diversity); "
            "beyond those two a --types-file is needed, and the distance scales each by its "
            "spread in the prior draw (--distance)",
            what,
            true,
            [what](const std::string& text, option_values v) -> std::string {
                std::vector<statistic> list;
                for (const std::string_view name : comma_fields(text)) {
                    std::vector<statistic> named_now;
                    statistic k{};
                    if (name == "spectrum") {
                        for (auto b = static_cast<std::int32_t>(statistic::singletons);
                             b <= static_cast<std::int32_t>(statistic::bin33_up); ++b) {
                            named_now.push_back(static_cast<statistic>(b));
                        }
                    } else if (statistic_named(name, k)) {
                        named_now.push_back(k);
                    } else {
                        return quote(text) + ": " + quote(name)
                             + " is not a statistic; accepted: " + what;
                    }
                    for (const statistic one : named_now) {
                        if (std::find(list.begin(), list.end(), one) != list.end()) {
                            return quote(text) + ": " + statistic_name(one)
                                 + " is named twice; accepted: " + what;
                        }
                        list.push_back(one);
                    }
                }
                v.run.statistics = std::move(list);
                return {};
            },
            [](option_view v) {
                std::string text;
                for (const statistic k : v.run.statistics) {
                    text += text.empty() ? "" : ",";
                    text += statistic_name(k);
                }
                return text;
            },
            copier(&run_settings::statistics)};
}

// The scaled distance's scales, given: a comma-separated list of numbers
// above 0, one per statistic; none given is recorded as nothing.
option scales_option()
{
    const std::string what = "a comma-separated list of numbers above 0, one per statistic";
    return {"scales",
            "Observed data",
            "LIST",
            "the scaled distance's scale of each statistic, in the order of --statistics, "
            "instead of those the prior draw fixes: for a run that targets the posterior "
            "another run targeted, or a ground truth",
            what,
            true,
            [what](const std::string& text, option_values v) -> std::string {
                std::vector<double> list;
                for (const std::string_view field : comma_fields(text)) {
                    double x = 0;
                    if (!read_real(field, x) || !(x > 0)) {
                        return quote(text) + " is not such a list; accepted: " + what;
                    }
                    list.push_back(x);
                }
                v.run.scales = std::move(list);
                return {};
            },
            [](option_view v) { return exact_list(v.run.scales); },
            copier(&run_settings::scales)};
}

// How the statistics are scored: plain for the two numbers (the reference
// run's distance), scaled as soon as others are chosen.
option distance_option()
{
    option o = choice<distance_kind>(
        "distance", &run_settings::distance,
        {{distance_name(distance_kind::plain), distance_kind::plain},
         {distance_name(distance_kind::scaled), distance_kind::scaled}},
        "Observed data",
        "plain, |diversity - observed| + |types - observed| / --types-scale (types and "
        "diversity only), or scaled, the mean over the statistics of |simulated - observed| / "
        "scale, each scale the statistic's median absolute deviation from the observed value "
        "over the prior draw's surviving replicates (default plain for types,diversity, else "
        "scaled)");
    o.default_for = [](const run_settings& s) {
        const bool two =
            s.statistics == std::vector<statistic>{statistic::types, statistic::diversity};
        return std::string(distance_name(two ? distance_kind::plain : distance_kind::scaled));
    };
    return o;
}

// The start tolerance: 10 for the plain distance; the scaled one counts in
// scales, and a statistic can lie thousands of them from the data, so it
// starts where every replicate is alive and lets the schedule choose.
option start_tolerance_option()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    option o =
        real("start-tolerance", &run_settings::epsilon_start, {0, inf, true, false}, "Sampler",
             "tolerance before the first iteration (default 10; 1e9 with --distance "
             "scaled)");
    o.default_for = [](const run_settings& s) {
        return s.distance == distance_kind::scaled ? exact_text(scaled_start_tolerance)
                                                   : exact_text(10.0);
    };
    return o;
}

// What standard output gets: everything (the reference output), or nothing
// when the results go to files and the terminal should stay short.
option print_option()
{
    option o = choice<bool>(
        "print", &run_settings::print_all, {{"all", true}, {"summary", false}}, "Output",
        "what standard output gets: all, each iteration's line, the final sample and the "
        "processor time; or summary, nothing there, the closing summary and the notes on "
        "standard error alone (needs --output or --db, which keep the sample)");
    o.recorded = false;
    return o;
}

}  // namespace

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

// How an event finds its type. The reference sampler keeps the ordered
// draw, whose digits it prints; new runs of the adaptive sampler and the
// simulate command take the order-free one, the same law in a fraction of
// the time; a stored run that does not name it drew in order.
option type_draw_option()
{
    const std::string help =
        "how an event finds the type it acts on: ordered, the type whose share of the "
        "individuals, in the types' creation order, holds the draw (the reference analysis's "
        "digits), or uniform, one individual drawn uniformly and its type: the same process "
        "with other digits, two to three and a half times faster per event, holding 4 bytes per "
        "individual and 4 per type of a thread's largest population (0.44 GB at 10^8 "
        "individuals in 10^7 types, at most 0.8 GB; a run whose threads could need more "
        "than the machine's memory is refused at its start)";
    option o = shared(
        for_method(choice<type_draw>("type-draw", &run_settings::draw,
                                     {{type_draw_name(type_draw::ordered), type_draw::ordered},
                                      {type_draw_name(type_draw::uniform), type_draw::uniform}},
                                     "Model",
                                     help + " (default ordered; uniform with --method adaptive)"),
                   type_draw_name(type_draw::ordered), type_draw_name(type_draw::uniform)),
        help + " (default uniform)");
    o.simulate_default = type_draw_name(type_draw::uniform);
    return o;
}

// The share of particles an iteration's moves may leave unmoved. Before
// the importance stage the moves only bring the population near the
// target, where the stage's mixture takes over: fewer of them leave more of
// the run's simulations to the stage, which spends them better (measured
// on the settings of docs/validation.md's table: half unmoved served every
// rate of each better than 0.3, and 0.6 served the rarely matched one
// worse). With moves to
// the end they make the sample, and move all but a tenth. Its default
// follows the last stage, which comes before it in the table.
option unmoved_share_option()
{
    option o = only_for(
        sampler_method::adaptive,
        real("unmoved-share", &run_settings::unmoved_share, {0, 1, true, true},
             "Adaptive sampler",
             "share of the particles that may be left unmoved by an iteration's moves, given "
             "the acceptance the iteration before saw; sets the number of moves (default 0.5 "
             "before the importance stage, 0.1 with --last-stage moves)"));
    o.default_for = [](const run_settings& s) {
        return std::string(s.last_stage == last_stage_kind::importance ? "0.5" : "0.1");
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
    using sc = simulate_choices;
    static const std::vector<option> table = {
        // The simulate command's own, first in its --help: where the rates
        // come from, written together on its `rates` line.
        rate("birth", &sc::birth, "birth rate"),
        rate("mutation", &sc::mutation, "mutation rate"),
        rate("death", &sc::death, "death rate"),
        simulate_only(flag("from-prior", &sc::from_prior, "Rates",
                           "draw the rates of each simulation from the priors, as the prior "
                           "draw does")),
        simulate_only(file("from", &sc::from, "Rates",
                           "a run's final sample: its CSV (--output) or its history (--db); each "
                           "particle is simulated --replicates times, with the run's model and "
                           "data",
                           false)),
        replicates_option(),
        simulate_only(file("counts", &sc::counts, "Output",
                           "also write there the individuals per type of each simulation's "
                           "population (or of its sample), one line per row in the rows' order, "
                           "each a types file (--types-file) of its own; an empty line for a "
                           "population that died out",
                           false)),

        shared(integer("types", &rs::obs_types, 1, POP_LIMIT_MAX, "Observed data",
                       "observed number of types; with --diversity")),
        shared(real("diversity", &rs::obs_diversity, {0, 1, false, true}, "Observed data",
                    "observed type diversity, 1 - sum of squared type frequencies, at most "
                    "1 - 1/types")),
        shared(
            file("types-file", &rs::types_file, "Observed data",
                 "the observed sample: individuals per type, whitespace-separated positive "
                 "integers, # starts a comment, - reads standard input; instead of --types and "
                 "--diversity",
                 true)),
        shared(statistics_option()),
        shared(distance_option()),
        shared(scales_option()),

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
        start_tolerance_option(),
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
        last_stage_option(),
        unmoved_share_option(),
        only_for(sampler_method::adaptive,
                 integer("max-moves", &rs::max_moves, 1, 1000, "Adaptive sampler",
                         "moves per particle and iteration at most (default 200)")),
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
        shared(integer(
            "sample-size", &rs::sample_size, 0, POP_LIMIT_MAX, "Model",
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
        type_draw_option(),
        shared(prior("birth-prior", &gp::birth_prior_shape, &gp::birth_prior_inv_scale, "Model",
                     "gamma prior of the birth rate")),
        shared(prior("mutation-prior", &gp::mutation_prior_shape, &gp::mutation_prior_inv_scale,
                     "Model",
                     "gamma prior of the mutation rate, drawn again until below the birth rate")),
        shared(prior("death-prior", &gp::death_prior_shape, &gp::death_prior_inv_scale, "Model",
                     "gamma prior of the death rate")),
        for_method(
            choice<mutation_correction>(
                "mutation-correction", &rs::correction,
                {{correction_name(mutation_correction::reference),
                  mutation_correction::reference},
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
        shared(
            integer("threads", &rs::threads, 0, 1024, "Sampler",
                    "threads for the per-particle layout; 0: every core (the single stream runs "
                    "on one)",
                    false),
            "threads the simulations run on, with the same rows for any number; 0: every "
            "core"),

        shared(file("output", &rs::output, "Output",
                    "write the final sample there as CSV, with the settings as # comments",
                    false),
               "write the simulation rows there as CSV, with the settings as # comments, "
               "instead of standard output"),
        print_option(),
        shared(flag("quiet", &rs::quiet, "Output",
                    "no live status line on a terminal's standard error, and no closing "
                    "summary of the final sample there"),
               "taken as a run takes it; simulate shows no status line or summary anyway"),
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

const option* find_option(std::string_view name, command c)
{
    for (const option& o : options()) {
        if (o.name == name && takes(o, c)) {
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

}  // namespace abc
