"""The prior the program's initial draw samples, from the gamma priors its
settings record: birth and death straight from theirs, mutation from its
own drawn again until 0 < mutation < birth. Mutation's marginal and the
ratios' have no closed form for general priors, hence a Monte Carlo of the
draw itself."""

import math

PRIOR_SEED = 20240531  # fixed, so that the same settings draw the same prior curve
PRIOR_BIRTHS = 300_000
MUTATION_DRAW_BUDGET = 20_000_000  # mutation draws in all: about a second at most
ROUND_DRAWS = 1_000_000  # mutation candidates drawn at once, spread over the pending births
PRIOR_BINS = 40

# The quantities the data inform, from the rates: the model's distance
# depends on the rates only through their ratios (a population's path is
# the same in a time run faster or slower), so each absolute rate follows
# its prior along a line.
RATIOS = {
    "mutation/birth": lambda b, m, d: m / b,
    "death/birth": lambda b, m, d: d / b,
    "(b - d)/birth": lambda b, m, d: (b - d) / b,
}


def prior_of(settings, name):
    """(shape, rate) of a prior as the settings record it."""
    try:
        shape, rate = (float(x) for x in settings[name].split(","))
    except (KeyError, ValueError):
        raise ValueError(f"no prior {name} as shape,rate among the settings") from None
    if not (math.isfinite(shape) and math.isfinite(rate) and shape > 0 and rate > 0):
        raise ValueError(f"{name} {settings[name]!r} is not a gamma prior (shape,rate above 0)")
    return shape, rate


def gamma_density(xs, shape, rate):
    import numpy as np

    x = np.atleast_1d(np.asarray(xs, dtype=float))
    out = np.zeros_like(x)
    inside = x > 0.0
    out[inside] = np.exp(shape * math.log(rate) - math.lgamma(shape)
                         + (shape - 1.0) * np.log(x[inside]) - rate * x[inside])
    return out


def gamma_prior(settings, name):
    """The density of a rate the initial draw takes straight from its gamma
    prior: birth and death."""
    shape, rate = prior_of(settings, name)
    return lambda xs: gamma_density(xs, shape, rate)


def initial_draw(settings, births=PRIOR_BIRTHS, budget=MUTATION_DRAW_BUDGET, seed=PRIOR_SEED,
                 death=True):
    """Rates as the initial draw makes them: (birth, mutation, death, each),
    mutation NaN for a birth that got none within the budget, `each` the
    draws each of those had. The budget bounds the cost, since a birth near
    0 can need more draws than any budget holds (the mean number of draws is
    infinite when birth's prior shape is at most mutation's). Without
    `death`, death is None and its prior is not needed."""
    import numpy as np

    rng = np.random.default_rng(seed)
    b_shape, b_rate = prior_of(settings, "birth-prior")
    m_shape, m_rate = prior_of(settings, "mutation-prior")
    birth = rng.gamma(b_shape, 1.0 / b_rate, births)
    mutation = np.full(births, np.nan)
    pending = np.arange(births)
    each = 0
    # Each round gives every pending birth a row of candidates, the first one
    # below it counting: a small birth needs thousands of draws, and rows
    # that widen as births are served take those in a few array operations.
    while len(pending) and budget >= len(pending):
        width = max(1, min(budget, ROUND_DRAWS) // len(pending))
        tries = rng.gamma(m_shape, 1.0 / m_rate, (len(pending), width))
        below = (tries > 0.0) & (tries < birth[pending, None])
        served = below.any(axis=1)
        first = below.argmax(axis=1)
        mutation[pending[served]] = tries[served, first[served]]
        budget -= tries.size
        pending = pending[~served]
        each += width
    if death:
        d_shape, d_rate = prior_of(settings, "death-prior")
        death = rng.gamma(d_shape, 1.0 / d_rate, births)
    else:
        death = None
    return birth, mutation, death, each


def initial_mutations(settings, births=PRIOR_BIRTHS, budget=MUTATION_DRAW_BUDGET,
                      seed=PRIOR_SEED):
    """The mutations of the initial draw, how many births got none, and the
    draws each of those had (see initial_draw)."""
    import numpy as np

    _, mutation, _, each = initial_draw(settings, births, budget, seed, death=False)
    got = ~np.isnan(mutation)
    return mutation[got], int(np.sum(~got)), each


def initial_ratios(draw):
    """name -> the ratio's values over the initial draw's particles that got
    a mutation."""
    import numpy as np

    birth, mutation, death, _ = draw
    got = ~np.isnan(mutation)
    return {name: f(birth[got], mutation[got], death[got]) for name, f in RATIOS.items()}


def histogram_density(values, low, high, bins=PRIOR_BINS):
    """Bin edges and the density of values over [low, high], as a share of
    all the values: what lies outside the range is mass the panel omits."""
    import numpy as np

    edges = np.linspace(low, high, bins + 1)
    counts, _ = np.histogram(values, bins=edges)
    # No values (no birth got a mutation) is a flat zero, which the legend
    # then explains.
    return edges, counts / (max(len(values), 1) * np.diff(edges))
