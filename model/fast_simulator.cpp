#include "model/fast_simulator.hpp"

#include <algorithm>

simulator_workspace make_workspace(std::int32_t max_events)
{
    const std::int32_t slots = max_events + 1;
    simulator_workspace w;
    w.type_count.assign(static_cast<std::size_t>(slots), 0);
    w.tree = make_count_tree(slots);
    return w;
}

void start_population(simulator_workspace& w)
{
    std::fill(w.type_count.begin(), w.type_count.begin() + w.used, 0);
    count_tree_clear(w.tree, w.used);
    w.type_count[0] = 1;
    count_tree_add(w.tree, 0, 1);
    w.used = 1;
}

std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u)
{
    const double n = static_cast<double>(n_indiv);
    double cum = 0.0;
    std::int32_t left = n_indiv;
    for (std::int32_t k = 0; k < used; ++k) {
        if (type_count[k] == 0) {
            continue;
        }
        left -= type_count[k];
        const double next = cum + static_cast<double>(type_count[k]) / n;
        if (left == 0 || (next > u && cum <= u)) {
            return k;
        }
        cum = next;
    }
    return used - 1;  // not reached: the counts of the slots sum to n_indiv
}
