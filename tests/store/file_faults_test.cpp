// The history's files under failing system calls and a second owner: a
// write, a sync or a rename that fails at any call while a history is made
// with --replace-db leaves the old file and its journal byte for byte, and
// no temporary beside them; a history has one owner, whom a reader never
// stands in the way of; a result file is synced before it replaces the old
// one.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "settings/text.hpp"
#include "store/file_calls.hpp"
#include "store/file_locks.hpp"
#include "store/history.hpp"
#include "store/safe_file.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

namespace {

std::string bytes_of(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

run_settings small_run()
{
    run_settings s;
    s.npart = 3;
    s.nrep = 2;
    s.obs_counts = {4, 2, 1};
    return s;
}

// A history with its prior draw stored, closed as a finished process
// leaves it.
void make_history(const std::string& path, const run_settings& s)
{
    std::string problem;
    bool refused = false;
    history_handle h = create_history(path, false, s, problem, refused);
    ASSERT_TRUE(h) << problem;
    sampler_state state;
    state.pop = make_population(s.npart, s.nrep);
    for (std::int32_t p = 0; p < s.npart; ++p) {
        state.pop.birth[p] = 2.0 + p;
        state.pop.mutation[p] = 0.5;
        state.pop.death[p] = 0.25;
        state.pop.nhit[p] = 1;
    }
    state.stream = make_stream(5);
    ASSERT_EQ(store_iteration(*h, state, nullptr, 0.0, 0.0), "");
}

const char* name_of(file_call c)
{
    return c == file_call::write ? "write" : c == file_call::sync ? "sync" : "rename";
}

}  // namespace

TEST(HistoryFaults, AFailedReplacementLeavesTheOldFileAsItWas)
{
    const temp_folder folder;
    const std::filesystem::path path = folder.path / "run.db";
    run_settings s = small_run();
    make_history(path.string(), s);
    const std::string old = bytes_of(path);
    const std::vector<std::string> alone{"run.db"};
    ASSERT_EQ(names_in(folder.path), alone);
    // A journal beside the old file (a killed run leaves its WAL) is the
    // old file's as much as the file itself; the new one must not take it.
    const std::filesystem::path wal = folder.path / "run.db-wal";
    const std::string journal = "the old run's journal";
    const auto put_back = [&] {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << old;
        std::ofstream(wal, std::ios::binary) << journal;
    };
    put_back();
    const std::vector<std::string> with_journal{"run.db", "run.db-wal"};
    s.seed = 99;  // the new run differs from the old
    for (const file_call call : {file_call::write, file_call::sync, file_call::rename}) {
        std::int64_t failures = 0;
        for (std::int64_t at = 1;; ++at) {
            ASSERT_LT(at, 5000) << name_of(call) << ": the creation never ends";
            plan_fault({call, at});
            std::string problem;
            bool refused = true;
            history_handle h = create_history(path.string(), true, s, problem, refused);
            const bool reached = calls_made(call) >= at;
            plan_fault({});
            if (!h) {
                ++failures;
                EXPECT_TRUE(reached) << name_of(call) << " " << at << ": " << problem;
                EXPECT_FALSE(refused) << problem;
                EXPECT_TRUE(bytes_of(path) == old)
                    << name_of(call) << " " << at << ": " << problem;
                EXPECT_EQ(bytes_of(wal), journal) << name_of(call) << " " << at;
                EXPECT_EQ(names_in(folder.path), with_journal) << name_of(call) << " " << at;
                continue;
            }
            // Made: the new history is whole and the old one gone.
            h.reset();
            stored_run run;
            history_handle back = open_history(path.string(), run, problem);
            ASSERT_TRUE(back) << name_of(call) << " " << at << ": " << problem;
            EXPECT_FALSE(run.has_checkpoint);
            EXPECT_EQ(run.observed_counts, s.obs_counts);
            back.reset();
            EXPECT_EQ(names_in(folder.path), alone) << name_of(call) << " " << at;
            // The old file back for the next call.
            put_back();
            if (!reached) {
                break;  // every call of this kind failed once
            }
            // Else a failure the creation survives: the folder's sync
            // after the rename.
        }
        EXPECT_GT(failures, 0) << name_of(call);
    }
}

TEST(HistoryFaults, AHistoryHasOneOwnerAndReadersBesideIt)
{
    const temp_folder folder;
    const std::string path = (folder.path / "run.db").string();
    const run_settings s = small_run();
    std::string problem;
    bool refused = false;
    history_handle owner = create_history(path, false, s, problem, refused);
    ASSERT_TRUE(owner) << problem;

    // Another owner is refused, naming the file and this process.
    const std::string pid = "process " + std::to_string(getpid());
    history_handle other = create_history(path, true, s, problem, refused);
    EXPECT_FALSE(other);
    EXPECT_TRUE(refused);
    EXPECT_NE(problem.find("run.db"), std::string::npos) << problem;
    EXPECT_NE(problem.find(pid), std::string::npos) << problem;
    stored_run run;
    EXPECT_FALSE(open_history(path, run, problem));
    EXPECT_NE(problem.find(pid), std::string::npos) << problem;

    // A reader reads beside it, and the owner goes on writing.
    stored_run read;
    history_handle reader = open_history(path, read, problem, history_access::read);
    ASSERT_TRUE(reader) << problem;
    sampler_state state;
    state.pop = make_population(s.npart, s.nrep);
    for (std::int32_t p = 0; p < s.npart; ++p) {
        state.pop.birth[p] = 1.0;
        state.pop.mutation[p] = 0.5;
        state.pop.death[p] = 0.5;
    }
    EXPECT_EQ(store_iteration(*owner, state, nullptr, 0.0, 0.0), "");
    reader.reset();

    // Once the owner is gone, the file has a new one.
    owner.reset();
    stored_run again;
    EXPECT_TRUE(open_history(path, again, problem)) << problem;
}

// A name another run made while this one was making its history (its
// rename finds the name taken): refused in words that fit what was asked,
// a new history told that --replace-db would replace it, a replacing one
// not told to give what it gave; nothing left beside the name.
TEST(HistoryFaults, ANameTakenMeanwhileIsSaidAsTheRunAskedForIt)
{
    const temp_folder folder;
    const std::string path = (folder.path / "run.db").string();
    const run_settings s = small_run();
    for (const bool replace : {false, true}) {
        std::string problem;
        bool refused = false;
        plan_fault({file_call::rename, 1, EEXIST});
        history_handle h = create_history(path, replace, s, problem, refused);
        plan_fault({});
        EXPECT_FALSE(h);
        EXPECT_TRUE(refused);
        EXPECT_NE(problem.find("was made by another run meanwhile"), std::string::npos)
            << problem;
        EXPECT_EQ(problem.find("give --replace-db") != std::string::npos, !replace) << problem;
        EXPECT_EQ(names_in(folder.path), std::vector<std::string>{}) << problem;
    }
}

// A result file replaced is synced before its rename, so that a failed
// sync leaves the old one; what replaces it keeps the old one's mode.
TEST(ResultFaults, TheTemporaryIsSyncedBeforeItsRenameAndKeepsTheMode)
{
    const temp_folder folder;
    const std::filesystem::path path = folder.path / "out.csv";
    std::ofstream(path) << "old\n";
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    plan_fault({file_call::sync, 1});
    const std::string failed = write_output_file(path.string(), "new\n");
    plan_fault({});
    EXPECT_NE(failed, "");
    EXPECT_EQ(bytes_of(path), "old\n");
    const std::vector<std::string> alone{"out.csv"};
    EXPECT_EQ(names_in(folder.path), alone);

    ASSERT_EQ(write_output_file(path.string(), "new\n"), "");
    EXPECT_EQ(bytes_of(path), "new\n");
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
}

namespace {

// A file at path holding text, last changed an hour ago.
void aged_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now()
                                               - std::chrono::hours(1));
}

}  // namespace

// A killed run's temporaries beside a result file are swept when the next
// one is written there: those no live process writes (an aged one that a
// descriptor still locks stays), that settled 10 s (a fresh one stays) and
// that are empty or begin as the program's files begin (another program's
// stays). The file written is locked while it is written.
TEST(ResultFaults, AKilledRunsTemporariesAreSweptAndALiveOnesKept)
{
    const temp_folder folder;
    const std::filesystem::path out = folder.path / "out.csv";
    aged_file(folder.path / ".out.csv.AAAAAA", "# abc_smc 0.3.0\n# part");
    aged_file(folder.path / ".out.csv.BBBBBB", "");
    aged_file(folder.path / ".out.csv.CCCCCC", "# abc_smc 0.3.0\n");
    aged_file(folder.path / ".out.csv.DDDDDD", "someone else's\n");
    std::ofstream(folder.path / ".out.csv.EEEEEE") << "# abc_smc 0.3.0\n";
    const int held = open((folder.path / ".out.csv.CCCCCC").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(lock_range(held, F_WRLCK, owner_byte, 1));
    output_file f;
    ASSERT_EQ(open_output(out.string(), f), "");
    EXPECT_EQ(f.note, "");
    // The new temporary is locked: another look sees it in use.
    const int look = open(f.temp.name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(held_elsewhere(look));
    close(look);
    ASSERT_EQ(write_output(f, "# abc_smc 0.3.0\n"), "");
    ASSERT_EQ(close_output(f, true), "");
    close(held);
    EXPECT_EQ(names_in(folder.path),
              (std::vector<std::string>{".out.csv.CCCCCC", ".out.csv.DDDDDD", ".out.csv.EEEEEE",
                                        "out.csv"}));
}

// A history's temporaries likewise, by the lock its maker holds: an aged one
// still locked stays, an unlocked one goes with its journals, and the old
// history's journal a killed replacement had moved aside stays, named.
TEST(HistoryFaults, AKilledRunsTemporariesAreSweptAndALiveOnesKept)
{
    const temp_folder folder;
    const std::filesystem::path path = folder.path / "run.db";
    make_history((folder.path / "source.db").string(), small_run());
    const std::string sqlite = bytes_of(folder.path / "source.db");
    std::filesystem::remove(folder.path / "source.db");
    aged_file(folder.path / ".run.db.LIVEAA", sqlite);
    aged_file(folder.path / ".run.db.DEADAA", sqlite);
    aged_file(folder.path / ".run.db.DEADAA-journal", "");
    aged_file(folder.path / ".run.db.DEADAA-old-wal", "the old history's log");
    const int held = open((folder.path / ".run.db.LIVEAA").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(lock_range(held, F_WRLCK, owner_byte, 1));
    std::string problem;
    bool refused = false;
    history_handle h = create_history(path.string(), false, small_run(), problem, refused);
    ASSERT_TRUE(h) << problem;
    EXPECT_NE(problem.find(".run.db.DEADAA-old-wal' is the journal"), std::string::npos)
        << problem;
    h.reset();
    close(held);
    EXPECT_EQ(names_in(folder.path),
              (std::vector<std::string>{".run.db.DEADAA-old-wal", ".run.db.LIVEAA", "run.db"}));
}

// An unlink that fails is said, never hidden: the trial of an output's
// folder names the file it could not remove, and a dropped result the
// temporary that stays.
TEST(ResultFaults, ATemporaryThatCannotBeRemovedIsNamed)
{
    const temp_folder folder;
    const std::string out = (folder.path / "out.csv").string();
    plan_fault({file_call::unlink, 1, EIO});
    const std::string trial = check_output_path(out);
    plan_fault({});
    EXPECT_NE(trial.find("cannot remove the trial file"), std::string::npos) << trial;
    for (const auto& name : names_in(folder.path)) {
        std::filesystem::remove(folder.path / name);
    }
    output_file f;
    ASSERT_EQ(open_output(out, f), "");
    plan_fault({file_call::unlink, 1, EIO});
    const std::string dropped = close_output(f, false);
    plan_fault({});
    EXPECT_NE(dropped.find("cannot remove " + quote(f.temp.name)), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("which stays"), std::string::npos) << dropped;
}
