#include "driver/simulate.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "driver/program.hpp"
#include "driver/signals.hpp"
#include "sampler/sampler.hpp"
#include "sampler/simulations.hpp"
#include "sampler/text.hpp"
#include "store/history.hpp"
#include "store/safe_file.hpp"
#include "store/sample_csv.hpp"

namespace {

// Rows simulated and written at a time: a few megabytes, however many rows
// are asked for.
constexpr std::int64_t chunk_rows = 65536;

// The particles of a run's final sample and the run's settings, from its
// CSV sample or its history.
std::string read_final_sample(const std::string& path, run_settings& s,
                              std::vector<std::array<double, 3>>& particles)
{
    std::vector<setting_entry> recorded;
    std::string problem;
    stored_run run;
    history_handle h;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char magic[16] = {};
    const bool sqlite = f != nullptr && std::fread(magic, 1, 16, f) == 16
                     && std::string(magic, 15) == "SQLite format 3";
    if (f != nullptr) {
        std::fclose(f);
    }
    if (sqlite) {
        h = open_history(path, run, problem);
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
        }
        particles = std::move(sample.rows);
    }
    problem = settings_from_entries(recorded, s);
    if (!problem.empty()) {
        return quote(path) + ": its settings are not valid: " + problem;
    }
    if (sqlite) {
        problem = read_state(*h, s, run);
        if (!problem.empty()) {
            return quote(path) + " is damaged: " + problem;
        }
        for (std::int32_t p = 0; p < particle_count(run.state.pop); ++p) {
            particles.push_back({run.state.pop.birth[p], run.state.pop.mutation[p],
                                 run.state.pop.death[p]});
        }
    }
    return {};
}

std::string csv_row(std::int64_t index, std::int64_t particle, const simulation_row& row,
                    bool observed)
{
    char text[320];
    const simulation_result& r = row.result;
    int n = std::snprintf(text, sizeof text, "%lld,", static_cast<long long>(index));
    if (particle >= 0) {
        n += std::snprintf(text + n, sizeof text - n, "%lld,", static_cast<long long>(particle));
    }
    n += std::snprintf(text + n, sizeof text - n, "%.17g,%.17g,%.17g,%d,%.17g,%d,%lld,%d",
                       row.birth, row.mutation, row.death, r.types, r.diversity, r.individuals,
                       static_cast<long long>(r.events), r.died_out ? 1 : 0);
    if (observed) {
        n += std::snprintf(text + n, sizeof text - n, ",%.17g", r.distance);
    }
    return std::string(text, static_cast<std::size_t>(n)) + "\n";
}

}  // namespace

int simulate_main(int argc, const char* const* argv, std::ostream& out)
{
    const simulate_outcome parsed = parse_simulate(argc, argv);
    if (parsed.action == simulate_outcome::usage_error) {
        say("simulate: " + parsed.text);
        return EXIT_USAGE;
    }
    if (parsed.action == simulate_outcome::printed) {
        out << parsed.text << std::flush;
        return out ? EXIT_SUCCESS : EXIT_RUN_FAILED;
    }
    if (!parsed.note.empty()) {
        say("simulate: " + parsed.note);
    }
    const simulate_request& request = parsed.request;
    run_settings s = request.settings;
    std::vector<std::array<double, 3>> particles;
    bool observed = request.observed;
    if (!request.from.empty()) {
        const std::string problem = read_final_sample(request.from, s, particles);
        if (!problem.empty()) {
            say("simulate: --from: " + problem);
            return EXIT_USAGE;
        }
        s.seed = request.settings.seed;
        s.threads = request.settings.threads;
        s.output = request.settings.output;
        observed = true;
        if (!s.output.empty() && same_file(s.output, request.from)) {
            say("simulate: --output: " + quote(s.output)
                + " is the --from sample, which the simulations would overwrite; accepted: "
                  "another file");
            return EXIT_USAGE;
        }
    }
    const std::string conflict = conflicting_files(s, "");
    if (!conflict.empty()) {
        say("simulate: " + conflict);
        return EXIT_USAGE;
    }
    const std::int64_t per = request.replicates;
    const std::int64_t rows =
        request.from.empty() ? per : per * static_cast<std::int64_t>(particles.size());
    const std::int32_t threads = s.threads > 0 ? s.threads : machine_cores();

    output_file file;
    const bool to_file = !s.output.empty();
    if (to_file) {
        const std::string problem = open_output(s.output, file);
        if (!problem.empty()) {
            say("simulate: --output: " + problem);
            close_output(file, false);
            return EXIT_USAGE;
        }
    }
    std::string problem;
    const auto emit = [&](const std::string& text) {
        if (!problem.empty()) {
            return;
        }
        if (to_file) {
            problem = write_output(file, text);
        } else if (!(out << text << std::flush)) {
            problem = "cannot write the simulations (standard output failed)";
        }
    };

    std::string head = std::string("# abc_smc ") + program_version() + " simulate\n";
    const std::string rates =
        !request.from.empty() ? "every particle of " + request.from
        : request.from_prior  ? std::string("drawn from the priors")
                              : "birth " + exact_text(request.birth) + ", mutation "
                                    + exact_text(request.mutation) + ", death "
                                    + exact_text(request.death);
    head += setting_line({"rates", rates, false});
    head += setting_line({"replicates", std::to_string(per), false});
    for (const setting_entry& e : describe_model_settings(s)) {
        if (observed || (e.name != "types" && e.name != "diversity" && e.name != "types-file")) {
            head += setting_line(e);
        }
    }
    if (!observed) {
        head += "# observed data = none given: no distance\n";
    }
    head += std::string("simulation,") + (request.from.empty() ? "" : "particle,")
          + "birth,mutation,death,types,diversity,individuals,events,died_out"
          + (observed ? ",distance" : "") + "\n";
    emit(head);

    install_stop_handlers();
    const stop_request stop{&stop_flag()};
    std::vector<simulation_row> chunk;
    for (std::int64_t first = 0; first < rows && problem.empty() && !stop(); first += chunk_rows) {
        const std::int64_t n = std::min(chunk_rows, rows - first);
        chunk.assign(static_cast<std::size_t>(n), simulation_row{});
        for (std::int64_t k = 0; k < n; ++k) {
            simulation_row& row = chunk[static_cast<std::size_t>(k)];
            if (!request.from.empty()) {
                const auto& p = particles[static_cast<std::size_t>((first + k) / per)];
                row.birth = p[0];
                row.mutation = p[1];
                row.death = p[2];
            } else if (!request.from_prior) {
                row.birth = request.birth;
                row.mutation = request.mutation;
                row.death = request.death;
            }
        }
        simulate_rows(chunk, static_cast<std::uint64_t>(first), request.from_prior, s, threads,
                      stop);
        if (stop()) {
            break;
        }
        std::string text;
        for (std::int64_t k = 0; k < n; ++k) {
            const simulation_row& row = chunk[static_cast<std::size_t>(k)];
            if (!row.drawn) {
                problem = "the prior draw of row " + std::to_string(first + k)
                        + " found no mutation below birth";
                break;
            }
            text += csv_row(first + k, request.from.empty() ? -1 : (first + k) / per, row,
                            observed);
        }
        emit(text);
    }
    if (stop()) {
        if (to_file) {
            close_output(file, false);
        }
        say("simulate: interrupted by signal " + std::to_string(stop_signal())
            + "; nothing was kept");
        return 128 + stop_signal();
    }
    if (to_file) {
        const std::string closing = close_output(file, problem.empty());
        if (problem.empty()) {
            problem = closing;
        }
    }
    if (!problem.empty()) {
        say("simulate: " + problem);
        return EXIT_RUN_FAILED;
    }
    return EXIT_SUCCESS;
}
