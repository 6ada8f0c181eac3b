// simulate --counts: every line, read back by the types file's reader,
// gives its row's types, diversity and individuals exactly; an empty line
// stands for a population that died out; names that would overwrite
// another file of the command are refused, and nothing is written then.
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/types_file.hpp"
#include "driver/simulate.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

namespace {

int run_simulate(std::vector<std::string> args)
{
    args.insert(args.begin(), {"abc_smc", "simulate"});
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    return simulate_main(static_cast<int>(argv.size()), argv.data(), out);
}

// The lines of a file that are not # comments.
std::vector<std::string> data_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind('#', 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct row_stats {
    std::int32_t types = 0;
    double diversity = 0;
    std::int32_t individuals = 0;
    bool died_out = false;
};

// types, diversity, individuals and died_out of a row: the fields after the
// rates (with or without a particle column).
row_stats stats_of(const std::string& line, std::size_t first)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) {
        fields.push_back(f);
    }
    row_stats r;
    const auto number = [&](std::size_t i, auto& x) {
        const std::string& f = fields.at(i);
        std::from_chars(f.data(), f.data() + f.size(), x);
    };
    number(first, r.types);
    number(first + 1, r.diversity);
    number(first + 2, r.individuals);
    r.died_out = fields.at(first + 4) == "1";
    return r;
}

}  // namespace

TEST(SimulateCounts, EachLineReadBackGivesItsRowsStatisticsExactly)
{
    const temp_folder dir;
    const std::string rows = (dir.path / "rows.csv").string();
    const std::string counts = (dir.path / "counts.txt").string();
    const std::vector<std::string> rates = {"--birth", "1",       "--mutation",
                                            "0.25",    "--death", "0.6"};
    struct setup {
        const char* what;
        std::vector<std::string> args;
    };
    const setup setups[] = {
        {"the whole population", {"--population-limit", "400"}},
        {"a sample of it", {"--population-limit", "400", "--sample-size", "60"}},
        {"a sample larger than half of it", {"--population-limit", "100", "--sample-size", "70"}},
        {"conditioned on survival",
         {"--population-limit", "300", "--sample-size", "40", "--on-extinction", "resimulate"}},
        {"rates from the priors", {"--from-prior", "--population-limit", "300"}},
        // Populations so large that the rows are simulated a hundred or so
        // at a time: the lines stay in the rows' order across the pieces.
        {"large populations", {"--population-limit", "32767"}},
    };
    for (const setup& c : setups) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (c.args.front() != "--from-prior") {
            args.insert(args.end(), rates.begin(), rates.end());
        }
        args.insert(args.end(), {"--replicates", "300", "--threads", "3", "--output", rows,
                                 "--counts", counts});
        ASSERT_EQ(run_simulate(args), 0);
        std::vector<std::string> table = data_lines(rows);
        ASSERT_FALSE(table.empty());
        table.erase(table.begin());  // the header
        const std::vector<std::string> lines = data_lines(counts);
        ASSERT_EQ(lines.size(), table.size());
        std::int32_t survived = 0;
        for (std::size_t k = 0; k < table.size(); ++k) {
            const row_stats want = stats_of(table[k], 4);
            if (want.died_out) {
                EXPECT_EQ(lines[k], "") << "row " << k;
                continue;
            }
            ++survived;
            observed_data got;
            std::istringstream line(lines[k]);
            ASSERT_EQ(read_types(line, "line", got), "") << "row " << k << ": " << lines[k];
            EXPECT_EQ(got.types, want.types) << "row " << k;
            EXPECT_EQ(got.diversity, want.diversity) << "row " << k;
            std::int64_t total = 0;
            for (const std::int32_t n : got.counts) {
                total += n;
            }
            EXPECT_EQ(total, want.individuals) << "row " << k;
        }
        EXPECT_GT(survived, 20);  // enough populations survive to tell
    }
}

TEST(SimulateCounts, NamesOfTheCommandsOtherFilesAreRefused)
{
    const temp_folder dir;
    const std::string types = dir.file("types.txt", "5 3 1 1\n");
    const std::string sample = dir.file("sample.csv", "birth,mutation,death\n1,0.2,0.3\n");
    const std::string rows = dir.file("rows.csv", "rows kept\n");
    const std::vector<std::string> rates = {"--birth", "1",   "--mutation",         "0.2",
                                            "--death", "0.3", "--population-limit", "50"};
    struct refusal {
        const char* what;
        std::vector<std::string> args;
        std::string kept;  // the file that must stay as it was
    };
    const refusal cases[] = {
        {"the --output file", {"--output", rows, "--counts", rows}, rows},
        {"the types file", {"--types-file", types, "--counts", types}, types},
        {"the --from sample", {"--from", sample, "--counts", sample}, sample},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = slurp(c.kept);
        std::vector<std::string> args = c.args;
        if (c.args.front() != "--from") {
            args.insert(args.end(), rates.begin(), rates.end());
        }
        EXPECT_EQ(run_simulate(args), 2);
        EXPECT_EQ(slurp(c.kept), before);
    }
    // Standard output, where the rows go without --output.
    EXPECT_EQ(run_simulate({"--birth", "1", "--mutation", "0.2", "--death", "0.3", "--counts",
                            "/dev/stdout"}),
              2);
    // A folder that is not there: refused before any simulation, and the
    // rows' file is not made either.
    const std::string fresh = (dir.path / "fresh.csv").string();
    std::vector<std::string> args = rates;
    args.insert(args.end(),
                {"--output", fresh, "--counts", (dir.path / "no/counts.txt").string()});
    EXPECT_EQ(run_simulate(args), 2);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}
