#include "sampler/state_bytes.hpp"

namespace abc {

void put_state(byte_writer& out, const sampler_state& state)
{
    const population& pop = state.pop;
    out.put_all<double>(pop.birth);
    out.put_all<double>(pop.mutation);
    out.put_all<double>(pop.death);
    out.put_all<double>(pop.logw);
    out.put_all<std::int32_t>(pop.nhit);
    out.put_all<double>(pop.dist.values);
    out.put_all<double>(state.counters.sigma);
    for (const auto& k : state.counters.mcmca) {
        out.put_all<std::int64_t>(k);
    }
    out.put_all<std::int64_t>(state.counters.resr);
    out.put(state.counters.ess);
    out.put(state.epsilon);
    out.put(state.iteration);
    out.put(static_cast<std::int32_t>(state.reached_target));
    out.put(state.simulations);
    out.put(static_cast<std::int32_t>(state.stopped_by));
    out.put(state.crossing.lower);
    out.put(state.crossing.upper);
    out.put(state.crossing.alpha);
    out.put(state.crossing.from);
    out.put(state.crossing.steps);
    out.put(state.fewest_live);
    out.put(state.adaptive.level);
    out.put(state.adaptive.upper);
    out.put(state.adaptive.scale);
    out.put(state.adaptive.moves);
    out.put(static_cast<std::uint64_t>(state.scales.size()));
    out.put_all<double>(state.scales);
    const std::vector<std::uint8_t> stream = stream_bytes(state.stream);
    out.put(static_cast<std::uint64_t>(stream.size()));
    out.bytes.insert(out.bytes.end(), stream.begin(), stream.end());
}

bool get_state(byte_reader& in, std::int32_t npart, std::int32_t nrep, sampler_state& to)
{
    sampler_state read;
    read.pop = make_population(npart, nrep);
    in.get_all<double>(read.pop.birth);
    in.get_all<double>(read.pop.mutation);
    in.get_all<double>(read.pop.death);
    in.get_all<double>(read.pop.logw);
    in.get_all<std::int32_t>(read.pop.nhit);
    in.get_all<double>(read.pop.dist.values);
    in.get_all<double>(read.counters.sigma);
    for (auto& k : read.counters.mcmca) {
        in.get_all<std::int64_t>(k);
    }
    in.get_all<std::int64_t>(read.counters.resr);
    in.get(read.counters.ess);
    in.get(read.epsilon);
    in.get(read.iteration);
    std::int32_t reached = 0;
    in.get(reached);
    read.reached_target = reached != 0;
    in.get(read.simulations);
    std::int32_t rule = 0;
    in.get(rule);
    read.stopped_by = static_cast<stop_rule>(rule);
    in.get(read.crossing.lower);
    in.get(read.crossing.upper);
    in.get(read.crossing.alpha);
    in.get(read.crossing.from);
    in.get(read.crossing.steps);
    in.get(read.fewest_live);
    in.get(read.adaptive.level);
    in.get(read.adaptive.upper);
    in.get(read.adaptive.scale);
    in.get(read.adaptive.moves);
    std::uint64_t scales = 0;
    in.get(scales);
    if (!in.ok || scales > in.rest().size() / sizeof(double)) {
        in.ok = false;
        return false;
    }
    read.scales.resize(static_cast<std::size_t>(scales));
    in.get_all<double>(read.scales);
    std::uint64_t n = 0;
    in.get(n);
    if (!in.ok || in.rest().size() < n || !restore_stream(in.rest().first(n), read.stream)) {
        in.ok = false;
        return false;
    }
    in.at += static_cast<std::size_t>(n);
    to = std::move(read);
    return true;
}

}  // namespace abc
