// Writes the manual's options page from the options table, or checks that
// the page holds what the table gives:
//   abc_smc_options_page --check PAGE   status 1 when they differ
//   abc_smc_options_page --write PAGE   the page rewritten in place
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/options_page.hpp"
#include "store/safe_file.hpp"

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "--check" && mode != "--write") {
        std::cerr << "usage: abc_smc_options_page --check|--write PAGE\n";
        return 2;
    }
    const std::string path = argv[2];
    std::ifstream in(path, std::ios::binary);
    std::ostringstream page;
    page << in.rdbuf();
    if (!in) {
        std::cerr << "abc_smc_options_page: cannot read '" << path << "'\n";
        return 2;
    }
    std::string problem;
    const std::string fresh = abc::with_generated_options(page.str(), problem);
    if (!problem.empty()) {
        std::cerr << "abc_smc_options_page: " << path << ": " << problem << "\n";
        return 2;
    }
    if (fresh == page.str()) {
        return 0;
    }
    if (mode == "--check") {
        std::cerr << "abc_smc_options_page: " << path
                  << " differs from the options table; rewrite it with "
                     "cmake --build build --target options_page\n";
        return 1;
    }
    problem = abc::write_output_file(path, fresh);
    if (!problem.empty()) {
        std::cerr << "abc_smc_options_page: " << problem << "\n";
        return 1;
    }
    return 0;
}
