/*
 * Works on the particle population between simulations and turns the whole sampler state into
 * bytes and back. The hit counts link the steps: a positive count marks a live particle, zero a
 * dead one and a negative one a failed prior draw. A new tolerance is chosen from the stored
 * distances first, and reweighting with it then updates the counts and log weights that the next
 * choice reads.
 */
#include "driver/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

std::int32_t count_live(std::span<const std::int32_t> nhit)
{
    std::int32_t nlive = 0;
    for (const std::int32_t h : nhit) {
        if (h > 0) {
            ++nlive;
        }
    }
    return nlive;
}

// Returns the lowest index with a negative hit count, or -1 when there is none.
std::int32_t failed_prior_draw(const population& pop)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] < 0) {
            return p;
        }
    }
    return -1;
}

double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive)
{
    double epsilon = next_tolerance(level, pop.dist, pop.nhit, nlive);
    const auto any_below = [&pop](double e) {
        for (const double d : pop.dist.values) {
            if (e > d) {
                return true;
            }
        }
        return false;
    };
    // A tolerance with no distance strictly below it would leave no hits. If every distance is 2
    // and the quantile is 2, a previous tolerance of 5 gives 5 minus epsilon_step instead, which 2
    // still passes.
    if (!any_below(epsilon)) {
        epsilon = epsilon_prev - epsilon_step;
    }
    if (epsilon < epsilon_prev) {
        return epsilon;
    }
    // The quantile lies on a point mass within 1e-6 below the previous
    // tolerance (every population that dies out scores the same distance),
    // or the step is finer than the previous tolerance can show: the same
    // tolerance again would repeat the same iteration for ever. The largest
    // best distance of a live particle strictly below the previous tolerance
    // drops the point mass out, since a distance equal to the tolerance is
    // no hit.
    double below = -std::numeric_limits<double>::infinity();
    // With best distances 0.2, 0.5 and 0.7 and a previous tolerance of 0.7, this picks 0.5, so the
    // particle at 0.2 keeps its hits.
    for (std::int32_t p = 0; p < pop.dist.npart; ++p) {
        if (pop.nhit[p] > 0) {
            double m = pop.dist[0][p];
            for (std::int32_t r = 1; r < pop.dist.nrep; ++r) {
                m = std::min(m, pop.dist[r][p]);
            }
            if (m < epsilon_prev && m > below) {
                below = m;
            }
        }
    }
    // Without such a distance, the next double towards zero still makes a positive tolerance
    // strictly smaller.
    return std::isfinite(below) ? below : std::nextafter(epsilon_prev, 0.0);
}

void reweight(population& pop, double epsilon)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] > 0) {
            const std::int32_t hits = count_within(pop.dist, epsilon, p);
            if (hits > 0) {
                // The weight scales by the share of hits kept: going from 4 hits to 2 adds
                // log(0.5), about -0.69. The old count is the divisor, so it must be replaced only
                // afterwards.
                pop.logw[p] += std::log(static_cast<double>(hits) / static_cast<double>(pop.nhit[p]));
                pop.nhit[p] = hits;
                continue;
            }
            pop.nhit[p] = 0;
        }
        // Reached by particles that just lost their last hit and by those without hits before; a
        // negative count stays negative.
        pop.logw[p] = dead_logw;
    }
}

namespace {

// Appends the object's memory as it stands, in the machine's own byte order, so T must be
// trivially copyable.
template <class T>
void put(std::vector<std::uint8_t>& out, const T& x)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
    out.insert(out.end(), b, b + sizeof x);
}

template <class T>
void put_all(std::vector<std::uint8_t>& out, std::span<const T> xs)
{
    for (const T& x : xs) {
        put(out, x);
    }
}

// Reads values in order; ok turns false at the first one past the end.
struct reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool ok = true;

    template <class T>
    void get(T& x)
    {
        // at never passes the end, so the subtraction cannot wrap. After a failure every later
        // read leaves its target untouched.
        if (!ok || in.size() - at < sizeof x) {
            ok = false;
            return;
        }
        std::memcpy(&x, in.data() + at, sizeof x);
        at += sizeof x;
    }
    template <class T>
    void get_all(std::span<T> xs)
    {
        for (T& x : xs) {
            get(x);
        }
    }
};

}  // namespace

// No lengths or tags are written, so the order here must match state_from_bytes exactly, and the
// reader must already know the population's dimensions.
std::vector<std::uint8_t> state_bytes(const sampler_state& state)
{
    std::vector<std::uint8_t> out;
    const population& pop = state.pop;
    put_all<double>(out, pop.birth);
    put_all<double>(out, pop.mutation);
    put_all<double>(out, pop.death);
    put_all<double>(out, pop.logw);
    put_all<std::int32_t>(out, pop.nhit);
    put_all<double>(out, pop.dist.values);
    put_all<double>(out, state.counters.sigma);
    for (const auto& k : state.counters.mcmca) {
        put_all<std::int64_t>(out, k);
    }
    put_all<std::int64_t>(out, state.counters.resr);
    put(out, state.counters.ess);
    put(out, state.epsilon);
    put(out, state.iteration);
    put(out, static_cast<std::int32_t>(state.done));
    put(out, state.simulations);
    const std::vector<std::uint8_t> stream = stream_bytes(state.stream);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

bool state_from_bytes(std::span<const std::uint8_t> bytes, std::int32_t npart, std::int32_t nrep,
                      sampler_state& to)
{
    sampler_state s;
    s.pop = make_population(npart, nrep);
    reader r{bytes};
    r.get_all<double>(s.pop.birth);
    r.get_all<double>(s.pop.mutation);
    r.get_all<double>(s.pop.death);
    r.get_all<double>(s.pop.logw);
    r.get_all<std::int32_t>(s.pop.nhit);
    r.get_all<double>(s.pop.dist.values);
    r.get_all<double>(s.counters.sigma);
    for (auto& k : s.counters.mcmca) {
        r.get_all<std::int64_t>(k);
    }
    r.get_all<std::int64_t>(s.counters.resr);
    r.get(s.counters.ess);
    r.get(s.epsilon);
    r.get(s.iteration);
    std::int32_t done = 0;
    r.get(done);
    s.done = done != 0;
    r.get(s.simulations);
    // The random stream comes last because it is given all the bytes that remain.
    if (!r.ok || !restore_stream(bytes.subspan(r.at), s.stream)) {
        return false;
    }
    // The target is replaced only once everything has been read, so a failed call leaves it
    // unchanged.
    to = std::move(s);
    return true;
}
