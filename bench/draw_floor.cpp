// The floor of any exact run: drawing as many uniforms as the run draws,
// and nothing else. The reference run draws 38,188,987 (the default here);
// each is a std::mt19937 word turned into a draw and summed, so that the
// work cannot be left out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "random/random.hpp"

using namespace abc;

int main(int argc, char** argv)
{
    const long long n = argc > 1 ? std::atoll(argv[1]) : 38188987;
    std::mt19937 engine(MT_DEFAULT_SEED);
    double sum = 0.0;
    for (long long i = 0; i < n; ++i) {
        sum += mt_unit(static_cast<std::uint32_t>(engine()));
    }
    std::printf("%lld draws, sum %.17g\n", n, sum);
    return 0;
}
