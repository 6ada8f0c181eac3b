#include "model/fast_simulator.hpp"

#include <algorithm>

namespace abc {

namespace {

// Brings the layout's tree to the slots the workspace holds, empty.
template <class Sum>
void fit_tree(basic_count_tree<Sum>& tree, std::int32_t slots)
{
    // The idle layout's tree misses the growth make_room gives type_count, so a size mismatch
    // rebuilds it here.
    if (tree.slots != slots) {
        tree = make_count_tree<Sum>(slots);
    }
}

template <class Sum>
void clear_tree(basic_count_tree<Sum>& tree, std::int32_t used)
{
    if (!tree.nodes.empty()) {
        count_tree_clear(tree, used);
    }
}

}  // namespace

simulator_workspace make_workspace(std::int64_t max_events)
{
    // The founder plus at most one new type per event: 100 events need 101 slots.
    const auto slots =
        static_cast<std::int32_t>(std::min<std::int64_t>(max_events + 1, workspace_first_slots));
    simulator_workspace w;
    w.type_count.assign(static_cast<std::size_t>(slots), 0);
    w.tree = make_count_tree(slots);
    return w;
}

void start_population(simulator_workspace& w, tree_layout layout)
{
    // The old used and layout say what to clear, so both are overwritten only afterwards.
    std::fill(w.type_count.begin(), w.type_count.begin() + w.used, 0);
    if (w.layout == tree_layout::narrow) {
        clear_tree(w.tree, w.used);
    } else {
        clear_tree(w.wide_tree, w.used);
    }
    w.layout = layout;
    w.used = 1;
    w.type_count[0] = 1;
    const auto slots = static_cast<std::int32_t>(w.type_count.size());
    if (layout == tree_layout::narrow) {
        fit_tree(w.tree, slots);
        count_tree_add(w.tree, 0, 1);
    } else {
        fit_tree(w.wide_tree, slots);
        count_tree_add(w.wide_tree, 0, 1);
    }
}

std::int32_t make_room(simulator_workspace& w, tree_layout layout, std::int32_t used)
{
    std::int32_t live = 0;
    for (std::int32_t k = 0; k < used; ++k) {
        const std::int32_t c = w.type_count[k];
        // Zeroing before the write keeps a count that stays in place (live == k); 2, 0, 3 becomes
        // 2, 3, 0 with live 2.
        w.type_count[k] = 0;
        w.type_count[live] = c;
        live += c > 0 ? 1 : 0;
    }
    auto slots = static_cast<std::int32_t>(w.type_count.size());
    const std::int32_t most =
        layout == tree_layout::narrow ? count_tree_capacity() : wide_count_tree_capacity();
    if (live > slots / 2 && slots < most) {
        slots = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{2} * slots, most));
        w.type_count.resize(static_cast<std::size_t>(slots), 0);
    }
    const std::span<const std::int32_t> counts(w.type_count.data(),
                                               static_cast<std::size_t>(live));
    if (layout == tree_layout::narrow) {
        if (w.tree.slots != slots) {
            // Frees the old nodes first, so that both trees are not held at once.
            w.tree = count_tree{};
            w.tree = make_count_tree<std::int16_t>(slots);
        } else {
            // Clears by the old used, since the sums still cover the slots before the squeeze.
            count_tree_clear(w.tree, used);
        }
        count_tree_fill(w.tree, counts);
    } else {
        if (w.wide_tree.slots != slots) {
            w.wide_tree = wide_count_tree{};
            w.wide_tree = make_count_tree<std::int32_t>(slots);
        } else {
            count_tree_clear(w.wide_tree, used);
        }
        count_tree_fill(w.wide_tree, counts);
    }
    return live;
}

std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u)
{
    return literal_scan([type_count](std::int32_t k) { return type_count[k]; }, used, n_indiv, u);
}

}  // namespace abc
