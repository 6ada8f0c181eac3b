#include "driver/summary.hpp"

#include <cstdio>

namespace abc {

std::string summary_text(const population& pop, const gamma_priors& priors)
{
    std::string text = "abc_smc: the final sample of " + std::to_string(pop.birth.size())
                     + " particles, beside the prior of the initial draw; contraction 1 - "
                       "(95 % width / the prior's)^2, the ratios' on the log scale\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-19s %11s %11s %11s %11s %11s %11s %11s %11s\n", "",
                  "mean", "sd", "2.5%", "50%", "97.5%", "prior 2.5%", "prior 97.5%",
                  "contraction");
    text += line;
    for (const quantity_summary& r : informed_summary(pop, priors)) {
        std::snprintf(line, sizeof line,
                      "  %-19s %11.6g %11.6g %11.6g %11.6g %11.6g %11.6g %11.6g %11.3f  %s\n",
                      r.name, r.post.mean, r.post.sd, r.post.low, r.post.median, r.post.high,
                      r.prior_low, r.prior_high, r.contraction, r.word);
        text += line;
    }
    return text;
}

}  // namespace abc
