// helpText.h: the help as an administrator reads it on a terminal: every
// line within 80 columns, option descriptions wrapped beside their names,
// a command's longer description under its options.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace cimom {

// The widest help line, in columns.
inline constexpr std::size_t kHelpWidth = 80;

// The text's words in lines of at most `width` columns (a longer word
// stands alone), its own line ends kept as paragraph breaks.
std::string wrapText(const std::string &text, std::size_t width);

// CLI11's help, wrapped to kHelpWidth: option names with their value's
// name only (the exclusions are in the descriptions), descriptions wrapped
// in the right column, a command's footer wrapped to the whole width.
std::shared_ptr<CLI::Formatter> helpFormatter();

} // namespace cimom
