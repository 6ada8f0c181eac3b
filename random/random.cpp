#include "random/random.hpp"

std::mt19937 mt_engine(std::uint32_t seed)
{
    mt_seed_sequence seq{seed};
    return std::mt19937(seq);
}

std::mt19937& process_engine()
{
    static std::mt19937 engine = mt_engine(MT_DEFAULT_SEED);
    return engine;
}

normal_spare& process_normal_spare()
{
    static normal_spare spare;
    return spare;
}
