#include "driver/memory.hpp"

#include <cstdio>

#include <unistd.h>

#include "model/uniform_simulator.hpp"
#include "sampler/sampler.hpp"

namespace abc {

std::int32_t run_threads(const run_settings& s)
{
    return s.layout == stream_layout::single ? 1 : s.threads > 0 ? s.threads : machine_cores();
}

std::int64_t machine_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::int64_t>(pages) * page : 0;
}

namespace {

std::string gigabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

}  // namespace

std::string workspace_problem(const run_settings& s, std::int32_t threads, std::int64_t memory)
{
    if (s.draw != type_draw::uniform || memory <= 0) {
        return {};
    }
    const double each = static_cast<double>(uniform_workspace_bytes(model_of(s)));
    const double all = each * threads;
    if (all <= static_cast<double>(memory)) {
        return {};
    }
    return "--type-draw uniform: " + std::to_string(threads)
         + " threads' workspaces may take up to " + gigabytes(all) + " (" + gigabytes(each)
         + " each: 4 bytes per individual and per type at --population-limit "
         + std::to_string(s.pop_limit) + "), more than this machine's " + gigabytes(memory)
         + " of memory; accepted: fewer --threads, a lower --population-limit, or --type-draw "
           "ordered";
}

}  // namespace abc
