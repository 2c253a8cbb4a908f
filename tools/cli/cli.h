// What every Velliq command-line tool shares on top of CLI11: the help
// layout (usage lines first, then what the tool does, the option groups and
// a closing text), -h/--help and --version, options described once in a
// table of rows, and usage errors as one line naming the option, exit 2.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace velliq::cli {

constexpr int kExitUsage = 2;

// "velliq-render 1.0.0": the tool and the release it belongs to.
std::string VersionLine(const std::string& tool);
// What --version prints: that line, the copyright and the licence.
std::string VersionText(const std::string& tool);

// One option. `apply` gets the value ("" for a flag) each time the option is
// given, and returns "" or what is wrong with the value; the message shown is
// then "<long name>: <what is wrong>".
struct OptionRow {
    std::string names;  // "-r,--radius" or "--module"
    std::string value;  // the value's name in the help ("N"); empty for a flag
    std::string group;  // the help section; empty hides the option
    std::string help;   // may span lines
    std::function<std::string(const std::string&)> apply;
};

// A tool's command line: its rows, its positional arguments (collected in
// order into `positional`) and its help texts.
struct CommandLine {
    std::string tool;                // "velliq-render"
    std::vector<std::string> usage;  // lines after "Usage: "
    std::string description;         // what the tool does
    std::vector<OptionRow> rows;
    std::string positional_name;  // "INPUT OUTPUT" in the help; empty: none taken
    std::string positional_help;
    std::string footer;  // files, exit status, examples
};

// Parses argv. Returns nullopt when the tool goes on with `*positional`
// filled; otherwise the exit status to end with: 0 after printing the help or
// the version on stdout, kExitUsage after printing a one-line usage error on
// stderr. A repeated option takes its last value; "--" ends the options.
std::optional<int> Parse(const CommandLine& line, int argc, char** argv,
                         std::vector<std::string>* positional);

// The full help text (what --help prints).
std::string HelpText(const CommandLine& line);

// Prints "TOOL: TEXT (see TOOL --help)" on stderr and returns kExitUsage.
int UsageError(const std::string& tool, const std::string& text);

// Parses a decimal integer in min..max (digits only, no sign or spaces).
bool ParseInteger(const std::string& text, long long min, long long max, long long* value);

// "'text'"
std::string Quoted(const std::string& text);

}  // namespace velliq::cli
