// helpText.cpp: word wrapping, and the formatter that applies it to
// CLI11's help.
#include "helpText.h"

#include <sstream>

namespace cimom {

namespace {

// The left column: two spaces, the option and its value's name, a space.
constexpr std::size_t kNameColumn = 26;

// No line after the first begins with "-": completion scripts read any
// line of the help that does as an option's.
std::string wrapParagraph(const std::string &paragraph, std::size_t width) {
    std::istringstream words(paragraph);
    std::string out, line, word;
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            std::string carried;
            for (std::size_t space; word.starts_with('-') && (space = line.rfind(' ')) != std::string::npos;) {
                carried = line.substr(space + 1) + " " + carried;
                line.resize(space);
                if (!carried.starts_with('-')) break;
            }
            out += line + "\n";
            line = carried.empty() ? "" : carried.substr(0, carried.size() - 1);
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter() { column_width(kNameColumn); }

    std::string make_usage(const CLI::App *app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        if (std::size_t at = usage.find("SUBCOMMAND"); at != std::string::npos) usage.replace(at, 10, "COMMAND ...");
        return usage;
    }
    std::string make_option_opts(const CLI::Option *opt) const override {
        if (opt->get_type_size() == 0 || opt->get_positional()) return "";
        return " " + opt->get_type_name();
    }
    std::string make_option_desc(const CLI::Option *opt) const override {
        return wrapText(opt->get_description(), kHelpWidth - kNameColumn);
    }
    std::string make_subcommand(const CLI::App *sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(), wrapText(sub->get_description(), kHelpWidth - kNameColumn),
                                 kNameColumn);
        return out.str();
    }
    std::string make_description(const CLI::App *app) const override {
        const std::string &text = app->get_description();
        return text.empty() ? "" : wrapText(text, kHelpWidth) + "\n";
    }
    std::string make_footer(const CLI::App *app) const override {
        // The program's own footer is laid out by hand (its tables); a
        // command's is prose.
        const std::string &text = app->get_footer();
        if (text.empty()) return "";
        return (app->get_parent() ? wrapText(text, kHelpWidth) : text) + "\n";
    }
};

} // namespace

std::string wrapText(const std::string &text, std::size_t width) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        out += wrapParagraph(text.substr(start, end == std::string::npos ? std::string::npos : end - start), width);
        if (end == std::string::npos) return out;
        out += "\n";
        start = end + 1;
    }
}

std::shared_ptr<CLI::Formatter> helpFormatter() { return std::make_shared<HelpFormatter>(); }

} // namespace cimom
