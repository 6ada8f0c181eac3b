// The observed sample as a file of counts: the individuals of each type,
// whitespace-separated positive integers, with # starting a comment that
// runs to the end of the line. "-" reads standard input. A leading UTF-8
// byte-order mark (which spreadsheets write) is skipped.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace abc {

struct observed_data {
    std::int32_t types = 0;
    double diversity = 0;              // 1 - sum (n_i / n)^2, summed in file order
    std::vector<std::int32_t> counts;  // in file order
    // What the file looks like besides counts, for a note: pairs of an id
    // and a count on every line; or empty.
    std::string note;
};

// Reads the counts at path. On success fills data and returns an empty
// string; otherwise returns what is wrong, naming the line where it can.
std::string read_types_file(const std::string& path, observed_data& data);

// The same from an open stream, named `name` in messages.
std::string read_types(std::istream& in, const std::string& name, observed_data& data);

}  // namespace abc
