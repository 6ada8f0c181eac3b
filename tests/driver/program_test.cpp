// The program's own pieces: the clock of "CPU Time", the files that would
// overwrite one another, the order in which a run's results take their
// place, the notes on what a final sample rests on, and the threads'
// workspaces against the machine's memory.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "driver/memory.hpp"
#include "driver/outcome.hpp"
#include "driver/program.hpp"
#include "store/file_calls.hpp"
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

// The CSV sample takes its place only once the history holds the final
// sample: a run whose last store fails (its last write, found by counting
// a clean run's) ends with status 1, leaves the file at --output as it
// was with nothing beside it, and its history marked failed.
TEST(RunResults, TheSampleTakesItsPlaceOnlyAfterTheLastStore)
{
    const temp_folder folder;
    run_settings s;
    s.npart = 20;
    s.max_iterations = 2;
    s.quiet = true;
    s.output = (folder.path / "out.csv").string();
    const auto run_once = [&](const std::string& db, std::int64_t fail_at) {
        std::string problem;
        bool refused = false;
        history_handle h = create_history(db, false, s, problem, refused);
        EXPECT_TRUE(h) << problem;
        plan_fault({file_call::write, fail_at});
        std::ostringstream out;
        testing::internal::CaptureStderr();
        const int status = h ? run_program(s, out, h.get()) : -1;
        const std::string said = testing::internal::GetCapturedStderr();
        const std::int64_t writes = calls_made(file_call::write);
        plan_fault({});
        return std::tuple{status, writes, said};
    };
    const auto [clean, writes, none] = run_once((folder.path / "clean.db").string(), 0);
    ASSERT_EQ(clean, 0) << none;
    std::ofstream(s.output) << "old\n";
    const std::string db = (folder.path / "run.db").string();
    const auto [status, after, said] = run_once(db, writes);
    EXPECT_EQ(status, EXIT_RUN_FAILED);
    EXPECT_NE(said.find("cannot store the final sample"), std::string::npos) << said;
    EXPECT_NE(said.find("the sample was not written"), std::string::npos) << said;
    std::ifstream in(s.output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\n");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string leaf = entry.path().filename().string();
        EXPECT_TRUE(leaf.rfind("clean.db", 0) == 0 || leaf.rfind("run.db", 0) == 0
                    || leaf == "out.csv")
            << leaf;
    }
    stored_run stored;
    std::string problem;
    EXPECT_TRUE(open_history(db, stored, problem, history_access::read)) << problem;
    EXPECT_FALSE(stored.finished);
}

// The notes on what a final sample rests on: the died-out share when the
// extinct distance lies below the tolerance, and, on a line of its own,
// a sample of fewer distinct particles than a tenth, with or without it.
TEST(RunResults, FewDistinctParticlesAreNotedAlone)
{
    struct row {
        double target;          // the extinct distance of the reference data is 0.03936
        std::int32_t distinct;  // of 20 particles
        bool died_out_note, few_note;
    };
    const row rows[] = {
        {0.04, 20, true, false},
        {0.04, 1, true, true},
        {0.03, 1, false, true},
        {0.03, 2, false, false},
    };
    for (const row& r : rows) {
        run_settings s;
        s.npart = 20;
        s.epsilon_start = 10;
        s.epsilon_target = r.target;
        s.quiet = true;
        sampler_state state;
        state.pop = make_population(s.npart, s.nrep);
        for (std::int32_t p = 0; p < s.npart; ++p) {
            state.pop.birth[p] = 1.0 + p % r.distinct;
            state.pop.mutation[p] = 0.5;
            state.pop.death[p] = 0.2;
        }
        state.epsilon = r.target;
        state.reached_target = true;
        state.fewest_live = s.npart;
        std::ostringstream out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_results(out, s, state, 0.0, single_process()), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("% of the final sample's replicates died out") != std::string::npos,
                  r.died_out_note)
            << said;
        EXPECT_EQ(said.find("note: the final sample holds " + std::to_string(r.distinct)
                            + " distinct particles of 20")
                      != std::string::npos,
                  r.few_note)
            << said;
    }
}

// The order-free draw's workspaces: 0.8 GB each at 10^8 individuals, so one
// fits a gigabyte and two do not; an events cap bounds the individuals; the
// ordered draw, or a machine whose memory is not known, is never refused.
TEST(WorkspaceMemory, ThreadsAgainstTheMachine)
{
    run_settings s;
    s.draw = type_draw::uniform;
    s.pop_limit = 100000000;
    s.max_events = 1000000000;
    constexpr std::int64_t gigabyte = 1000000000;
    EXPECT_EQ(workspace_problem(s, 1, gigabyte), "");
    const std::string two = workspace_problem(s, 2, gigabyte);
    for (const char* part : {"2 threads' workspaces may take up to 1.6 GB", "(0.8 GB each",
                             "this machine's 1 GB", "--type-draw ordered"}) {
        EXPECT_NE(two.find(part), std::string::npos) << two;
    }
    EXPECT_EQ(workspace_problem(s, 2, 0), "");
    s.max_events = 1000;
    EXPECT_EQ(workspace_problem(s, 1000, gigabyte), "");
    s.max_events = 1000000000;
    s.draw = type_draw::ordered;
    EXPECT_EQ(workspace_problem(s, 2, gigabyte), "");
    EXPECT_GT(machine_memory(), 0);
}
