#include "smc/priors.hpp"

#include <limits>

#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace abc {

namespace {

namespace policies = boost::math::policies;

// Extreme shapes underflow or overflow the distribution functions; their
// limits (0, 1, or a quantile of 0) are the right answers here, not errors.
using quiet = policies::policy<
    policies::domain_error<policies::ignore_error>, policies::pole_error<policies::ignore_error>,
    policies::overflow_error<policies::ignore_error>,
    policies::underflow_error<policies::ignore_error>,
    policies::evaluation_error<policies::ignore_error>,
    policies::rounding_error<policies::ignore_error>, policies::promote_double<false>>;

}  // namespace

double log_mutation_cdf(double birth, const gamma_priors& priors)
{
    const double a = priors.mutation_prior_shape;
    const double x = priors.mutation_prior_inv_scale * birth;
    const double p = boost::math::gamma_p(a, x, quiet());
    if (p > 1e-300) {
        return std::log(p);
    }
    return a * std::log(x) - std::lgamma(a + 1.0);
}

double mutation_below_birth_chance(const gamma_priors& priors)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double a_b = priors.birth_prior_shape;
    const double r_b = priors.birth_prior_inv_scale;
    const double a_m = priors.mutation_prior_shape;
    const double r_m = priors.mutation_prior_inv_scale;
    const double zero_mutation = boost::math::gamma_p(a_m, r_m * tiny, quiet());
    // The chance of a kept mutation at birth's quantile u: bounded in [0, 1]
    // and monotone, whatever the priors. Near u = 1 the quantile comes from
    // the distance to 1 (uc), which keeps its digits where 1 - u would not.
    const auto kept = [&](double u, double uc) {
        const double x = u > 0.5 ? boost::math::gamma_q_inv(a_b, uc, quiet())
                                 : boost::math::gamma_p_inv(a_b, u, quiet());
        const double birth = x / r_b;
        if (!(birth > tiny)) {
            return 0.0;
        }
        const double share = boost::math::gamma_p(a_m, r_m * birth, quiet()) - zero_mutation;
        return std::isfinite(share) && share > 0.0 ? share : 0.0;
    };
    boost::math::quadrature::tanh_sinh<double> quadrature;
    const double chance = quadrature.integrate(kept, 0.0, 1.0);
    return std::isfinite(chance) ? std::fmin(std::fmax(chance, 0.0), 1.0) : 0.0;
}

}  // namespace abc
