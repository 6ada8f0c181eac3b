#include "store/sample_csv.hpp"

#include <cstdio>

#include "sampler/text.hpp"

namespace {

// A file name on one comment line: backslashes and line breaks escaped.
std::string one_line(std::string_view s)
{
    std::string t;
    for (const char c : s) {
        if (c == '\\') {
            t += "\\\\";
        } else if (c == '\n') {
            t += "\\n";
        } else if (c == '\r') {
            t += "\\r";
        } else {
            t += c;
        }
    }
    return t;
}

}  // namespace

std::string sample_csv(const run_settings& s, std::span<const setting_entry> settings,
                       const sampler_state& state)
{
    const population& pop = state.pop;
    std::string text = std::string("# abc_smc ") + program_version() + "\n";
    text += "# the final sample: one row per particle, all of equal weight\n";
    for (const setting_entry& e : settings) {
        text += "# " + e.name + " = " + one_line(e.value) + (e.is_default ? " (default)" : "")
              + "\n";
    }
    text += "# iterations = " + std::to_string(state.iteration) + "\n";
    text += "# final tolerance = " + exact_text(state.epsilon)
          + (state.reached_target ? " (the target)\n" : " (above the target: --max-iterations ended the run)\n");
    char share[64];
    std::snprintf(share, sizeof share, "%.6g", died_out_share(pop, s));
    text += std::string("# died-out share = ") + share
          + " (of the replicates behind the sample, those whose population died out, at the "
            "distance "
          + exact_text(extinct_distance(s))
          + (extinct_distance(s) < state.epsilon ? ", below the final tolerance: hits whatever the rates)\n"
                                                 : ", not below the final tolerance)\n");
    text += "birth,mutation,death\n";
    char row[128];
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", pop.birth[p], pop.mutation[p],
                      pop.death[p]);
        text += row;
    }
    return text;
}
