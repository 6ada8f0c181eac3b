#include "settings/record.hpp"

#include "settings/checks.hpp"
#include "settings/text.hpp"

namespace abc {

namespace {

// The option's entry, or none for a file not given (or a setting of the
// other sampler).
bool entry_of(const option& o, option_view v, option_view defaults, setting_entry& e,
              command c = command::run)
{
    const std::string value = o.write(v);
    if (value.empty()) {
        return false;
    }
    const std::string usual = c == command::simulate && !o.simulate_default.empty()
                                ? o.simulate_default
                            : o.default_for ? o.default_for(v.run)
                                            : o.write(defaults);
    // The events cap that followed a limit other than the default's was
    // left to the program too, but derived from that limit.
    const bool followed =
        o.name == "max-events" && v.run.max_events == default_max_events(v.run.pop_limit);
    e = {o.name, value, value == usual || followed,
         followed && value != usual ? "population-limit" : ""};
    return true;
}

bool observed_setting(std::string_view name)
{
    return name == "types" || name == "diversity" || name == "types-file";
}

}  // namespace

std::vector<setting_entry> describe_settings(const run_settings& s)
{
    const run_settings defaults;
    std::vector<setting_entry> entries;
    for (const option& o : options()) {
        setting_entry e;
        if (o.for_run && o.recorded && entry_of(o, view_of(s), view_of(defaults), e)) {
            entries.push_back(std::move(e));
        }
    }
    return entries;
}

std::vector<setting_entry> describe_simulate_settings(const run_settings& s,
                                                      const simulate_choices& c, bool observed)
{
    const std::string rates = !c.from.empty() ? "every particle of " + c.from
                            : c.from_prior
                                ? std::string("drawn from the priors")
                                : "birth " + exact_text(c.birth) + ", mutation "
                                      + exact_text(c.mutation) + ", death " + exact_text(c.death);
    std::vector<setting_entry> entries{{"rates", rates, false}};
    const run_settings defaults;
    const simulate_choices usual;
    for (const option& o : options()) {
        setting_entry e;
        if (o.for_simulate && o.recorded && (observed || !observed_setting(o.name))
            && entry_of(o, {s, c}, {defaults, usual}, e, command::simulate)) {
            entries.push_back(std::move(e));
        }
    }
    if (!observed) {
        entries.push_back({"observed data", "none given: no distance", false});
    }
    return entries;
}

bool recorded_setting(std::string_view name)
{
    const option* o = find_option(name);
    return o != nullptr && o->recorded;
}

bool stopping_setting(std::string_view name)
{
    const option* o = find_option(name);
    return o != nullptr && o->stopping;
}

void take_stopping_rules(const run_settings& from, const std::vector<std::string>& given,
                         run_settings& to)
{
    simulate_choices unused;
    for (const option& o : options()) {
        if (o.for_run && o.stopping && named(given, o.name)) {
            o.copy(view_of(from), {to, unused});
        }
    }
    to.finish = from.finish;
}

void take_unrecorded(const run_settings& from, run_settings& to)
{
    simulate_choices unused;
    for (const option& o : options()) {
        if (o.for_run && !o.recorded) {
            o.copy(view_of(from), {to, unused});
        }
    }
}

std::string settings_from_entries(std::span<const setting_entry> entries, run_settings& s)
{
    s = run_settings{};
    simulate_choices unused;
    std::vector<std::string> given;
    for (const setting_entry& e : entries) {
        const option* o = find_option(e.name);
        if (o == nullptr || !o->recorded) {
            return "--" + e.name + ": not a setting of this program";
        }
        std::string problem = o->read(e.value, {s, unused});
        if (!problem.empty()) {
            return "--" + e.name + ": " + problem;
        }
        // The numbers a stored types file gave are stored beside it.
        if (e.name != "types-file") {
            given.push_back(e.name);
        }
    }
    return check_settings(s, given);
}

}  // namespace abc
