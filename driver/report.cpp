#include "driver/report.hpp"

#include "driver/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

bool end_line(std::ostream& out)
{
    out << '\n' << std::flush;
    return static_cast<bool>(out);
}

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

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

bool write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca)
{
    out << std::setw(9) << ess << " " << epsilon << " " << nlive << " ";
    for (const double s : sigma) {
        out << s << " ";
    }
    out << " ";
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        if (k > 0) {
            out << " ";
        }
        out << static_cast<double>(mcmca[k][1]) / static_cast<double>(mcmca[k][0]);
    }
    return end_line(out);
}

bool write_report(std::ostream& out, const population& pop, double cpu_seconds)
{
    out << " ";
    bool ok = end_line(out);
    for (std::int32_t p = 0; ok && p < particle_count(pop); ++p) {
        out << std::setw(3) << pop.birth[p] << " " << pop.mutation[p] << " " << pop.death[p];
        ok = end_line(out);
    }
    out << " ";
    ok = ok && end_line(out);
    out << "CPU Time";
    ok = ok && end_line(out);
    out << cpu_seconds;
    return ok && end_line(out);
}

std::string sample_csv(const run_settings& s, const sampler_state& state)
{
    const population& pop = state.pop;
    std::string text = std::string("# abc_smc ") + program_version() + "\n";
    text += "# the final sample: one row per particle, all of equal weight\n";
    for (const setting_entry& e : describe_settings(s)) {
        text += "# " + e.name + " = " + one_line(e.value) + (e.is_default ? " (default)" : "")
              + "\n";
    }
    text += "# iterations = " + std::to_string(state.iteration) + "\n";
    text += "# final tolerance = " + exact_text(state.epsilon)
          + (state.done ? " (the target)\n" : " (above the target: --max-iterations ended the run)\n");
    text += "birth,mutation,death\n";
    char row[128];
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", pop.birth[p], pop.mutation[p],
                      pop.death[p]);
        text += row;
    }
    return text;
}

std::string check_output_path(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return "'" + path + "' is a directory";
    }
    std::string name = temp_pattern(path);
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return system_error("cannot create a file beside '" + path + "'");
    }
    close(fd);
    unlink(name.c_str());
    return {};
}

std::string write_output_file(const std::string& path, const std::string& content)
{
    std::string name = temp_pattern(path);
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return system_error("cannot create a file beside '" + path + "'");
    }
    // mkstemp makes the file private; the result gets a new file's usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    std::string problem;
    std::size_t done = 0;
    while (problem.empty() && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR) {
            problem = system_error("cannot write '" + name + "'");
        } else if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    if (problem.empty() && fchmod(fd, 0666 & ~mask) != 0) {
        problem = system_error("cannot set the mode of '" + name + "'");
    }
    if (problem.empty() && fsync(fd) != 0) {
        problem = system_error("cannot write '" + name + "'");
    }
    if (close(fd) != 0 && problem.empty()) {
        problem = system_error("cannot write '" + name + "'");
    }
    if (problem.empty() && std::rename(name.c_str(), path.c_str()) != 0) {
        problem = system_error("cannot rename '" + name + "' to '" + path + "'");
    }
    if (!problem.empty()) {
        unlink(name.c_str());
    }
    return problem;
}
