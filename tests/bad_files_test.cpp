// Bad files into velliq-render, run as a subprocess from the build folder:
// truncated, corrupt, oversized, wrong-magic and zero-sized inputs
// (tests/data/bad/ and tests/data/bad_tool/), and outputs that cannot be
// written. Each must end in a one-line error and a non-zero exit, never a
// signal, with no output file (not even a partial or temporary one) and an
// existing output left byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vxhost/locate.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)

struct Outcome {
    bool signalled = false;
    int signal = 0;
    int exit_code = -1;
    std::string err;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Everything under a folder, as relative paths, to show what a run left.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class BadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = vxhost::ExecutableFolder() + "velliq-render";
        ASSERT_TRUE(fs::exists(tool_)) << tool_ << " is not built";
        char pattern[] = "/tmp/velliq-bad-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        out_dir_ = dir_ / "out";
        fs::create_directory(out_dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs the tool with stdin from /dev/null and stderr captured.
    Outcome Run(const std::vector<std::string>& args) {
        const fs::path err_file = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all = {tool_, "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = 0;
        Outcome o;
        const int spawned = posix_spawn(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << tool_;
            return o;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        o.signalled = WIFSIGNALED(status);
        o.signal = o.signalled ? WTERMSIG(status) : 0;
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.err = ReadFile(err_file);
        return o;
    }

    // A run that must fail cleanly: a non-zero exit, no signal, exactly one
    // non-empty line on stderr.
    static void ExpectCleanFailure(const Outcome& o, const std::string& what) {
        EXPECT_FALSE(o.signalled) << what << ": killed by signal " << o.signal << "\n" << o.err;
        EXPECT_NE(o.exit_code, 0) << what << ": exited 0";
        const size_t lines = static_cast<size_t>(std::count(o.err.begin(), o.err.end(), '\n'));
        EXPECT_TRUE(lines == 1 && o.err.size() > 1 && o.err.back() == '\n')
            << what << ": expected a one-line error, got:\n" << o.err;
    }

    // A bad input, once with no output in place and once over an existing
    // output of the same format: nothing may appear, nothing may change.
    void ExpectRefused(const fs::path& input) {
        const std::string what = input.filename().string();
        std::string ext = input.extension().string();
        if (ext != ".png" && ext != ".tif" && ext != ".pam") ext = ".pam";
        const fs::path output = out_dir_ / ("result" + ext);

        ExpectCleanFailure(Run({input.string(), output.string()}), what);
        EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{})
            << what << ": a file was left in the output folder";

        const std::string before = "an output that was here first\n";
        WriteFile(output, before);
        ExpectCleanFailure(Run({input.string(), output.string()}), what + " over an output");
        EXPECT_EQ(ReadFile(output), before) << what << ": the existing output changed";
        EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{output.filename().string()})
            << what << ": a file was left beside the existing output";
        fs::remove(output);
    }

    // A small valid 8-bit RGBA frame.
    fs::path GoodInput() {
        const fs::path p = dir_ / "good.pam";
        std::string body;
        for (int i = 0; i < 4 * 3 * 4; ++i) body.push_back(static_cast<char>(i * 13));
        WriteFile(p, "P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                         body);
        return p;
    }

    std::string tool_;
    fs::path dir_;
    fs::path out_dir_;
};


std::vector<fs::path> BadInputs(const char* folder) {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(VELLIQ_TEST_DATA) / folder;
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".py") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(BadFiles, ImageLibraryCorpusIsRefused) {
    const std::vector<fs::path> files = BadInputs("bad");
    if (files.empty()) GTEST_SKIP() << "no tests/data/bad corpus";
    for (const fs::path& f : files) ExpectRefused(f);
    std::printf("bad files tried from tests/data/bad: %zu\n", files.size());
}

TEST_F(BadFiles, ToolCorpusIsRefused) {
    const std::vector<fs::path> files = BadInputs("bad_tool");
    ASSERT_GE(files.size(), 10u) << "the tests/data/bad_tool corpus is missing";
    for (const fs::path& f : files) ExpectRefused(f);
    std::printf("bad files tried from tests/data/bad_tool: %zu\n", files.size());
}

TEST_F(BadFiles, MissingAndUnreadableInputsAreRefused) {
    fs::create_directory(dir_ / "folder.png");
    for (const fs::path& p : {dir_ / "missing.png", dir_ / "folder.png"}) ExpectRefused(p);
}

TEST_F(BadFiles, UnwritableOutputsAreRefused) {
    const fs::path input = GoodInput();
    // Sanity: the same input renders where the output can be written.
    const fs::path fine = out_dir_ / "fine.png";
    const Outcome ok = Run({input.string(), fine.string()});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    ASSERT_TRUE(fs::exists(fine));
    fs::remove(fine);

    WriteFile(dir_ / "plain_file", "x");
    fs::create_directory(out_dir_ / "taken.png");
    const struct {
        const char* what;
        fs::path output;
    } cases[] = {
        {"a folder that does not exist", dir_ / "no" / "such" / "folder" / "out.png"},
        {"a folder under a plain file", dir_ / "plain_file" / "out.png"},
        {"an existing folder in the output's place", out_dir_ / "taken.png"},
        {"an extension no format has", out_dir_ / "out.xyz"},
        {"no extension", out_dir_ / "out"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> before = Listing(dir_);
        ExpectCleanFailure(Run({input.string(), c.output.string()}), c.what);
        EXPECT_EQ(Listing(dir_), before) << c.what << ": files appeared or vanished";
        EXPECT_TRUE(fs::is_directory(out_dir_ / "taken.png")) << c.what;
        EXPECT_EQ(ReadFile(dir_ / "plain_file"), "x") << c.what;
    }
}

#else

TEST(BadFiles, NeedsPosixSpawn) { GTEST_SKIP() << "the tool is driven by posix_spawn"; }

#endif

}  // namespace
