// A folder of a test's own, made fresh under the system's temporary folder
// and removed with everything in it when the test ends: tests write nowhere
// else.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

struct temp_folder {
    std::filesystem::path path;

    temp_folder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "abc_smc_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder";
        }
        path = pattern;
    }
    ~temp_folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    // A file in the folder holding text.
    std::string file(const std::string& name, const std::string& text) const
    {
        const auto p = path / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
};
