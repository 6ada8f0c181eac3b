// The program's own pieces: the clock of "CPU Time" and the files that
// would overwrite one another.
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "driver/outcome.hpp"
#include "driver/program.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

// The clock of the "CPU Time" figure counts milliseconds: 50 ms of work by
// the C clock move it by about 50, not by 0 or 1000.
TEST(ProcessClock, MillisecondResolution)
{
    const long long start = process_ms();
    const std::clock_t begin = std::clock();
    volatile double sink = 0.0;
    while (std::clock() - begin < CLOCKS_PER_SEC / 20) {
        sink = sink + 1.0;
    }
    const long long spent = process_ms() - start;
    EXPECT_GE(spent, 45);
    EXPECT_LE(spent, 100);
}

// Names that would make one of the run's files overwrite another, whether
// equal or leading to the same file through a link; and names that are
// distinct.
TEST(ConflictingFiles, SampleOverTheTypesFileOrTheHistory)
{
    const temp_folder folder;
    const std::string types = folder.file("types.txt", "3 1 2\n");
    const std::string link = (folder.path / "link.txt").string();
    std::filesystem::create_symlink(types, link);
    const std::string db = (folder.path / "run.db").string();
    struct row {
        std::string output, types_file, db;
        const char* says;  // nullptr: no conflict
    };
    const row rows[] = {
        {types, types, "", "is the --types-file"},
        {link, types, "", "is the --types-file"},
        {db, "", db, "is the history"},
        {db + "-wal", "", db, "is the history"},
        {db + "-shm", types, db, "is the history"},
        {"", db, db, "--types-file"},
        {(folder.path / "out.csv").string(), types, db, nullptr},
        {(folder.path / "out.csv").string(), "-", db, nullptr},
    };
    for (const row& r : rows) {
        run_settings s;
        s.output = r.output;
        s.types_file = r.types_file;
        const std::string problem = conflicting_files(s, r.db);
        if (r.says == nullptr) {
            EXPECT_EQ(problem, "") << r.output;
        } else {
            EXPECT_NE(problem.find(r.says), std::string::npos) << r.output << ": " << problem;
        }
    }
}
