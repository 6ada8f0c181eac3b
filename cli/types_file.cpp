#include "cli/types_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

#include "model/distance.hpp"
#include "settings/text.hpp"

namespace abc {

std::string read_types_file(const std::string& path, observed_data& data)
{
    if (path == "-") {
        return read_types(std::cin, "standard input", data);
    }
    std::error_code ec;
    // Opening a directory for reading can succeed on POSIX systems and fail at the first read, so
    // it is named here. The error code overload does not throw; a path that cannot be examined
    // falls through to the open below.
    if (std::filesystem::is_directory(path, ec)) {
        return quote(path) + " is a directory, not a file of counts";
    }
    std::ifstream in(path);
    if (!in) {
        return "cannot read " + quote(path) + ": " + std::strerror(errno);
    }
    return read_types(in, quote(path), data);
}

std::string read_types(std::istream& in, const std::string& name, observed_data& data)
{
    constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::vector<std::int32_t> counts;
    std::int64_t total = 0;
    std::string line;
    // A file that simulate --counts wrote holds one data set per line (an
    // empty one for a population that died out), never one sample spread
    // over its lines.
    bool counts_file = false;
    std::int64_t data_sets = 0;
    // Lines of two numbers, the first rising from line to line, are what a
    // table of ids and counts looks like.
    std::int64_t lines_with_counts = 0;
    bool pairs = true;
    std::int64_t last_first = 0;
    for (std::int64_t number = 1; std::getline(in, line); ++number) {
        if (number == 1 && line.compare(0, bom.size(), bom) == 0) {
            line.erase(0, bom.size());
        }
        if (line.compare(0, 1, "#") != 0) {
            ++data_sets;
        } else if (line.compare(0, 10, "# abc_smc ") == 0
                   && line.find(" simulate --counts") != std::string::npos) {
            counts_file = true;
        }
        const std::size_t counts_before = counts.size();
        const std::string_view text(line.data(), std::min(line.find('#'), line.size()));
        constexpr std::string_view blank = " \t\r\v\f";
        for (std::size_t i = text.find_first_not_of(blank); i != std::string_view::npos;
             i = text.find_first_not_of(blank, i)) {
            const std::size_t j = std::min(text.find_first_of(blank, i), text.size());
            const std::string_view word = text.substr(i, j - i);
            const std::string where =
                name + " line " + std::to_string(number) + ": " + quote(word);
            std::int64_t n = 0;
            const auto r = std::from_chars(word.data(), word.data() + word.size(), n);
            const bool digits_only =
                word.find_first_not_of("0123456789") == std::string_view::npos;
            if (r.ec == std::errc::result_out_of_range || (digits_only && n > most)) {
                return where + " is too large a count (at most " + std::to_string(most) + ")";
            }
            if (r.ec != std::errc() || r.ptr != word.data() + word.size() || !digits_only) {
                return where
                     + " is not a count: counts are whole numbers of individuals, 1 or more";
            }
            if (n == 0) {
                return where + ": a type holds at least one individual";
            }
            total += n;
            if (total > most) {
                return name + ": the counts add up to more than " + std::to_string(most)
                     + " individuals";
            }
            counts.push_back(static_cast<std::int32_t>(n));
            i = j;
        }
        const std::size_t on_line = counts.size() - counts_before;
        if (on_line > 0) {
            ++lines_with_counts;
            const std::int64_t first = counts[counts_before];
            pairs = pairs && on_line == 2 && first > last_first;
            last_first = first;
        }
    }
    if (in.bad()) {
        return "cannot read " + name;
    }
    if (counts_file && data_sets > 1) {
        return name + " is the output of simulate --counts, one data set per line ("
             + std::to_string(data_sets)
             + " of them); a types file is one sample: take one line that is not empty "
               "(an empty one is a population that died out)";
    }
    if (counts.empty()) {
        return name
             + " holds no counts (an empty line of a simulate --counts file is a "
               "population that died out)";
    }
    data.note.clear();
    if (pairs && lines_with_counts >= 3) {
        data.note = name
                  + " holds two numbers on every line, the first rising from line to "
                    "line as ids do; each number is read as a type's count ("
                  + std::to_string(counts.size())
                  + " types): if each line is a type's id and its count, keep the counts alone "
                    "(awk '{ print $2 }' FILE)";
    }
    data.types = static_cast<std::int32_t>(counts.size());
    data.diversity = type_diversity(counts, static_cast<std::int32_t>(total));
    data.counts = std::move(counts);
    return {};
}

}  // namespace abc
