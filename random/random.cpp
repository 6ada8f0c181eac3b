#include "random/random.hpp"

mt_generator mt_engine(std::uint32_t seed)
{
    mt_seed_sequence seq{seed};
    return mt_generator(seq);
}

mt_generator& process_engine()
{
    static mt_generator engine = mt_engine(MT_DEFAULT_SEED);
    return engine;
}

normal_spare& process_normal_spare()
{
    static normal_spare spare;
    return spare;
}
