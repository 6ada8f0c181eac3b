#include "store/final_sample.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <utility>

#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/history.hpp"
#include "store/history_file.hpp"
#include "store/sample_csv.hpp"

namespace abc {

namespace {

// What the program holds of a particle's rates: each finite and above 0,
// mutation below birth.
std::string check_rates(const std::array<double, 3>& rates)
{
    const char* names[] = {"birth", "mutation", "death"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!(std::isfinite(rates[k]) && rates[k] > 0)) {
            return std::string(names[k]) + " rate " + exact_text(rates[k])
                 + " is not a finite number above 0";
        }
    }
    if (rates[1] >= rates[0]) {
        return "mutation rate " + exact_text(rates[1]) + " is not below the birth rate "
             + exact_text(rates[0]);
    }
    return {};
}

// The scales of a sample's "# distance scales" line: the scaled distance's,
// in the order of its statistics; what is wrong, or "".
std::string scales_of_line(const std::string& value, std::size_t count,
                           std::vector<double>& scales)
{
    const std::string numbers = value.substr(0, value.find(' '));
    for (const std::string_view field : comma_fields(numbers)) {
        double x = 0;
        const auto r = std::from_chars(field.data(), field.data() + field.size(), x);
        if (r.ec != std::errc() || r.ptr != field.data() + field.size() || !std::isfinite(x)
            || !(x > 0)) {
            return "its '# distance scales' line " + quote(value)
                 + " is not a list of numbers above 0";
        }
        scales.push_back(x);
    }
    if (scales.size() != count) {
        return "its '# distance scales' line holds " + std::to_string(scales.size())
             + " scales for its " + std::to_string(count) + " statistics";
    }
    return {};
}

}  // namespace

std::string read_final_sample(const std::string& path, run_settings& s,
                              std::vector<std::array<double, 3>>& particles,
                              std::vector<double>& scales)
{
    std::string scales_line;
    std::vector<setting_entry> recorded;
    std::string problem;
    stored_run run;
    history_handle h;
    const bool sqlite = looks_like_sqlite(path);
    if (sqlite) {
        h = open_history(path, run, problem, history_access::read);
        if (!h) {
            return problem;
        }
        if (!run.finished) {
            return quote(path) + " holds an unfinished run; --resume it to its end first";
        }
        recorded = run.settings;
    } else {
        sample_file sample;
        problem = read_sample_csv(path, sample);
        if (!problem.empty()) {
            return problem;
        }
        for (const setting_entry& e : sample.lines) {
            if (recorded_setting(e.name)) {
                recorded.push_back(e);
            }
            if (e.name == "distance scales") {
                scales_line = e.value;
            }
        }
        // Without its # lines a sample would be simulated with the default
        // model and data, which are not the run's.
        if (recorded.empty()) {
            return quote(path)
                 + " holds none of the run's # settings lines; --from needs a "
                   "sample as --output wrote it, or the run's history";
        }
        particles = std::move(sample.rows);
        for (std::size_t p = 0; p < particles.size(); ++p) {
            problem = check_rates(particles[p]);
            if (!problem.empty()) {
                return quote(path) + " particle " + std::to_string(p) + " (row "
                     + std::to_string(p + 1) + " after the header): " + problem;
            }
        }
    }
    problem = settings_from_entries(recorded, s);
    if (!problem.empty()) {
        return quote(path) + ": its settings are not valid: " + problem;
    }
    if (!sqlite && particles.size() != static_cast<std::size_t>(s.npart)) {
        return quote(path) + " holds " + std::to_string(particles.size())
             + " particles, and its '# particles' line says " + std::to_string(s.npart)
             + "; the file may be cut short or edited";
    }
    if (sqlite) {
        s.obs_counts = run.observed_counts;
        problem = read_state(*h, s, run);
        if (!problem.empty()) {
            return quote(path) + " is damaged: " + problem;
        }
        for (std::int32_t p = 0; p < particle_count(run.state.pop); ++p) {
            particles.push_back({run.state.pop.birth[p], run.state.pop.mutation[p],
                                 run.state.pop.death[p]});
        }
        scales = run.state.scales;
    } else if (s.distance == distance_kind::scaled) {
        if (scales_line.empty()) {
            return quote(path)
                 + " is a sample of the scaled distance without its '# distance "
                   "scales' line; the file may be cut short or edited";
        }
        problem = scales_of_line(scales_line, s.statistics.size(), scales);
        if (!problem.empty()) {
            return quote(path) + ": " + problem;
        }
    }
    return {};
}

}  // namespace abc
