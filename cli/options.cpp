#include "cli/options.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/types_file.hpp"
#include "settings/checks.hpp"
#include "settings/text.hpp"

namespace abc {

namespace {

// CLI11's own errors, in the program's one-line form.
std::string usage_message(const CLI::ParseError& e, const CLI::App& app, command c)
{
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    if (std::string(e.get_name()) == "ArgumentMismatch") {
        const CLI::Option* opt = app.get_option_no_throw(name);
        if (opt != nullptr && opt->count() > 1) {
            return name + ": given more than once; give it once";
        }
        const option* o = name.size() > 2 ? find_option(name.substr(2), c) : nullptr;
        return name + ": needs a value" + (o != nullptr ? "; accepted: " + o->accepted : "");
    }
    return what;
}

// The observed data of the types file named in s, and a note on what the
// file looks like.
std::string read_observed(run_settings& s, std::vector<std::string>& notes)
{
    observed_data data;
    const std::string problem = read_types_file(s.types_file, data);
    if (!problem.empty()) {
        return "--types-file: " + problem;
    }
    if (!data.note.empty()) {
        notes.push_back("note: --types-file: " + data.note);
    }
    s.obs_types = data.types;
    s.obs_diversity = data.diversity;
    s.obs_counts = std::move(data.counts);
    return {};
}

// The settings checked together: a types file, when one is named, is read
// once what needs no observed data has passed. A resumed run keeps what it
// stored, so the options given beside --resume are judged on a copy with
// the defaults they bring (--method adaptive its resampling and
// correction), as a new run's would be.
std::string check_together(run_settings& s, const std::vector<std::string>& given,
                           std::vector<std::string>& notes, bool scored = true)
{
    run_settings resumed;
    if (!s.resume.empty()) {
        resumed = s;
        follow_defaults(resumed, given);
    }
    const run_settings& choices = s.resume.empty() ? s : resumed;
    std::string problem = check_choices(choices, given);
    // A stored run records every setting, --max-draws with moves too: only
    // the command line can name it where it does nothing.
    if (problem.empty() && choices.method == sampler_method::adaptive
        && choices.last_stage == last_stage_kind::moves && named(given, "max-draws")) {
        problem =
            "--max-draws: a setting of the importance stage, which --last-stage moves "
            "leaves out; accepted with --last-stage importance";
    }
    if (problem.empty() && !s.types_file.empty()) {
        problem = read_observed(s, notes);
    }
    if (problem.empty() && s.resume.empty() && scored) {
        problem = check_statistics(s, !s.types_file.empty());
    }
    if (problem.empty() && s.resume.empty()) {
        problem = check_observed(s, !s.types_file.empty());
    }
    return problem;
}

// CLI11 reads --name= with nothing after the = as --name alone, and then
// takes the next argument for the value: --output= --quiet would write a
// file named --quiet. Returns the message for the first such argument.
std::string empty_value(int argc, const char* const* argv, int from, command c)
{
    for (int i = from; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            break;
        }
        if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '='
            && a.find('=') == a.size() - 1) {
            const std::string name(a.substr(0, a.size() - 1));
            const option* o = find_option(std::string_view(name).substr(2), c);
            return name + ": an empty value after '='"
                 + (o != nullptr ? "; accepted: " + o->accepted : std::string());
        }
    }
    return {};
}

// Declares the command's options of the table in app, storing into v.
void declare(CLI::App& app, command c, option_values v)
{
    const run_settings defaults;
    const simulate_choices usual;
    for (const option& o : options()) {
        if (!takes(o, c)) {
            continue;
        }
        const std::string name = "--" + o.name;
        const std::string help =
            c == command::simulate && !o.simulate_help.empty() ? o.simulate_help : o.help;
        if (o.type_name.empty()) {
            app.add_flag_callback(
                   name, [&o, v]() { o.read("", v); }, help)
                ->group(o.group);
            continue;
        }
        // The check runs on the text as typed, on values of its own, before
        // the value is stored.
        app.add_option_function<std::string>(
               name, [&o, v](const std::string& text) { o.read(text, v); },
               help + " (" + o.accepted + ")")
            ->check(CLI::Validator(
                [&o](std::string& text) {
                    run_settings scratch;
                    simulate_choices choices;
                    return o.read(text, {scratch, choices});
                },
                ""))
            ->type_name(o.type_name)
            ->default_str(!o.has_default ? std::string()
                          : c == command::simulate && !o.simulate_default.empty()
                              ? o.simulate_default
                              : o.write({defaults, usual}))
            ->group(o.group);
    }
}

// Where an unknown option may have come from: the other command's, or a
// slip of the fingers.
std::string unknown_option(const std::string& typed, command c)
{
    std::string text = "unknown option " + quote(typed);
    const std::string name = typed.substr(0, typed.find('='));
    const std::size_t letters = name.find_first_not_of('-');
    if (letters != std::string::npos && letters <= 2) {
        const std::string bare = name.substr(letters);
        const command other = c == command::run ? command::simulate : command::run;
        const std::string near = nearest_option(bare, c);
        if (find_option(bare, other) != nullptr && find_option(bare, c) == nullptr) {
            text += std::string(c == command::run ? "; an option of abc_smc simulate"
                                                  : "; an option of a run, not of simulate");
        } else if (!near.empty()) {
            text += " (did you mean --" + near + "?)";
        }
    }
    return text + "; see --help for the options";
}

const char* const exit_statuses =
    "Exit status: 0 success; 1 the run failed: it could not go on toward its target (a "
    "crossing that failed, a fault), or standard output, the CSV or the history could not be "
    "written, or memory ran out (the message says what keeps the work done); 2 a bad option, "
    "bad observed data or a file that cannot serve; 128 + N when signal N ended the run.";

const char* const run_examples =
    "Examples:\n"
    "  abc_smc --types-file my_sample.txt --sample-size 200 --population-limit 100000 \\\n"
    "      --method adaptive --streams per-particle --db run.db --output posterior.csv \\\n"
    "      --print summary\n"
    "  abc_smc --resume run.db --output posterior.csv --print summary\n";

const char* const simulate_examples =
    "Examples:\n"
    "  abc_smc simulate --from posterior.csv --replicates 20 --output predictive.csv \\\n"
    "      --counts counts.txt\n"
    "  abc_smc simulate --birth 1 --mutation 0.1 --death 0.3 --replicates 100 \\\n"
    "      --population-limit 2000 --sample-size 200\n";

// The observed data a run analyses when none are given are the reference
// analysis's; a run that sets the model but not the data has most likely
// left its data out.
std::string builtin_data_note(const run_settings& s, const std::vector<std::string>& given)
{
    if (!s.resume.empty() || named(given, "types") || named(given, "types-file")) {
        return {};
    }
    for (const std::string& g : given) {
        const option* o = find_option(g);
        if (o != nullptr && o->group == "Model") {
            return "note: no observed data given (--types-file FILE, or --types and "
                   "--diversity): the run analyses the built-in data, "
                 + std::to_string(s.obs_types) + " types at diversity "
                 + exact_text(s.obs_diversity);
        }
    }
    return {};
}

// Edits between two names: letters left out, added or changed, and two
// neighbours swapped (optimal string alignment).
std::size_t edits_between(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Parses, and fills what was given; "" to go on, or "help" / "version" /
// the one-line message of a usage error in `text` with the action.
template <class Outcome>
bool parse_app(CLI::App& app, command c, int argc, const char* const* argv, int help_width,
               Outcome& out)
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
        if (!printed(wrap_help(app.help(), help_width))) {
            return false;
        }
    } catch (const CLI::CallForVersion&) {
        if (!printed(std::string("abc_smc ") + program_version() + "\n")) {
            return false;
        }
    } catch (const CLI::ParseError& e) {
        out.action = Outcome::usage_error;
        out.text = usage_message(e, app, c);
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
                     ? unknown_option(a, c)
                     : "unexpected argument " + quote(a)
                           + "; the program takes options only, see --help";
        return false;
    }
    return out.action != Outcome::printed;
}

}  // namespace

parse_outcome parse_options(int argc, const char* const* argv, int help_width)
{
    parse_outcome out;
    out.text = empty_value(argc, argv, 1, command::run);
    if (!out.text.empty()) {
        out.action = parse_outcome::usage_error;
        return out;
    }
    CLI::App app{
        "Approximate Bayesian computation of the birth, mutation and death rates of a "
        "stochastic type process, by an adaptive sequential Monte Carlo sampler.\n"
        "Without options it runs the reference analysis: 328 types, diversity 0.99344.\n"
        "abc_smc simulate --help: simulations at given rates, the prior's or a posterior "
        "sample's.",
        "abc_smc"};
    app.allow_extras();
    app.set_version_flag("--version", std::string("abc_smc ") + program_version());
    app.footer(std::string(run_examples) + "\n" + exit_statuses);
    app.get_formatter()->column_width(34);
    simulate_choices unused;
    declare(app, command::run, {out.settings, unused});
    if (!parse_app(app, command::run, argc, argv, help_width, out)) {
        return out;
    }
    // A resumed run keeps what it stored.
    if (out.settings.resume.empty()) {
        follow_defaults(out.settings, out.given);
    }
    std::string problem = check_together(out.settings, out.given, out.notes);
    if (!problem.empty()) {
        out.action = parse_outcome::usage_error;
        out.text = std::move(problem);
    } else if (out.settings.resume.empty()) {
        for (std::string note :
             {builtin_data_note(out.settings, out.given), events_note(out.settings, out.given)}) {
            if (!note.empty()) {
                out.notes.push_back(std::move(note));
            }
        }
    }
    return out;
}

simulate_outcome parse_simulate(int argc, const char* const* argv, int help_width)
{
    simulate_outcome out;
    simulate_request& r = out.request;
    run_settings& s = r.settings;
    const simulate_choices& c = r.choices;
    // Named streams, one per simulation.
    s.layout = stream_layout::per_particle;
    out.text = empty_value(argc, argv, 2, command::simulate);
    if (!out.text.empty()) {
        out.action = simulate_outcome::usage_error;
        return out;
    }
    CLI::App app{
        "Simulations of the model, one row each: the rates, the types, diversity, "
        "individuals and events of the population (or of its sample) where it stopped, "
        "whether it died out, and its distance to the observed data when these are "
        "given. Rates from --birth, --mutation and --death, from the priors "
        "(--from-prior), or from every particle of a run's final sample (--from): the "
        "posterior predictive.",
        "abc_smc simulate"};
    app.allow_extras();
    app.set_version_flag("--version", std::string("abc_smc ") + program_version());
    app.footer(std::string(simulate_examples) + "\n" + exit_statuses);
    app.get_formatter()->column_width(34);
    declare(app, command::simulate, {s, r.choices});
    if (!parse_app(app, command::simulate, argc - 1, argv + 1, help_width, out)) {
        return out;
    }
    follow_simulate_defaults(s, out.given);
    const auto has = [&out](std::string_view name) { return named(out.given, name); };
    const int rates_given = has("birth") + has("mutation") + has("death");
    const int sources = (rates_given > 0) + c.from_prior + !c.from.empty();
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
    if (!c.from.empty()) {
        for (const std::string& g : out.given) {
            const option* o = find_option(g, command::simulate);
            // The type draw changes the digits, not the model.
            if (o != nullptr && o->for_run && o->recorded && g != "seed" && g != "type-draw") {
                return fail("--" + g + ": --from simulates with the run's own model and data; "
                            "accepted with --from: --replicates, --seed, --type-draw, "
                            "--threads, --output, --counts, --quiet");
            }
        }
        return out;
    }
    events_follow_limit(s, out.given);
    if (!has("distance")) {
        const option* d = find_option("distance", command::simulate);
        simulate_choices unused;
        d->read(d->default_for(s), {s, unused});
    }
    r.observed = has("types") || has("types-file");
    if (!r.observed) {
        // No data to score against: the reference data would mean nothing
        // here, and no distance is written.
        s.obs_types = 1;
        s.obs_diversity = 0.0;
    }
    std::string problem = check_together(s, out.given, out.notes, r.observed);
    if (!problem.empty()) {
        return fail(std::move(problem));
    }
    if (std::string note = events_note(s, out.given); !note.empty()) {
        out.notes.push_back(std::move(note));
    }
    return out;
}

std::string nearest_option(std::string_view typed, command c)
{
    std::vector<std::string> names{"help", "version"};
    for (const option& o : options()) {
        if (takes(o, c)) {
            names.push_back(o.name);
        }
    }
    const std::size_t most = typed.size() <= 4 ? 1 : 2;
    std::string near;
    std::size_t fewest = most + 1;
    bool tie = false;
    for (const std::string& name : names) {
        const std::size_t edits = edits_between(typed, name);
        if (edits < fewest) {
            near = name;
            fewest = edits;
            tie = false;
        } else if (edits == fewest) {
            tie = true;
        }
    }
    if (!near.empty()) {
        return tie ? std::string() : near;
    }
    // A name cut short.
    for (const std::string& name : names) {
        if (typed.size() >= 3 && name.rfind(typed, 0) == 0) {
            if (!near.empty()) {
                return {};
            }
            near = name;
        }
    }
    return near;
}

std::string wrap_help(std::string_view text, int width)
{
    const std::size_t most = static_cast<std::size_t>(std::max(width, 40));
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool broken = end != std::string_view::npos;
        end = broken ? end : text.size();
        std::string_view rest = text.substr(at, end - at);
        at = end + 1;
        // A broken line goes on under its text: an option's help, after
        // the gap of two spaces or more that follows the option's name.
        const std::size_t lead = std::min(rest.find_first_not_of(' '), rest.size());
        std::size_t indent = lead;
        const std::size_t gap = rest.find("  ", lead);
        if (lead > 0 && gap != std::string_view::npos) {
            indent = std::min(rest.find_first_not_of(' ', gap), rest.size());
        }
        // Too narrow to go on under the help: a little in from the line.
        if (indent + 24 > most) {
            indent = lead + 4;
        }
        std::size_t room = most;
        std::size_t from = lead;  // no break within the leading spaces
        while (rest.size() > room) {
            std::size_t cut = rest.rfind(' ', room);
            if (cut == std::string_view::npos || cut <= from) {
                cut = rest.find(' ', room);
                if (cut == std::string_view::npos) {
                    break;
                }
            }
            const std::size_t next = rest.find_first_not_of(' ', cut);
            if (next == std::string_view::npos) {
                break;
            }
            out += rest.substr(0, cut);
            out += '\n';
            out.append(indent, ' ');
            rest = rest.substr(next);
            room = most - indent;
            from = 0;
        }
        out += rest;
        if (broken) {
            out += '\n';
        }
    }
    return out;
}

}  // namespace abc
