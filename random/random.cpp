#include "random/random.hpp"

mt_generator mt_engine(std::uint32_t seed)
{
    mt_seed_sequence seq{seed};
    return mt_generator(seq);
}
