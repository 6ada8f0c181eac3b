/*
 * Builds a hidden mkstemp pattern in the target's folder: data/out.csv gives data/.out.csv.XXXXXX,
 * a bare out.csv gives ./.out.csv.XXXXXX.
 */
#include "driver/files.hpp"

#include <filesystem>

std::string temp_pattern(const std::string& path)
{
    const std::filesystem::path p(path);
    const std::filesystem::path dir = p.parent_path().empty() ? "." : p.parent_path();
    std::string name(".");
    name += p.filename().string();
    name += ".XXXXXX";
    return (dir / name).string();
}
