/*
 * Turns the command line into a parse_outcome: settings ready to run, text to print, or one usage
 * message. The adders of option_table hand CLI11 a check on the typed text and, for values, a
 * callback that writes into the settings, and they record what each option accepts so that later
 * messages can quote it. parse_options declares the options, looks through argv for empty --name=
 * values, lets CLI11 parse, and only then compares the settings with each other, since those rules
 * need every value in place. The first problem found ends the work, so a caller sees one message
 * at a time.
 */
#include "driver/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "driver/types_file.hpp"

namespace {

// Values are read here rather than by CLI11, which reads reals through long
// double and so can round a decimal twice: every digit of a run depends on
// the exact binary64 nearest to what was typed.
// A leading + is taken, as strtod and the shells' arithmetic take it; a
// second sign is not.
std::string_view unsigned_part(std::string_view s)
{
    // std::from_chars takes no leading plus, so "+5" is cut to "5" here. "+-5" and a lone "+" stay
    // whole, and the readers then refuse them at the plus.
    return s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+' ? s.substr(1) : s;
}

// True only when the whole text is one integer that fits 64 bits. On false, x may still have
// changed: "12x" stores 12 and then fails because the x is left over.
bool read_integer(std::string_view s, std::int64_t& x)
{
    s = unsigned_part(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    // The pointer test refuses trailing characters, which from_chars by itself would leave unread
    // and report as success.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Has the same whole-text rule as read_integer. The general format takes both 0.001 and 1e-3 but
// no hexadecimal form.
bool read_real(std::string_view s, double& x)
{
    s = unsigned_part(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
    // from_chars reads "inf" and "nan" as valid numbers, so the finiteness test has to turn them
    // away here.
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
        // from_chars reports overflow and underflow with the same error and leaves x alone, so
        // strtod is asked which it was. For 1e-400 it gives 0 and for 1e400 infinity. The copy
        // into a std::string supplies the terminating null that strtod needs and a view lacks.
        const double near = std::strtod(std::string(s).c_str(), nullptr);
        return quote(typed)
             + (near == 0.0 ? " is too small for a binary64 number and would be read as 0"
                            : " is too large for a binary64 number");
    }
    return quote(typed) + " is not a finite number";
}

// An interval of reals, as help and messages show it.
struct real_range {
    // An infinite hi means there is no upper bound, and range_text then names only the lower one.
    double lo, hi;
    // An open end excludes the bound itself: {0, 1, false, true} takes 0 but refuses 1.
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
    // Without an upper bound the bracket form is dropped for plain words: an open lower end reads
    // "above", a closed one "from". hi_open plays no part in this case.
    if (std::isinf(r.hi)) {
        return std::string(r.lo_open ? "a number above " : "a number from ") + number_text(r.lo);
    }
    return std::string("a number in ") + (r.lo_open ? "(" : "[") + number_text(r.lo) + ", "
         + number_text(r.hi) + (r.hi_open ? ")" : "]");
}

// Expects a finite x, which read_real ensures, so an infinite hi lets through everything above the
// lower bound whether that end is open or closed.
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

// The options table. Each adder declares one option with what it accepts;
// the check runs on the text as typed, before the value is stored.
struct option_table {
    // Held by reference, so the app must outlive the table.
    CLI::App& app;
    // Filled by the adders under the name with its dashes. Plain flags are added to the app
    // directly and have no entry, so a lookup must allow for a miss.
    std::map<std::string, std::string> accepted;  // option name -> what it accepts

    // Adds an integer option stored as T. The range is checked in 64 bits before the narrowing
    // cast, so lo and hi must themselves fit T. The callback keeps a reference to target, which
    // therefore has to live until parsing is over.
    template <class T>
    CLI::Option* integer(const std::string& name, T& target, std::int64_t lo, std::int64_t hi,
                         const std::string& help)
    {
        const std::string what = integer_range_text(lo, hi);
        accepted[name] = what;
        auto check = [lo, hi, what](std::string& s) -> std::string {
            std::int64_t x = 0;
            if (!read_integer(s, x)) {
                const std::string_view u = unsigned_part(s);
                // Text made of digits alone can fail to read only by overflowing 64 bits, so
                // 99999999999999999999 is called out of range while 12x is called not an integer.
                const bool digits = !u.empty() && u.find_first_not_of("0123456789") == std::string::npos;
                return quote(s) + (digits ? " is out of range" : " is not an integer")
                     + "; accepted: " + what;
            }
            if (x < lo || x > hi) {
                return quote(s) + " is out of range; accepted: " + what;
            }
            // CLI11 takes an empty string from a validator as acceptance and any other string as
            // the error message.
            return {};
        };
        return app
            .add_option_function<std::string>(
                name,
                [&target](const std::string& s) {
                    std::int64_t x = 0;
                    // The result can be ignored because the check has already accepted this same
                    // text.
                    read_integer(s, x);
                    target = static_cast<T>(x);
                },
                help + " (" + what + ")")
            ->check(CLI::Validator(check, ""))
            ->type_name("INT")
            ->default_str(std::to_string(target));
    }

    // The counterpart of integer for reals. Text that does not read as a finite number is
    // explained by not_a_real, and a number that reads but lies outside the range gets the range
    // message.
    CLI::Option* real(const std::string& name, double& target, const real_range& range,
                      const std::string& help)
    {
        const std::string what = range_text(range);
        accepted[name] = what;
        auto check = [range, what](std::string& s) -> std::string {
            double x = 0;
            if (!read_real(s, x)) {
                return not_a_real(s) + "; accepted: " + what;
            }
            if (!in_range(x, range)) {
                return quote(s) + " is out of range; accepted: " + what;
            }
            return {};
        };
        return app
            .add_option_function<std::string>(
                name,
                [&target](const std::string& s) { read_real(s, target); },
                help + " (" + what + ")")
            ->check(CLI::Validator(check, ""))
            ->type_name("X")
            ->default_str(exact_text(target));
    }

    // A gamma prior as SHAPE,RATE, both above 0.
    CLI::Option* prior(const std::string& name, double& shape, double& rate,
                       const std::string& help)
    {
        // The pair is one option value, so both numbers are checked together and neither is stored
        // unless both pass.
        const std::string what = "SHAPE,RATE, two numbers above 0";
        accepted[name] = what;
        // Splits at the first comma only. "2,3,4" leaves "3,4" for the second number, which
        // read_real refuses, and "2," leaves an empty text, refused as well. The first number may
        // be written before the second fails, which is why the check below reads into locals.
        auto split = [](const std::string& s, double& a, double& b) {
            const auto comma = s.find(',');
            return comma != std::string::npos && read_real(std::string_view(s).substr(0, comma), a)
                && read_real(std::string_view(s).substr(comma + 1), b);
        };
        auto check = [split, what](std::string& s) -> std::string {
            double a = 0;
            double b = 0;
            if (!split(s, a, b)) {
                return quote(s) + " is not a pair of finite numbers; accepted: " + what;
            }
            if (!(a > 0) || !(b > 0)) {
                return quote(s) + " is out of range; accepted: " + what;
            }
            return {};
        };
        return app
            .add_option_function<std::string>(
                name, [split, &shape, &rate](const std::string& s) { split(s, shape, rate); },
                help + " (" + what + ")")
            ->check(CLI::Validator(check, ""))
            ->type_name("SHAPE,RATE")
            ->default_str(exact_text(shape) + "," + exact_text(rate));
    }

    // One of a few names, each standing for a value.
    template <class T>
    CLI::Option* choice(const std::string& name, T& target,
                        const std::vector<std::pair<std::string, T>>& names,
                        const std::string& help)
    {
        std::string what = "one of";
        for (const auto& [word, value] : names) {
            // The text still equals "one of" only before the first name, so that name follows a
            // space and later ones a comma, as in "one of a, b".
            what += (what == "one of" ? " " : ", ") + word;
        }
        accepted[name] = what;
        // The help shows the name whose value target holds at this point. It stays empty if no
        // listed value matches.
        std::string shown;
        for (const auto& [word, value] : names) {
            if (value == target) {
                shown = word;
            }
        }
        // The names are captured by copy because the list passed in is usually a temporary that is
        // gone before parsing starts. The match is exact, so case counts.
        auto check = [names, what](std::string& s) -> std::string {
            for (const auto& entry : names) {
                if (entry.first == s) {
                    return {};
                }
            }
            return quote(s) + " is not a choice; accepted: " + what;
        };
        return app
            .add_option_function<std::string>(
                name,
                [names, &target](const std::string& s) {
                    for (const auto& [word, value] : names) {
                        if (word == s) {
                            target = value;
                        }
                    }
                },
                help + " (" + what + ")")
            ->check(CLI::Validator(check, ""))
            ->type_name("NAME")
            ->default_str(shown);
    }

    CLI::Option* text(const std::string& name, std::string& target, const std::string& type,
                      const std::string& help)
    {
        accepted[name] = "a file name";
        auto check = [](std::string& s) -> std::string {
            // The checks in parse_options read an empty file name as an option not given, so an
            // explicit empty one, as in --output "", must be refused here or it would be silently
            // ignored.
            return s.empty() ? std::string("an empty name; accepted: a file name") : std::string();
        };
        return app.add_option(name, target, help)->check(CLI::Validator(check, ""))->type_name(type);
    }
};

const char* const data_forms =
    "give either --types N with --diversity H, or --types-file FILE";

// CLI11's own errors, in the program's one-line form.
std::string usage_message(const CLI::ParseError& e, const CLI::App& app,
                          const option_table& table)
{
    const std::string what = e.what();
    // CLI11 puts the option's name before a colon in these messages. Without a colon the whole
    // text becomes the name, and the lookups below then find nothing.
    const std::string name = what.substr(0, what.find(':'));
    const std::string kind = e.get_name();
    if (kind == "ArgumentMismatch") {
        const CLI::Option* opt = app.get_option_no_throw(name);
        // CLI11 raises the same error for a repeated option and for a missing value. Two or more
        // collected values mean it was repeated, otherwise the value is missing.
        if (opt != nullptr && opt->count() > 1) {
            return name + ": given more than once; give it once";
        }
        const auto it = table.accepted.find(name);
        return name + ": needs a value"
             + (it != table.accepted.end() ? "; accepted: " + it->second : std::string());
    }
    // Other errors pass through as they are, among them the texts returned by the checks in
    // option_table.
    return what;
}

}  // namespace

parse_outcome parse_options(int argc, const char* const* argv)
{
    parse_outcome out;
    // Refers into out, so the option callbacks write straight into the value that is returned.
    run_settings& s = out.settings;

    CLI::App app{"Approximate Bayesian computation of the birth, mutation and death rates of a "
                 "stochastic type process, by an adaptive sequential Monte Carlo sampler.\n"
                 "Without options it runs the reference analysis: 328 types, diversity 0.99344.",
                 "abc_smc"};
    // Unknown arguments are collected instead of thrown, so that the code after the parse can
    // report them in its own words.
    app.allow_extras();
    app.set_version_flag("--version", std::string("abc_smc ") + program_version());
    app.footer("Exit status: 0 success; 1 the run failed (output or history could not be "
               "written, memory ran out); 2 a bad option, bad observed data or a file that "
               "cannot serve; 128 + N when signal N ended the run.");
    app.get_formatter()->column_width(34);
    option_table t{app, {}};

    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t i32 = std::numeric_limits<std::int32_t>::max();

    // Observed data.
    auto* types = t.integer("--types", s.obs_types, 1, POP_LIMIT_MAX,
                            "observed number of types; with --diversity")
                      ->group("Observed data");
    // 1 is excluded because the diversity of any finite number of types stays below it.
    auto* diversity = t.real("--diversity", s.obs_diversity, {0, 1, false, true},
                             "observed type diversity, 1 - sum of squared type frequencies")
                          ->group("Observed data");
    auto* types_file = t.text("--types-file", s.types_file, "FILE",
                              "the observed sample: individuals per type, whitespace-separated "
                              "positive integers, # starts a comment; instead of --types and "
                              "--diversity")
                           ->group("Observed data");

    // Sampler.
    t.integer("--particles", s.npart, 2, 1000000, "particles")->group("Sampler");
    t.integer("--replicates", s.nrep, 1, 1000, "simulations per particle")->group("Sampler");
    t.integer("--seed", s.seed, 0, std::numeric_limits<std::uint32_t>::max(),
              "seed of the random stream")
        ->group("Sampler");
    // The infinite end is typed as no limit, though "inf" itself cannot be given because read_real
    // takes finite numbers only.
    t.real("--start-tolerance", s.epsilon_start, {0, inf, true, false},
           "tolerance before the first iteration")
        ->group("Sampler");
    t.real("--target-tolerance", s.epsilon_target, {0, inf, true, false},
           "final tolerance, below the start tolerance")
        ->group("Sampler");
    t.real("--quantile", s.quantile_level, {0, 1, true, false},
           "quantile of the live particles' distances that sets the next tolerance")
        ->group("Sampler");
    t.real("--resample-below", s.resample_below, {0, 1, false, false},
           "resample when the effective sample size is below this share of the particles")
        ->group("Sampler");
    t.integer("--sweeps", s.sweeps, 1, 1000,
              "Metropolis-Hastings sweeps over every particle in each iteration and in the "
              "closing pass; more give a sample less tied to its resampled parents")
        ->group("Sampler");
    t.choice<stream_layout>(
         "--streams", s.layout,
         {{layout_name(stream_layout::single), stream_layout::single},
          {layout_name(stream_layout::per_particle), stream_layout::per_particle}},
         "layout of the random draws: single, one stream in order on one thread (the reference "
         "analysis), or per-particle, one named stream per particle and sweep, with the same "
         "results for any number of threads")
        ->group("Sampler");
    t.integer("--threads", s.threads, 0, 1024,
              "threads for the per-particle layout; 0: every core (the single stream runs on "
              "one)")
        ->group("Sampler");
    t.integer("--max-iterations", s.max_iterations, 0, i32,
              "end after this many iterations even above the target tolerance; 0: no limit")
        ->group("Sampler");

    // Model.
    t.integer("--population-limit", s.pop_limit, 1, POP_LIMIT_MAX,
              "individuals at which a simulation stops")
        ->group("Model");
    t.integer("--max-events", s.max_events, 1, MAX_EVENTS_MAX, "events a simulation runs at most")
        ->group("Model");
    t.integer("--types-scale", s.types_scale, 1, i32,
              "divisor of the difference in types in the distance")
        ->group("Model");
    // An alias into the settings, used again for the values quoted in the prior message at the
    // end.
    gamma_priors& p = s.priors;
    t.prior("--birth-prior", p.birth_prior_shape, p.birth_prior_inv_scale,
            "gamma prior of the birth rate")
        ->group("Model");
    t.prior("--mutation-prior", p.mutation_prior_shape, p.mutation_prior_inv_scale,
            "gamma prior of the mutation rate, drawn again until below the birth rate")
        ->group("Model");
    t.prior("--death-prior", p.death_prior_shape, p.death_prior_inv_scale,
            "gamma prior of the death rate")
        ->group("Model");
    t.choice<mutation_correction>(
         "--mutation-correction", s.correction,
         {{correction_name(mutation_correction::reference), mutation_correction::reference},
          {correction_name(mutation_correction::exact), mutation_correction::exact}},
         "correction terms of the moves: reference, those of the reference analysis, or "
         "exact, whose moves leave invariant the prior the initial draw samples (birth from "
         "its gamma prior, mutation from its gamma prior redrawn until below birth)")
        ->group("Sampler");

    // Output.
    t.text("--output", s.output, "FILE",
           "write the final sample there as CSV, with the settings as # comments")
        ->group("Output");
    app.add_flag("--quiet", s.quiet, "no live status line on a terminal's standard error")
        ->group("Output");

    // The stored history.
    t.text("--db", s.db, "FILE",
           "store the run in this SQLite file, each iteration as it ends, so that it can be "
           "resumed")
        ->group("History");
    app.add_flag("--replace-db", s.replace_db, "let --db replace an existing file")
        ->group("History");
    t.text("--resume", s.resume, "FILE",
           "continue the unfinished run stored in this file, with its settings (or print the "
           "result of a finished one)")
        ->group("History");

    // CLI11 reads --name= with nothing after the = as --name alone, and then
    // takes the next argument for the value: --output= --quiet would write
    // a file named --quiet.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            break;
        }
        // The first = must also be the last character: --output= is caught, while --output=a= has
        // a value and passes. The length test leaves out "--=", which names nothing.
        if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '=' && a.find('=') == a.size() - 1) {
            const std::string name(a.substr(0, a.size() - 1));
            const auto it = t.accepted.find(name);
            out.action = parse_outcome::usage_error;
            out.text = name + ": an empty value after '='"
                     + (it != t.accepted.end() ? "; accepted: " + it->second : std::string());
            return out;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out.action = parse_outcome::done;
        out.text = app.help();
        return out;
    } catch (const CLI::CallForVersion&) {
        out.action = parse_outcome::done;
        out.text = std::string("abc_smc ") + program_version() + "\n";
        return out;
    } catch (const CLI::ParseError& e) {
        out.action = parse_outcome::usage_error;
        out.text = usage_message(e, app, t);
        return out;
    }

    for (const CLI::Option* opt : app.get_options()) {
        // Only options present on the command line have a count, so defaults are left out. The
        // long names come without their dashes.
        if (opt->count() > 0 && !opt->get_lnames().empty()) {
            out.given.push_back(opt->get_lnames().front());
        }
    }

    // Returns a copy of out, so a refused command line still carries the settings and given names
    // gathered so far.
    const auto fail = [&out](std::string message) {
        out.action = parse_outcome::usage_error;
        out.text = std::move(message);
        return out;
    };
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        const std::string& a = extra.front();
        // A lone "-" counts as a plain argument, not as an unknown option.
        if (a.size() > 1 && a[0] == '-') {
            return fail("unknown option " + quote(a) + "; see --help for the options");
        }
        return fail("unexpected argument " + quote(a) + "; the program takes options only, "
                    "see --help");
    }
    // The counts are tested, not the values, because the settings hold a number of types and a
    // diversity even when neither was typed.
    if (types_file->count() > 0 && (types->count() > 0 || diversity->count() > 0)) {
        return fail(std::string(types->count() > 0 ? "--types" : "--diversity")
                    + " and --types-file both give the observed data; " + data_forms);
    }
    // A repeated option has already failed in the parse, so each count is 0 or 1 and unequal
    // counts mean exactly one of the two was given.
    if (types->count() != diversity->count()) {
        return fail(std::string(types->count() > 0 ? "--types needs --diversity"
                                                   : "--diversity needs --types")
                    + "; " + data_forms);
    }
    if (!s.resume.empty() && (!s.db.empty() || s.replace_db)) {
        return fail("--resume: the run goes on in its own file; accepted without --db and "
                    "--replace-db");
    }
    if (s.replace_db && s.db.empty()) {
        return fail("--replace-db: no --db to replace; accepted with --db FILE");
    }
    // A resumed run's layout is the stored one, checked when it is read.
    if (s.resume.empty() && s.layout == stream_layout::single && s.threads > 1) {
        return fail("--threads: '" + std::to_string(s.threads)
                    + "' threads for the single stream, which one thread draws in order; "
                      "accepted: 1, or --streams per-particle for more");
    }
    // Equal tolerances are refused too. Defaults take part, so lowering only --start-tolerance to
    // or below the target in force fails here.
    if (!(s.epsilon_target < s.epsilon_start)) {
        return fail("--target-tolerance: '" + exact_text(s.epsilon_target)
                    + "' is not below the start tolerance " + exact_text(s.epsilon_start)
                    + "; accepted: a number above 0 and below --start-tolerance");
    }
    if (!s.types_file.empty()) {
        observed_data data;
        const std::string problem = read_types_file(s.types_file, data);
        // An empty text from the reader means success, and only then is data used.
        if (!problem.empty()) {
            return fail("--types-file: " + problem);
        }
        // Every type needs at least one individual, so a population capped at pop_limit could
        // never show this many types.
        if (data.types > s.pop_limit) {
            return fail("--types-file: '" + s.types_file + "' holds "
                        + std::to_string(data.types)
                        + " types, more than a simulated population of at most "
                        + std::to_string(s.pop_limit) + " individuals can hold (--population-limit)");
        }
        // The file's figures replace the defaults, so later code reads the observed data from the
        // same fields whichever way it was given.
        s.obs_types = data.types;
        s.obs_diversity = data.diversity;
        s.obs_counts = std::move(data.counts);
    } else if (s.obs_types > s.pop_limit) {
        return fail("--types: '" + std::to_string(s.obs_types)
                    + "' is more types than a simulated population of at most "
                    + std::to_string(s.pop_limit) + " individuals can hold; accepted: "
                    + integer_range_text(1, s.pop_limit) + " (--population-limit)");
    } else {
        // N types have a diversity of at most 1 - 1/N (all of one size);
        // a little above it is the rounding of a typed bound.
        const double most = 1.0 - 1.0 / static_cast<double>(s.obs_types);
        if (s.obs_diversity > most + 1e-12) {
            return fail("--diversity: '" + exact_text(s.obs_diversity) + "' is more than "
                        + std::to_string(s.obs_types) + " types can have; accepted: at most "
                        + exact_text(most) + " (1 - 1/types, with --types "
                        + std::to_string(s.obs_types) + ")");
        }
    }
    const double chance = mutation_below_birth_chance(s.priors);
    // Written as a negated comparison so that a chance that is not a number is refused as well.
    // Either prior may be a default, so the message quotes both.
    if (!(chance >= least_prior_chance)) {
        char shown[32];
        char least[32];
        std::snprintf(shown, sizeof shown, "%.3g", chance);
        std::snprintf(least, sizeof least, "%g", least_prior_chance);
        return fail("--birth-prior " + exact_text(p.birth_prior_shape) + ","
                    + exact_text(p.birth_prior_inv_scale) + " and --mutation-prior "
                    + exact_text(p.mutation_prior_shape) + "," + exact_text(p.mutation_prior_inv_scale)
                    + ": a mutation draw falls below the birth draw with chance " + shown
                    + ", and the prior draw keeps only such pairs; accepted: priors under which "
                      "that chance is at least "
                    + least);
    }
    // The action is still its initial run, since every other outcome has returned by now.
    return out;
}
