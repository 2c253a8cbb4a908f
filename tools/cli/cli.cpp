/*
 * Turns a tool's table of options into a CLI11 parser, runs it, and reduces the result to "go on"
 * or an exit status. Parse and HelpText each build a fresh app through MakeApp, so the help is
 * laid out from the same rows that are parsed. A row's `apply` reports a bad value as text, which
 * travels as a CLI11 exception to Parse and ends there as a usage error. The app keeps references
 * to the caller's CommandLine and positional vector, so both must outlive it.
 */
#include "tools/cli/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "velliq_version.h"

namespace velliq::cli {

namespace {

// Help and version share this heading; a row whose group has the same text is listed with them.
constexpr const char* kOtherOptions = "Other options";

// Usage lines first (help2man and people both look for them there), then the
// description; CLI11's own order puts the description first.
class Layout : public CLI::Formatter {
public:
    explicit Layout(const CommandLine& line) : line_(line) { column_width(26); }
    // Left empty because make_usage prints the description itself, below the usage lines.
    std::string make_description(const CLI::App*) const override { return ""; }
    std::string make_usage(const CLI::App*, std::string) const override {
        std::ostringstream out;
        // Both prefixes are seven characters wide, so the tool names line up.
        for (size_t i = 0; i < line_.usage.size(); ++i)
            out << (i == 0 ? "Usage: " : "   or: ") << line_.tool << " " << line_.usage[i] << "\n";
        if (!line_.description.empty()) out << "\n" << line_.description << "\n";
        return out.str();
    }
    std::string make_positionals(const CLI::App*) const override {
        // The help shows the table's own wording here, not "arguments", the name under which
        // MakeApp registers the positionals.
        if (line_.positional_name.empty()) return "";
        std::ostringstream out;
        out << "\nArguments:\n";
        CLI::detail::format_help(out, line_.positional_name, line_.positional_help,
                                 get_column_width());
        out << "\n";
        return out.str();
    }
    // Groups follow one another one blank line apart (CLI11 puts two).
    std::string make_group(std::string group, bool,
                           std::vector<const CLI::Option*> options) const override {
        std::ostringstream out;
        out << group << ":\n";
        for (const CLI::Option* o : options) out << make_option(o, false);
        return out.str();
    }
    std::string make_footer(const CLI::App*) const override { return line_.footer; }

private:
    const CommandLine& line_;
};

// The long name of an option row: "--radius" from "-r,--radius".
std::string LongName(const std::string& names) {
    // In "-r,--radius" the dashes are found at 3 and no comma follows, so the length is npos - 3,
    // which substr cuts at the end of the string. With no long name, as in "-r", the first name is
    // returned.
    const size_t at = names.find("--");
    if (at != std::string::npos) return names.substr(at, names.find(',', at) - at);
    return names.substr(0, names.find(','));
}

// Rewords CLI11's messages for the few errors it reports itself.
std::string Reword(const CLI::ParseError& e) {
    std::string text = e.what();
    const size_t missing = text.find(" required ");
    if (e.get_name() == "ArgumentMismatch" &&
        text.find("disallowed flag override") != std::string::npos) {
        // The message's first word is the option's name, with or without dashes: "q" becomes "-q",
        // "quiet" becomes "--quiet", and "--quiet" stays as it is.
        const std::string name = text.substr(0, text.find(' '));
        return (name.size() == 1 ? "-" : name[0] == '-' ? "" : "--") + name + ": takes no value";
    }
    if (e.get_name() == "ArgumentMismatch" && missing != std::string::npos)
        return text.substr(0, text.find(':')) + ": expects a value";
    // Errors raised by a row's `apply` come through here unchanged, since they already read "name:
    // what is wrong".
    return text;
}

// Builds the parser for one use. Nothing is parsed yet, so no `apply` runs here.
std::unique_ptr<CLI::App> MakeApp(const CommandLine& line, std::vector<std::string>* positional) {
    auto app = std::make_unique<CLI::App>("", line.tool);
    app->formatter(std::make_shared<Layout>(line));
    // "/path" is a file name on every platform, never an option.
    app->allow_windows_style_options(false);
    // Unknown arguments are collected and reported by name below.
    app->allow_extras(true);
    app->set_help_flag();  // added again after the rows, so that it is listed last
    for (const OptionRow& row : line.rows) {
        const std::string name = LongName(row.names);
        // The callbacks run during parsing, when this loop's variables are gone, so they capture
        // copies of `apply` and the name.
        const auto apply = row.apply;
        CLI::Option* option;
        if (row.value.empty()) {
            option = app->add_flag_function(
                row.names,
                [apply, name](int64_t) {
                    const std::string err = apply("");
                    if (!err.empty()) throw CLI::ValidationError(name, err);
                },
                row.help);
            // Makes "--quiet=false" an error, which Reword turns into "takes no value".
            option->disable_flag_override();
        } else {
            option = app->add_option_function<std::string>(
                row.names,
                [apply, name](const std::string& value) {
                    const std::string err = apply(value);
                    if (!err.empty()) throw CLI::ValidationError(name, err);
                },
                row.help);
            option->type_name(row.value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            // Each use takes one value: in "--radius 3 in.png out.png" the two file names stay
            // positional.
            option->allow_extra_args(false);
        }
        option->group(row.group);
    }
    app->set_help_flag("-h,--help", "print this help and exit")->group(kOtherOptions);
    app->set_version_flag("--version", VersionText(line.tool), "print the version and exit")
        ->group(kOtherOptions);
    // For a tool without positionals, stray words become extras instead, and Parse still hands
    // them over.
    if (!line.positional_name.empty()) app->add_option("arguments", *positional);
    return app;
}

}  // namespace

std::string VersionLine(const std::string& tool) { return tool + " " + VELLIQ_VERSION_STRING; }

std::string VersionText(const std::string& tool) {
    return VersionLine(tool) +
           "\nCopyright 2025-2026 The Velliq developers.\n"
           "MIT License: <https://opensource.org/licenses/MIT>. This is free software:\n"
           "you are free to change and redistribute it. There is NO WARRANTY.\n";
}

std::optional<int> Parse(const CommandLine& line, int argc, char** argv,
                         std::vector<std::string>* positional) {
    // Words from an earlier call must not mix with this one's.
    positional->clear();
    const std::unique_ptr<CLI::App> app = MakeApp(line, positional);
    try {
        // Help and version requests arrive as exceptions too. They derive from ParseError, so
        // their handlers must come before the general one, or --help would end as a usage error.
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(HelpText(line).c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::fputs(VersionText(line.tool).c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return UsageError(line.tool, Reword(e));
    }
    bool options_ended = false;
    for (const std::string& extra : app->remaining()) {
        // Only the first "--" is dropped. After it, "-x" or a second "--" counts as a plain
        // argument.
        if (extra == "--" && !options_ended) {
            options_ended = true;
            continue;
        }
        // A lone "-" is no option, so tools can use it as a name for standard input. An unknown
        // "--foo=3" is reported as '--foo', while "-x=3" is shown whole.
        if (!options_ended && extra.size() > 1 && extra[0] == '-')
            return UsageError(
                line.tool,
                "unknown option " +
                    Quoted(extra.rfind("--", 0) == 0 ? extra.substr(0, extra.find('=')) : extra));
        // Past the positional slots: too many arguments; the tool says which.
        positional->push_back(extra);
    }
    return std::nullopt;
}

std::string HelpText(const CommandLine& line) {
    // MakeApp needs a vector to bind to, but without a parse it stays empty.
    std::vector<std::string> unused;
    return MakeApp(line, &unused)->help();
}

int UsageError(const std::string& tool, const std::string& text) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.c_str(), text.c_str(), tool.c_str());
    return kExitUsage;
}

bool ParseInteger(const std::string& s, long long min, long long max, long long* value) {
    // Eighteen digits always fit a long long, so strtoll cannot overflow. Leading zeros count
    // towards the length: 19 characters are refused even if the number is small.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    // `*value` is written only on success, so a caller's default survives a refusal.
    if (v < min || v > max) return false;
    *value = v;
    return true;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace velliq::cli
