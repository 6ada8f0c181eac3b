#include "driver/report.hpp"

#include <iomanip>

#include "settings/text.hpp"

namespace abc {

namespace {

bool end_line(std::ostream& out)
{
    out << '\n' << std::flush;
    return static_cast<bool>(out);
}

}  // namespace

bool write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca,
                         int epsilon_digits)
{
    // Only the tolerance is printed with epsilon_digits; the numbers after it return to the
    // precision the stream came with.
    const std::streamsize usual = out.precision();
    out << std::setw(9) << ess << " " << std::setprecision(epsilon_digits) << epsilon
        << std::setprecision(static_cast<int>(usual)) << " " << nlive << " ";
    for (const double s : sigma) {
        out << s << " ";
    }
    out << " ";
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        if (k > 0) {
            out << " ";
        }
        // Dividing as doubles makes 3 of 4 print 0.75, and a pair of zero counts gives a NaN
        // rather than an integer division by zero.
        out << static_cast<double>(mcmca[k][1]) / static_cast<double>(mcmca[k][0]);
    }
    return end_line(out);
}

bool write_report(std::ostream& out, const population& pop, double cpu_seconds)
{
    out << " ";
    bool ok = end_line(out);
    // The particles' lines go out with one flush after the last: a flush
    // per line was a write to the system per particle, milliseconds at the
    // end of a large run that no thread can share. A failed write still
    // shows in the stream's state.
    for (std::int32_t p = 0; ok && p < particle_count(pop); ++p) {
        out << std::setw(3) << pop.birth[p] << " " << pop.mutation[p] << " " << pop.death[p]
            << '\n';
        ok = static_cast<bool>(out);
    }
    out << " ";
    ok = ok && end_line(out);
    out << "CPU Time";
    ok = ok && end_line(out);
    out << cpu_seconds;
    return ok && end_line(out);
}

bool write_progress_line(std::ostream& out, const iteration_record& r)
{
    return write_progress_line(out, r.ess, r.epsilon, r.nlive, r.sigma, r.mcmca,
                               digits_apart(r.epsilon, r.epsilon_before));
}

}  // namespace abc
