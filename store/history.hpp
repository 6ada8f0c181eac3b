// The stored history of a run: an SQLite file holding the settings, every
// iteration's record and population, and the state the loop needs to go on
// from the last finished iteration, so that a killed run resumes with the
// same digits.
//
// Schema (PRAGMA user_version = HISTORY_SCHEMA, application_id 'ABCS'):
//   run        one row: program version, stream layout, seed, start and end
//              (UTC), status (running, finished, failed, interrupted), why
//              it failed or stopped, and a finished run's iterations,
//              "CPU Time" seconds (the whole run's, across resumes), the
//              share of its final replicates that died out, its distinct
//              particles, the fewest live particles of any iteration, and
//              its simulations, every try included
//   setting    name, value, is_default: every setting, as the CSV header
//   iteration  one row per iteration t = 1, 2, ...: tolerance, effective
//              sample size, resampled, live particles, the scales its sweep
//              used, the cumulative proposed and accepted moves per update,
//              resampling checks and resamplings, simulations so far,
//              elapsed seconds, whether it reached the target, the alpha of
//              a step of a crossing (NULL for any other); for the adaptive
//              sampler its bridge's level, its move's scale factor and its
//              moves per particle (0 for the reference sampler)
//   particle   (iteration, particle): rates, log weight, hits; iteration 0
//              is the prior draw, t the population after iteration t's
//              sweep, and the last iteration + 1 the final sample
//   distance   (iteration, particle, replicate): the replicate distances
//   checkpoint one row per stored population but the final one: what the
//              loop carries into the next iteration besides the particles
//              (tolerance, whether it reached the target, scales, counters,
//              simulations, the single stream's generator state and normal
//              spare, the processor seconds of the measured span so far, the
//              crossing under way, the fewest live particles so far, the
//              adaptive sampler's bridge, scale factor and moves to go on
//              with, and a checksum of all of it and of the population it
//              goes with, that population's scales included)
//   observed   (type): the individuals of each type of a types file, in
//              file order; empty when the data were given as numbers
//   scale      (iteration, statistic): the scaled distance's scale of each
//              statistic, with every stored population; none for the plain
//              distance; within the checksum of the population
//   informed   (quantity): a finished run's final sample against the prior
//              of each rate and ratio: mean, sd, 2.5/50/97.5 %, the prior's
//              2.5 and 97.5 %, the contraction and its word; within the
//              final sample's checksum
//
// A history of an earlier schema is read as it is, and brought to this one
// when a resumed run writes to it.
//
// Each iteration is one transaction, with the file in WAL mode: a kill at
// any moment leaves it at the last finished iteration. Statements are
// prepared once and take bound parameters only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/informed.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/state.hpp"
#include "settings/options.hpp"

namespace abc {

inline constexpr int HISTORY_SCHEMA = 7;

struct run_history;  // an open history file

struct history_deleter {
    void operator()(run_history* h) const;
};
using history_handle = std::unique_ptr<run_history, history_deleter>;

// A new history at path for a run with these settings, recorded as the
// options table describes them, owned by this process until the handle goes.
// An existing file is refused unless `replace`, and a file another run owns
// is refused always; a replaced file is replaced (its journals removed)
// only once the new one is complete, checked and synced, and on any
// failure stays as it was, with no temporary file left. A link is
// followed, and the file it names made; a name that is not a regular file
// is refused. On failure the handle is empty, `problem` says why, and
// `refused` tells a name that cannot serve from an I/O failure; on success
// `problem` names what of a killed run's litter beside it could not be
// swept (history_file.hpp: remove_stale_temps), or is empty.
history_handle create_history(const std::string& path, bool replace, const run_settings& s,
                              std::string& problem, bool& refused);

// Stores, in one transaction, the population the state holds after its last
// iteration (or after the prior draw), the checkpoint to go on from it, and
// the iteration's record when there is one; elapsed and cpu_seconds are the
// run's so far. Returns what went wrong, or "".
std::string store_iteration(run_history& h, const sampler_state& state,
                            const iteration_record* record, double elapsed, double cpu_seconds);

// Stores the final sample and marks the run finished, with its "CPU Time"
// seconds, the share of its replicates that died out, its distinct
// particles, the state's fewest live particles and what the sample says of
// each rate and ratio.
std::string store_final(run_history& h, const sampler_state& state, double cpu_seconds,
                        double died_out, std::int32_t distinct,
                        std::span<const quantity_summary> informed = {});

// Removes every iteration after `iteration` with its populations and
// checkpoints, in one transaction: a run that fails in a crossing keeps the
// last iteration before it, from which --resume can go on. Returns what
// went wrong, or "".
std::string drop_iterations_after(run_history& h, std::int32_t iteration);

// Marks a resumed run as running again, with its settings as they now
// stand (the stopping rules may have changed), bringing the file to this
// program's schema first. `reopen`: a run that ended by a stopping rule
// goes on from its last checkpoint, and the file keeps it finished, with
// its final sample, until the first new iteration (or final sample) is
// stored: that transaction removes the old sample and marks it running.
std::string store_resumed(run_history& h, const run_settings& s, bool reopen = false);

// Whether a reopened run has stored nothing new yet, so that the file
// still holds it finished.
bool reopen_pending(const run_history& h);

// Marks the run failed (or interrupted, by a signal), with why; best effort,
// as it runs when other things have failed already.
void store_failure(run_history& h, std::string_view why, bool interrupted = false);

// What a stored run holds.
struct stored_run {
    std::vector<setting_entry> settings;
    std::string program_version;
    bool finished = false;
    std::vector<iteration_record> records;
    bool has_checkpoint = false;             // false: stopped before the prior draw was stored
    sampler_state state;                     // at the last checkpoint; finished: the final sample
    double elapsed = 0;                      // elapsed seconds at the last stored iteration
    double cpu_seconds = 0;                  // at the last checkpoint; a finished run's whole
    stop_rule stopped_by = stop_rule::none;  // a finished run's, where recorded
    std::int64_t simulations = -1;           // a finished run's, where recorded
    std::vector<std::int32_t> observed_counts;  // of a types file; empty for numbers
    // The scaled distance's scales of a history whose schema kept no
    // checksum of them, checked by their domain and against one another
    // only: a resumed run seals them as they are.
    bool unsummed_scales = false;
};

// own: to go on with the run, as its one owner (a file another run owns is
// refused); read: to read it only, beside whatever owns it.
enum class history_access { own, read };

// Opens the history at path and reads its settings and records: refuses a
// file that is not such a history, one of a newer schema, or a damaged one
// (a value outside its field's domain, named with its table and field).
// Nothing in the file changes until store_resumed. A file that this
// process cannot write, or in a folder it cannot write, is opened to be
// read only, and store_resumed then refuses.
history_handle open_history(const std::string& path, stored_run& run, std::string& problem,
                            history_access access = history_access::own);

// Reads the stored population and state into run.state, once the run's
// settings are known: the last checkpoint's, or a finished run's final
// sample. Every value is checked against its field's domain, and a
// checkpoint against its checksum. Returns what went wrong (naming the
// table and the field), or "".
std::string read_state(run_history& h, const run_settings& s, stored_run& run);

}  // namespace abc
