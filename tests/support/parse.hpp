// The command line as the tests give it: arguments after the program's name.
#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"

namespace abc {

inline parse_outcome parse(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"abc_smc"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

}  // namespace abc
