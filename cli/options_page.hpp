// The options page of the manual, written from the options table: one
// Markdown table per group of --help, each option with its default, what it
// accepts and its help, so that the page cannot drift from what the
// program takes. The page holds the generated text between markers, with
// prose of its own around them.
#pragma once

#include <string>
#include <string_view>

#include "settings/options.hpp"

namespace abc {

// The command's options as Markdown.
std::string options_markdown(command c);

// The marker lines around a command's generated options.
std::string begin_marker(command c);
inline constexpr std::string_view end_marker = "<!-- end of the generated options -->";

// The page with the text between each pair of markers replaced by the
// table's; `problem` says what is wrong with the markers (none, one
// without its end), and the page is then returned as it was.
std::string with_generated_options(std::string_view page, std::string& problem);

}  // namespace abc
