// velliq-render writing only its outputs, as a subprocess: sequences whose
// outputs would land on inputs, resume against outputs altered after they
// were written, a kill at the worst moment of a write, and the standard
// streams named as files.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "vxhost/locate.h"

extern char** environ;

namespace velliq_test {
namespace {

namespace fs = std::filesystem;
using velliq::io::FileLayout;

struct Outcome {
    int status = -1;  // exit status; 1000 + N when killed by signal N
    std::string err;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A small frame whose every pixel differs from its neighbours.
velliq::io::Frame Pattern(int32_t w, int32_t h, uint32_t seed) {
    velliq::io::Frame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(size_t(w) * size_t(h) * 4);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : f.pixels) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (size_t i = 0; i < f.pixels.size(); i += 4) f.pixels[i] = 255;  // opaque
    return f;
}

FileLayout Layout(FileLayout::Format format, int channels = 3) {
    FileLayout l;
    l.format = format;
    l.channels = channels;
    return l;
}

class RenderSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velliq-safety-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string At(const std::string& name) const { return (dir_ / name).string(); }

    void Write(const std::string& name, uint32_t seed,
               FileLayout::Format format = FileLayout::Format::PNG) {
        ASSERT_EQ(velliq::io::WriteImage(At(name), Pattern(17, 11, seed), Layout(format)), "");
    }

    // Runs velliq-render in the test's folder with stderr to a file and
    // stdout to `out_fd` (-1: /dev/null), `env` added to the environment.
    Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                int out_fd = -1) {
        std::vector<std::string> argv_s = {vxhost::ExecutableFolder() + "velliq-render"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "VELLIQ_TEST_", 12) != 0) env_s.push_back(*e);
        env_s.insert(env_s.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string err_file =
            (dir_.parent_path() / (dir_.filename().string() + ".err")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = 0;
        Outcome o;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start velliq-render";
            return o;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        o.err = ReadText(err_file);
        fs::remove(err_file);
        return o;
    }

    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }

    // The frame line of a sequence's log for frame `f`.
    static std::string FrameLine(const std::string& err, int f) {
        const std::string start = "velliq-render: frame " + std::to_string(f) + " ";
        const size_t at = err.find(start);
        if (at == std::string::npos) return "";
        return err.substr(at, err.find('\n', at) - at);
    }

    fs::path dir_;
};

// Outputs that would land on an input of the run, or on a file the INPUT
// pattern names, are refused before anything is read or written.
TEST_F(RenderSafetyTest, OutputsOverInputsAreRefused) {
    for (const char* name : {"f.1.png", "f.2.png", "f.11.png", "f.12.png", "f.21.png"})
        Write(name, 3);
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "f.2.png", dir_ / "link.1.png");
    fs::create_hard_link(dir_ / "f.2.png", dir_ / "hard.1.png");
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    const std::vector<Case> cases = {
        // Another frame's input, and a file the pattern names beyond the run.
        {{"f.%d.png", "f.1%d.png", "--frames", "1-2"}, "is frame 11 of INPUT 'f.%d.png'"},
        {{"f.%d.png", "f.1%d.png", "--frames", "1-2", "--overwrite-input"}, "is frame 11 of INPUT"},
        {{"f.%d.png", "f.%d1.png", "--frames", "1-2"}, "OUTPUT 'f.11.png' is frame 11 of INPUT"},
        {{"f.%d.png", "f.1%d.png", "--frames", "1,2,11,12"}, "'f.11.png' is the input of frame 11"},
        {{"f.%d.png", "f.1%d.png", "--frames", "1,2,11,12", "--overwrite-input"},
         "is the input of frame 11"},
        // The same files through other spellings and links.
        {{"f.%d.png", "sub/../f.%d.png", "--frames", "1-2"}, "is the same file as INPUT"},
        {{"f.%d.png", "link.%d.png", "--frames", "2"},
         ""},  // frame 2's output link.2.png does not exist
        {{"f.%d.png", "link.%d.png", "--frames", "1-2"}, "'link.1.png' is the input of frame 2"},
        {{"f.%d.png", "hard.%d.png", "--frames", "1-2"}, "'hard.1.png' is the input of frame 2"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> before;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.is_regular_file()) before[e.path().filename().string()] = ReadText(e.path());
        const Outcome o = Run(c.args);
        const std::string label = c.args[1] + " " + c.args[3];
        if (std::string(c.words).empty()) {
            EXPECT_EQ(o.status, 0) << label << ": " << o.err;
            fs::remove(dir_ / "link.2.png");
            continue;
        }
        EXPECT_EQ(o.status, 2) << label << ": " << o.err;
        EXPECT_NE(o.err.find(c.words), std::string::npos) << label << ": " << o.err;
        for (const auto& [name, bytes] : before)
            EXPECT_EQ(ReadText(dir_ / name), bytes) << label << ": " << name;
    }
}

// --skip-existing skips only an output that holds the samples it recorded,
// in the format asked for; anything else is rendered again with the reason.
TEST_F(RenderSafetyTest, ResumeChecksWhatItSkips) {
    for (int f = 1; f <= 7; ++f) Write("in." + std::to_string(f) + ".png", f);
    const std::vector<std::string> run = {"in.%d.png", "out.%d.png", "--frames", "1-7",
                                          "-r",        "2",          "-j",       "2"};
    ASSERT_EQ(Run(run).status, 0);
    auto skip = run;
    skip.push_back("--skip-existing");

    // 2: right settings, black pixels. 3: a PAM file under the PNG's name.
    // 4: the settings text of 1.0.0 (no digest). 5: one sample changed.
    // 6: a FIFO (written, never read). 7 untouched.
    velliq::io::Frame made;
    ASSERT_EQ(velliq::io::ReadImage(At("out.2.png"), &made), "");
    const std::string settings = made.metadata.settings;
    ASSERT_NE(settings.find("; samples fnv1a64 "), std::string::npos) << settings;
    {
        velliq::io::Frame black = made;
        std::fill(black.pixels.begin(), black.pixels.end(), 0);
        velliq::io::WriteOptions w;
        w.settings = settings;
        ASSERT_EQ(velliq::io::WriteImage(At("out.2.png"), black, made.layout, w), "");
    }
    {
        velliq::io::Frame f3;
        ASSERT_EQ(velliq::io::ReadImage(At("out.3.png"), &f3), "");
        velliq::io::WriteOptions w;
        w.settings = f3.metadata.settings;
        ASSERT_EQ(velliq::io::WriteImage(At("out.3.png"), f3, Layout(FileLayout::Format::PAM), w),
                  "");
    }
    {
        velliq::io::Frame f4;
        ASSERT_EQ(velliq::io::ReadImage(At("out.4.png"), &f4), "");
        velliq::io::WriteOptions w;
        w.settings = f4.metadata.settings.substr(0, f4.metadata.settings.find("; samples"));
        ASSERT_EQ(velliq::io::WriteImage(At("out.4.png"), f4, f4.layout, w), "");
    }
    {
        velliq::io::Frame f5;
        ASSERT_EQ(velliq::io::ReadImage(At("out.5.png"), &f5), "");
        f5.pixels[5] ^= 1;
        velliq::io::WriteOptions w;
        w.settings = f5.metadata.settings;
        ASSERT_EQ(velliq::io::WriteImage(At("out.5.png"), f5, f5.layout, w), "");
    }
    fs::remove(At("out.6.png"));
    ASSERT_EQ(mkfifo(At("out.6.png").c_str(), 0644), 0);
    // A reader held open, so the FIFO's write does not wait for one; a tool
    // that opened it to read would wait for a writer: the pipe's read end
    // shows whether it did (it then holds nothing).
    const int reader = open(At("out.6.png").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string seven = ReadText(At("out.7.png"));

    const Outcome o = Run(skip);
    EXPECT_EQ(o.status, 0) << o.err;
    struct Expect {
        int frame;
        const char* words;
    };
    for (const Expect& e : std::vector<Expect>{
             {1, "skipped: out.1.png is up to date"},
             {2, "rendered again: the existing output's samples differ"},
             {3, "rendered again: the existing output is not a PNG (it holds a PAM image)"},
             {4, "rendered again: the existing output records no digest of its samples"},
             {5, "rendered again: the existing output's samples differ"},
             {6, "rendered again: the existing output is not a regular file"},
             {7, "skipped"}}) {
        EXPECT_NE(FrameLine(o.err, e.frame).find(e.words), std::string::npos)
            << e.frame << ": " << o.err;
    }
    EXPECT_EQ(ReadText(At("out.7.png")), seven);
    // The FIFO got the rendered PNG.
    fcntl(reader, F_SETFL, 0);
    char sig[8] = {};
    EXPECT_EQ(read(reader, sig, sizeof sig), 8);
    EXPECT_EQ(std::memcmp(sig, "\x89PNG", 4), 0);
    close(reader);
    fs::remove(At("out.6.png"));

    // Everything rendered again is now skipped; another format is not.
    const Outcome again = Run(skip);
    for (int f = 1; f <= 5; ++f)
        EXPECT_NE(FrameLine(again.err, f).find("is up to date"), std::string::npos)
            << f << ": " << again.err;
    auto tif = skip;
    tif.insert(tif.end(), {"--format", "tif"});
    const Outcome other = Run(tif);
    EXPECT_NE(FrameLine(other.err, 1).find("is not a TIFF (it holds a PNG image)"),
              std::string::npos)
        << other.err;
}

// Each format's samples (16-bit included) come back to the digest they
// were written with, so resume skips every kind of output it made.
TEST_F(RenderSafetyTest, EveryFormatResumes) {
    velliq::io::Frame deep;
    deep.width = 9;
    deep.height = 7;
    deep.depth = velliq::io::Depth::k16;
    deep.pixels.resize(9 * 7 * 8);
    for (size_t i = 0; i < deep.pixels.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>((i * 7919) % 32769);
        std::memcpy(&deep.pixels[i], &v, 2);
    }
    FileLayout png16 = Layout(FileLayout::Format::PNG, 4);
    png16.file_bits = 16;
    ASSERT_EQ(velliq::io::WriteImage(At("d.1.png"), deep, png16), "");
    Write("e.1.png", 5);
    for (const char* out : {"o.%d.png", "o.%d.pam", "o.%d.tif", "o.%d.ppm"}) {
        for (const char* in : {"d.%d.png", "e.%d.png"}) {
            if (std::string(out) == "o.%d.ppm" && std::string(in) == "d.%d.png") continue;  // alpha
            const std::vector<std::string> args = {in,   out, "--frames", "1",
                                                   "-r", "2", "-t",       "0.05"};
            ASSERT_EQ(Run(args).status, 0) << in << " " << out;
            auto skip = args;
            skip.push_back("--skip-existing");
            const Outcome o = Run(skip);
            EXPECT_NE(FrameLine(o.err, 1).find("is up to date"), std::string::npos)
                << in << " " << out << ": " << o.err;
        }
    }
}

// A kill once the output is written but before it is in place leaves no
// temporary: an unnamed file on Linux; with named temporaries (a file
// system without unnamed files) the next write beside it removes what the
// dead writer left, and nothing of a live writer's.
TEST_F(RenderSafetyTest, KillDuringTheWriteLeavesNoTemporary) {
    Write("in.png", 9);
    for (const char* out : {"out.png", "out.pam", "out.tif"}) {
        ASSERT_EQ(Run({"in.png", out, "-q"}).status, 0);
        const std::string before = ReadText(At(out));
        const std::set<std::string> entries = Entries();
        const Outcome killed = Run({"in.png", out, "-q", "-r", "3"},
                                   {"VELLIQ_TEST_WRITE_FAULT=kill"});
        EXPECT_EQ(killed.status, 1000 + SIGKILL) << out;
        EXPECT_EQ(Entries(), entries) << out;
        EXPECT_EQ(ReadText(At(out)), before) << out;

        // Named temporaries: one is left by the kill, the next run removes it.
        const Outcome named = Run({"in.png", out, "-q", "-r", "3"},
                                  {"VELLIQ_TEST_WRITE_FAULT=kill", "VELLIQ_TEST_NO_TMPFILE=1"});
        EXPECT_EQ(named.status, 1000 + SIGKILL) << out;
        std::vector<std::string> left;
        for (const std::string& e : Entries())
            if (!entries.count(e)) left.push_back(e);
        ASSERT_EQ(left.size(), 1u) << out;
        EXPECT_EQ(left[0].rfind(std::string(".") + out + ".", 0), 0u) << left[0];
        // The same name as a live process's (this one's): left alone.
        std::string live = left[0];
        const size_t dash = live.find('-');
        const size_t dash2 = live.find('-', dash + 1);
        live = live.substr(0, dash + 1) + std::to_string(getpid()) + live.substr(dash2);
        fs::copy_file(dir_ / left[0], dir_ / live);
        ASSERT_EQ(Run({"in.png", out, "-q"}, {"VELLIQ_TEST_NO_TMPFILE=1"}).status, 0);
        EXPECT_FALSE(fs::exists(dir_ / left[0])) << left[0];
        EXPECT_TRUE(fs::exists(dir_ / live)) << live;
        fs::remove(dir_ / live);
        EXPECT_EQ(Entries(), entries) << out;
    }
}

// The standard streams by name are the streams: into a pipe, and appended
// to a file that stdout appends to.
TEST_F(RenderSafetyTest, StandardStreamsByName) {
    Write("in.png", 4);
    ASSERT_EQ(Run({"in.png", "ref.png", "-q"}).status, 0);
    const std::string png = ReadText(At("ref.png"));
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A pipe holds 64 KiB: far more than this frame.
        const Outcome o = Run({"in.png", name, "-q"}, {}, fds[1]);
        close(fds[1]);
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        close(fds[0]);
        EXPECT_EQ(o.status, 0) << name << ": " << o.err;
        EXPECT_EQ(got, png) << name;
    }
    for (const char* format : {"png", "tif"}) {
        const std::string log = At(std::string("log.") + format);
        { std::ofstream(log, std::ios::binary) << "kept\n"; }
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const Outcome o = Run({"in.png", "/dev/stdout", "-q", "--format", format}, {}, fd);
        close(fd);
        EXPECT_EQ(o.status, 0) << o.err;
        const std::string text = ReadText(log);
        ASSERT_EQ(text.substr(0, 5), "kept\n") << format;
        // What follows is a whole image of its own.
        { std::ofstream(At("appended"), std::ios::binary) << text.substr(5); }
        velliq::io::Frame f;
        EXPECT_EQ(velliq::io::ReadImage(At("appended"), &f), "") << format;
        EXPECT_EQ(f.width, 17) << format;
    }
}

}  // namespace
}  // namespace velliq_test

#endif  // !_WIN32
