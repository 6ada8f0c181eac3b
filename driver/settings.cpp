/*
 * Turns a run's settings, numbers and names into the text that records and messages carry. Doubles
 * are written in their shortest exact form, and names are quoted so that bytes a terminal would
 * hide or act on show as escapes. The list of setting entries is built from these pieces and
 * compares each value with a default-constructed settings object. Two further functions measure
 * extinction by distance: one asks the model for the distance of an empty population, the other
 * counts the stored distances equal to it.
 */
#include "driver/settings.hpp"

#include <charconv>
#include <cstdio>

#if !defined(ABC_SMC_VERSION)
#define ABC_SMC_VERSION "unknown"
#endif

const char* program_version() { return ABC_SMC_VERSION; }

std::string exact_text(double x)
{
    // Without a precision, to_chars writes the fewest digits that read back as the same double,
    // whatever the locale: 0.1 gives "0.1". No double needs more than 24 characters this way, so
    // 64 are enough. No terminator is written, hence the string built from r.ptr.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

namespace {

// The length of the UTF-8 sequence starting text[at] and its code point,
// or 0 when the bytes there are not one (overlong forms, surrogates and
// code points beyond U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code)
{
    // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t n = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        n = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (at + n > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, which is below the 0x80 that two bytes must reach, so they
    // are refused.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Code points that print as nothing, or move or break the line.
bool invisible(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F)
        || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::string pair_text(double shape, double rate)
{
    return exact_text(shape) + "," + exact_text(rate);
}

}  // namespace

// A backslash in the text is doubled, so a literal \x0a in a name can't be mistaken for an escaped
// newline.
std::string quote(std::string_view text)
{
    std::string out = "'";
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        std::size_t n = utf8_sequence(text, at, code);
        const bool shown = n > 0 && !invisible(code);
        if (n == 0) {
            // A byte that starts no valid sequence is escaped alone, and decoding resumes at the
            // very next byte.
            n = 1;
        }
        if (shown && code == '\\') {
            out += "\\\\";
        } else if (shown) {
            out.append(text.substr(at, n));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                char hex[8];
                // The inner cast keeps a negative char from widening to eight hex digits.
                std::snprintf(hex, sizeof hex, "\\x%02x",
                              static_cast<unsigned>(static_cast<unsigned char>(text[at + i])));
                out += hex;
            }
        }
        at += n;
    }
    return out + "'";
}

const char* correction_name(mutation_correction c)
{
    return c == mutation_correction::exact ? "exact" : "reference";
}

const char* layout_name(stream_layout l)
{
    return l == stream_layout::per_particle ? "per-particle" : "single";
}

double extinct_distance(const run_settings& s)
{
    return population_distance({}, 0, 0, model_of(s));
}

// Counts replicate distances, not particles, and by exact equality: 30 matches among 2000
// distances give 0.015. An empty population gives 0 instead of dividing by zero.
double died_out_share(const population& pop, const run_settings& s)
{
    const double extinct = extinct_distance(s);
    std::int64_t died = 0;
    for (const double d : pop.dist.values) {
        died += d == extinct ? 1 : 0;
    }
    return pop.dist.values.empty()
             ? 0.0
             : static_cast<double>(died) / static_cast<double>(pop.dist.values.size());
}

std::vector<setting_entry> describe_settings(const run_settings& s)
{
    // Supplies the defaults; the third field of an entry tells whether the value equals them.
    const run_settings d;
    const gamma_priors& p = s.priors;
    const gamma_priors& q = d.priors;
    std::vector<setting_entry> e;
    if (!s.types_file.empty()) {
        e.push_back({"types-file", s.types_file, false});
    }
    e.push_back({"types", std::to_string(s.obs_types), s.obs_types == d.obs_types});
    e.push_back({"diversity", exact_text(s.obs_diversity), s.obs_diversity == d.obs_diversity});
    e.push_back({"particles", std::to_string(s.npart), s.npart == d.npart});
    e.push_back({"replicates", std::to_string(s.nrep), s.nrep == d.nrep});
    e.push_back({"seed", std::to_string(s.seed), s.seed == d.seed});
    e.push_back({"start-tolerance", exact_text(s.epsilon_start),
                 s.epsilon_start == d.epsilon_start});
    e.push_back({"target-tolerance", exact_text(s.epsilon_target),
                 s.epsilon_target == d.epsilon_target});
    e.push_back({"quantile", exact_text(s.quantile_level), s.quantile_level == d.quantile_level});
    e.push_back({"resample-below", exact_text(s.resample_below),
                 s.resample_below == d.resample_below});
    e.push_back({"sweeps", std::to_string(s.sweeps), s.sweeps == d.sweeps});
    e.push_back({"max-iterations", std::to_string(s.max_iterations),
                 s.max_iterations == d.max_iterations});
    e.push_back({"population-limit", std::to_string(s.pop_limit), s.pop_limit == d.pop_limit});
    e.push_back({"max-events", std::to_string(s.max_events), s.max_events == d.max_events});
    e.push_back({"types-scale", std::to_string(s.types_scale), s.types_scale == d.types_scale});
    // A prior counts as default only when both its shape and its rate do.
    e.push_back({"birth-prior", pair_text(p.birth_prior_shape, p.birth_prior_inv_scale),
                 p.birth_prior_shape == q.birth_prior_shape
                     && p.birth_prior_inv_scale == q.birth_prior_inv_scale});
    e.push_back({"mutation-prior", pair_text(p.mutation_prior_shape, p.mutation_prior_inv_scale),
                 p.mutation_prior_shape == q.mutation_prior_shape
                     && p.mutation_prior_inv_scale == q.mutation_prior_inv_scale});
    e.push_back({"death-prior", pair_text(p.death_prior_shape, p.death_prior_inv_scale),
                 p.death_prior_shape == q.death_prior_shape
                     && p.death_prior_inv_scale == q.death_prior_inv_scale});
    e.push_back({"mutation-correction", correction_name(s.correction),
                 s.correction == d.correction});
    // The thread count is not recorded: no result depends on it.
    e.push_back({"streams", layout_name(s.layout), s.layout == d.layout});
    return e;
}
