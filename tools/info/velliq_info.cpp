// velliq-info: lists what a host learns about an effect module before it
// calls anything: the effect's name, category, match name, entry point,
// version and out flags from its property list, every property, and for a
// Windows module its version resource. Nothing in the module runs.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/cli.h"
#include "imageio/printable.h"
#include "vxhost/locate.h"
#include "vxhost/registration.h"

namespace {

constexpr const char* kTool = "velliq-info";

// The --module setter writes through `module`, so the string must outlive the parse that runs it;
// main keeps it as a local for that reason.
velliq::cli::CommandLine Line(std::string* module) {
    velliq::cli::CommandLine line;
    line.tool = kTool;
    line.usage = {"[options] [MODULE]"};
    line.description =
        "Lists the registration data of an effect module (e.g. Velliq.vxx) the way a\n"
        "host reads it before loading the effect: its name, category, match name,\n"
        "entry point, version and out flags, every property of its property list\n"
        "with key, length and value, and for a Windows module the version resource.\n"
        "A Windows module is read through its PIPL 16000 resource, a Linux module\n"
        "through its ELF section .pipl. The module's code is never run. The first\n"
        "lines name the module read and where that choice came from.";
    line.rows = {
        {"--module", "PATH", "Options", "the module to list (the same as giving MODULE)",
         [module](const std::string& v) {
             // A setter returns an error text, and an empty string means the value was accepted.
             // An empty path is refused because main reads an empty `module` as "--module was not
             // given".
             if (v.empty()) return std::string("expected the path of an effect module");
             *module = v;
             return std::string();
         }},
    };
    line.positional_name = "MODULE";
    line.positional_help =
        "the module to list; without it (or --module):\n"
        "$VELLIQ_MODULE, else Velliq.vxx beside this program,\n"
        "else ../lib/velliq/Velliq.vxx from its folder";
    line.footer =
        "Exit status:\n"
        "  0    the module was listed\n"
        "  1    it is missing, or its registration data is malformed\n"
        "  2    a usage error\n";
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string module;
    std::vector<std::string> positional;
    // A value here is an exit status and ends the program at once; without one, `module` and
    // `positional` hold what was given.
    if (const std::optional<int> done = velliq::cli::Parse(Line(&module), argc, argv, &positional))
        return *done;
    if (positional.size() > 1)
        return velliq::cli::UsageError(
            kTool, "expected one MODULE, got " + std::to_string(positional.size()));
    if (positional.size() == 1) {
        // Giving the module both ways is accepted when the two agree. They are compared as text,
        // so a.vxx and ./a.vxx count as different.
        if (!module.empty() && module != positional[0])
            return velliq::cli::UsageError(
                kTool, "MODULE given twice: " + velliq::cli::Quoted(positional[0]) +
                           " and --module " + velliq::cli::Quoted(module));
        module = positional[0];
    }
    // `module` is still empty when the command line named none, which leaves the choice to
    // ChooseModule. When nothing is found, `origin` carries the error text instead of a source.
    const vxhost::ModuleChoice choice = vxhost::ChooseModule(module);
    if (!choice.found) {
        std::fprintf(stderr, "%s: %s\n", kTool, velliq::io::Printable(choice.origin).c_str());
        return 1;
    }
    std::string listing;
    // The listing is collected in a string and printed only after success, so a malformed module
    // leaves stdout empty and puts its error on stderr.
    const std::string error = vxhost::DescribeModule(choice.path, &listing);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kTool, velliq::io::Printable(error).c_str());
        return 1;
    }
    // After the listing's first line, "Module: PATH": where that path came from.
    const size_t first = listing.find('\n') + 1;
    // MODULE and --module reach ChooseModule through the same argument, so its origin cannot tell
    // them apart; the wording covers both. A listing without a newline would get this line at its
    // front, since npos + 1 wraps to 0.
    listing.insert(first, "Found:  " +
                              (choice.origin == "--module" ? std::string("on the command line")
                                                           : choice.origin) +
                              "\n");
    std::fputs(listing.c_str(), stdout);
    return 0;
}
