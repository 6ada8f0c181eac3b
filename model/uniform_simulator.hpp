// The order-free simulator: the same process with the individual an event
// acts on drawn uniformly from an array of individuals, so that its type
// needs no search of the types in creation order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "model/distance.hpp"
#include "model/large_pages.hpp"
#include "model/sample.hpp"
#include "random/event_words.hpp"
#include "random/random.hpp"

namespace abc {

// An event picks a type with chance in proportion to its count; drawing one
// of the n individuals uniformly and taking its type is that same choice,
// so the process, and the law of every result, is the literal simulator's.
// Only which type a uniform lands on differs, so the digits are others. The
// population is an array of the individuals' types (a type is an id) beside
// each id's count: a birth appends an individual of the drawn one's type, a
// death moves the last individual into the gap, and a mutation gives the
// drawn individual a new id of count 1. An id whose count falls to 0 is
// reused by the next new type; the ids follow the live types, not the
// events. The event's kind has the chances the literal simulator's draw
// gives it, with the probabilities of one type while one type lives (where
// no individual is drawn: they are all of that type) and those of several
// otherwise.
//
// The events draw from words of the simulation's own (event_words), one
// 64-bit word per event, named by four draws of the caller's stream: a
// fifth less time per whole event than the two Philox4x32-10 draws an
// event would take from the stream itself, which bounded the speed, and
// still a pure function of the stream, so the digits stay the same on any
// thread and process. A word's high half draws the individual exactly
// (index_of_word), its low half the kind: the 32-bit words whose draws fall
// below each probability are counted once per simulation (words_below), so
// a word decides as its draw would, with the same chance.

// Working storage of the order-free simulator, reused from call to call: 4
// bytes per individual and 4 per type id. The arrays are allocated once, for
// the largest population the settings allow (in large pages when large,
// since they are read at random), and left unwritten: the operating system
// gives a page its memory when a population first reaches it, so a thread
// holds what its largest population used.
using large_array = std::unique_ptr<std::int32_t[], large_page_allocator<std::int32_t>::deleter>;

struct uniform_workspace {
    large_array type_of;  // per individual, its type's id
    // Per id, its individuals; an id not in use holds -2 - the next free id
    // (-1 for none) while a population runs, 0 once it has stopped.
    large_array count;
    std::int64_t held = 0;  // individuals (and ids) the arrays hold
    std::int32_t ids = 0;   // ids the last population used
};

// The individuals a population under these settings holds at most: the
// limit, or one more than the events cap, which each add one at most (two
// at a limit of 1, which the first event, always simulated, may pass).
inline std::int64_t uniform_individuals(const model_settings& model)
{
    return std::max<std::int64_t>(2,
                                  std::min<std::int64_t>(model.pop_limit, model.max_events + 1));
}

// The bytes a uniform_workspace takes at most under these settings: an id
// for every individual, were each its own type.
inline std::int64_t uniform_workspace_bytes(const model_settings& model)
{
    return 2 * static_cast<std::int64_t>(sizeof(std::int32_t)) * uniform_individuals(model);
}

// Makes the workspace hold the populations of these settings.
inline void fit_uniform_workspace(uniform_workspace& w, const model_settings& model)
{
    const std::int64_t need = uniform_individuals(model);
    if (w.held < need) {
        w.type_of.reset();
        w.count.reset();
        w.type_of = large_page_allocator<std::int32_t>::make(static_cast<std::size_t>(need));
        w.count = large_page_allocator<std::int32_t>::make(static_cast<std::size_t>(need));
        w.held = need;
    }
}

// An event's kind from the low half of its word: a birth below `birth`, a
// mutation from there below `kept`, a death from there on. The bounds are
// the counts of words whose draws fall below the event probabilities
// (words_below), so that each kind has the very chance categorical_draw3
// gives it on a draw.
struct kind_bounds {
    std::uint64_t birth;
    std::uint64_t kept;
};

inline kind_bounds bounds_of(const std::array<double, 3>& p)
{
    return {words_below(p[0]), words_below(p[0] + p[1])};
}

namespace detail {

struct uniform_state {
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int64_t n_events = 0;
};

// One population from one individual to its stop, one 64-bit word per
// event: while several types live its high half draws the individual (with
// a chance below n_indiv / 2^32, the high halves of more words) and its low
// half the kind; while one lives, the low half the kind. The stretch of one
// type and that of several run in loops of their own, so that each holds
// its bounds in registers and tests only what its events can change.
template <class Words>
uniform_state run_uniform_population(uniform_workspace& w, const model_settings& model,
                                     const kind_bounds& one_type, const kind_bounds& several,
                                     Words& words)
{
    std::int32_t* const type_of = w.type_of.get();
    std::int32_t* const count = w.count.get();
    const std::int32_t pop_limit = model.pop_limit;
    const std::uint64_t one_birth = one_type.birth;
    const std::uint64_t one_kept = one_type.kept;
    const std::uint64_t birth = several.birth;
    const std::uint64_t kept = several.kept;
    draw_cursor<Words> next_word{words};
    const auto low_half = [](std::uint64_t word) { return word & 0xFFFFFFFFu; };
    type_of[0] = 0;
    count[0] = 1;
    std::int32_t ids = 1;
    std::int32_t free_id = -1;  // the last id freed, the first to reuse
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int64_t left = model.max_events;  // events before the cap
    // Events that can neither bring the population to the limit nor reach
    // the cap, each adding one individual at most: the loops test these
    // alone, and then where the population stands. One at least: the first
    // event is simulated whatever the limit.
    const auto safe = [&]() {
        return std::max<std::int64_t>(1, std::min<std::int64_t>(left, pop_limit - n_indiv));
    };
    // A new type's id: the last one freed, else the next never used.
    const auto new_id = [&]() {
        std::int32_t id = free_id;
        if (id >= 0) {
            free_id = -2 - count[id];
        } else {
            id = ids++;
        }
        count[id] = 1;
        return id;
    };
    for (;;) {
        // One type: its individuals all of it, the last one's id.
        const std::int32_t only = type_of[n_indiv - 1];
        bool mutated = false;
        while (!mutated) {
            const std::int64_t run = safe();
            for (std::int64_t e = 0; e < run; ++e) {
                const std::uint64_t kind = low_half(next_word());
                if (kind < one_birth) {
                    type_of[n_indiv] = only;
                    ++count[only];
                    ++n_indiv;
                } else if (!(kind < one_kept)) {
                    left -= e + 1;
                    n_types = 0;  // extinct, whatever the count of the one type
                    goto stopped;
                } else if (n_indiv > 1) {
                    left -= e + 1;
                    mutated = true;
                    break;
                }
            }
            if (!mutated) {
                left -= run;
                if (left == 0 || n_indiv >= pop_limit) {
                    goto stopped;
                }
            }
        }
        // The individual 0 mutates and leaves the one type.
        --count[only];
        type_of[0] = new_id();
        n_types = 2;
        if (left == 0) {
            goto stopped;
        }
        // Several types, until one is left.
        for (bool one = false; !one;) {
            const std::int64_t run = safe();
            std::int64_t e = 0;
            while (e < run) {
                const std::uint64_t word = next_word();
                const auto i = static_cast<std::int32_t>(
                    index_of_word(static_cast<std::uint32_t>(word >> 32),
                                  static_cast<std::uint32_t>(n_indiv), next_word));
                const std::uint64_t kind = low_half(word);
                ++e;
                const std::int32_t t = type_of[i];
                if (kind < birth) {
                    type_of[n_indiv] = t;
                    ++count[t];
                    ++n_indiv;
                } else if (kind < kept) {
                    if (count[t] > 1) {
                        --count[t];
                        type_of[i] = new_id();
                        ++n_types;
                    }
                } else {
                    --n_indiv;
                    type_of[i] = type_of[n_indiv];
                    if (--count[t] == 0) {
                        count[t] = -2 - free_id;
                        free_id = t;
                        if (--n_types == 1) {
                            one = true;
                            break;
                        }
                    }
                }
            }
            left -= e;
            if (left == 0 || n_indiv >= pop_limit) {
                goto stopped;
            }
        }
    }
stopped:
    next_word.put_back();
    for (std::int32_t k = 0; k < ids; ++k) {
        count[k] = std::max(count[k], 0);
    }
    w.ids = ids;
    return {n_types, n_indiv, model.max_events - left};
}

}  // namespace detail

// The counts per id of the last population (zeros for ids not in use), the
// slots a sample of it is drawn from.
inline std::span<const std::int32_t> uniform_counts(const uniform_workspace& w)
{
    return {w.count.get(), static_cast<std::size_t>(w.ids)};
}

// The order-free simulator's result on the given source of 64-bit event
// words (any callable returning them): one population (or, conditioned on
// survival, as many as it takes up to model.extinction_tries), observed as
// the literal simulator observes one, from its counts per id; a sample of
// it is drawn from `uniform`.
template <class Words, class Uniform>
simulation_result simulate_uniform_on(Words& words, double birth, double mutation, double death,
                                      const model_settings& model, uniform_workspace& w,
                                      sample_workspace& sample, Uniform& uniform)
{
    fit_uniform_workspace(w, model);
    const kind_bounds one_type = bounds_of(event_probabilities(birth, mutation, death, true));
    const kind_bounds several = bounds_of(event_probabilities(birth, mutation, death, false));
    for (std::int32_t tries = 1;; ++tries) {
        const detail::uniform_state s =
            detail::run_uniform_population(w, model, one_type, several, words);
        if (s.n_types > 0 || tries >= model.extinction_tries) {
            simulation_result r = observe(uniform_counts(w), s.n_types, s.n_indiv, s.n_events,
                                          model, sample, uniform);
            r.tries = tries;
            return r;
        }
    }
}

// The order-free simulator as the samplers run it: its events from words of
// their own (event_words) named by the next four draws of `uniform`.
template <class Uniform>
simulation_result simulate_uniform(double birth, double mutation, double death,
                                   const model_settings& model, uniform_workspace& w,
                                   sample_workspace& sample, Uniform& uniform)
{
    event_words words = make_event_words(uniform);
    return simulate_uniform_on(words, birth, mutation, death, model, w, sample, uniform);
}

}  // namespace abc
