// Values as bytes and back, for handing a resumed run from one process to
// the others: a writer and a reader of plain values, strings and arrays in
// the machine's own layout (every process of a run is the same program),
// and the sampler's whole state in them.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sampler/state.hpp"

namespace abc {

struct byte_writer {
    std::vector<std::uint8_t> bytes;

    template <class T>
    void put(const T& x)
    {
        const std::size_t at = bytes.size();
        bytes.resize(at + sizeof x);
        std::memcpy(bytes.data() + at, &x, sizeof x);
    }
    template <class T>
    void put_all(std::span<const T> xs)
    {
        for (const T& x : xs) {
            put(x);
        }
    }
    void put_text(const std::string& s)
    {
        put(static_cast<std::uint64_t>(s.size()));
        const std::size_t at = bytes.size();
        bytes.resize(at + s.size());
        std::memcpy(bytes.data() + at, s.data(), s.size());
    }
};

// Reads values in the order they were put; ok turns false at the first one
// past the end, and every later read leaves its target alone.
struct byte_reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool ok = true;

    template <class T>
    void get(T& x)
    {
        if (!ok || in.size() - at < sizeof x) {
            ok = false;
            return;
        }
        std::memcpy(&x, in.data() + at, sizeof x);
        at += sizeof x;
    }
    template <class T>
    void get_all(std::span<T> xs)
    {
        for (T& x : xs) {
            get(x);
        }
    }
    void get_text(std::string& s)
    {
        std::uint64_t n = 0;
        get(n);
        if (!ok || in.size() - at < n) {
            ok = false;
            return;
        }
        s.assign(reinterpret_cast<const char*>(in.data() + at), static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    std::span<const std::uint8_t> rest() const { return in.subspan(at); }
};

// The whole state: the population, the counters, the loop's scalars (a
// crossing under way and the fewest live particles included) and the
// stream.
void put_state(byte_writer& out, const sampler_state& state);

// Reads a state of npart particles of nrep replicates; false, and `to` left
// alone, when the bytes are not such a state.
bool get_state(byte_reader& in, std::int32_t npart, std::int32_t nrep, sampler_state& to);

}  // namespace abc
