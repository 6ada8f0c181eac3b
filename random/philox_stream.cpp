#include "random/philox_stream.hpp"

philox_stream make_philox_stream(std::uint32_t seed, stream_kind kind, std::uint32_t sweep,
                                 std::uint32_t particle)
{
    philox_stream s;
    s.key = {{seed, static_cast<std::uint32_t>(kind)}};
    s.counter = {{0u, 0u, particle, sweep}};
    return s;
}

void philox_stream::refill()
{
    const r123::Philox4x32 philox;
    for (std::int32_t b = 0; b < blocks; ++b) {
        const r123::Philox4x32::ctr_type words = philox(counter, key);
        for (std::int32_t w = 0; w < 4; ++w) {
            draws[static_cast<std::size_t>(4 * b + w)] = mt_unit(words[w]);
        }
        if (++counter[0] == 0) {
            ++counter[1];
        }
    }
    next = 0;
}
