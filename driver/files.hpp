// Files that appear under their name only when complete: each is written
// under a temporary name beside it and renamed into place.
#pragma once

#include <string>

// A mkstemp pattern for a temporary file beside path: hidden, in the same
// folder, so that the rename stays within one file system.
std::string temp_pattern(const std::string& path);
