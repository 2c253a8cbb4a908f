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

#include "tests/support/spawn.h"
#include "vxhost/locate.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)

using velliq_test::SpawnAndWait;
using velliq_test::SpawnFiles;

struct Outcome {
    bool signalled = false;
    int signal = 0;
    int exit_code = -1;
    std::string err;
    long peak_kib = 0;  // the tool's peak resident memory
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
        std::vector<std::string> all = {tool_, "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        SpawnFiles files;
        files.err = err_file.string();
        Outcome o;
        rusage usage = {};
        const int status = SpawnAndWait(all, files, nullptr, &usage);
        if (status == -1) return o;
        o.peak_kib = usage.ru_maxrss;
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
            << what << ": expected a one-line error, got:\n"
            << o.err;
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
        WriteFile(
            p, "P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + body);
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

// An output that cannot be written is refused before the input is even
// decoded, so a long render is not wasted on it: with an input that does not
// decode, the error is the output's, not the input's.
TEST_F(BadFiles, UnwritableOutputIsRefusedBeforeTheInputIsRead) {
    const fs::path broken = dir_ / "broken.pam";
    WriteFile(broken, "P7\nnot an image\n");
    const long limit = pathconf(out_dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 0);
    const struct {
        const char* what;
        fs::path output;
        const char* says;
    } cases[] = {
        {"a name over the file system's limit",
         out_dir_ / (std::string(static_cast<size_t>(limit) - 3, 'n') + ".pam"), "file name is"},
        {"a folder that does not exist", dir_ / "no" / "such" / "out.pam", "does not exist"},
    };
    for (const auto& c : cases) {
        const Outcome o = Run({broken.string(), c.output.string()});
        ExpectCleanFailure(o, c.what);
        EXPECT_NE(o.err.find(c.output.string() + ": cannot write: "), std::string::npos)
            << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{}) << c.what;
    }
}

// ---- Tiny files that declare huge frames ------------------------------------

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Big32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string Little(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
    return s;
}

// A zlib stream holding `data` (under 64 KiB) in one stored block.
std::string StoredZlib(const std::string& data) {
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const uint16_t n = static_cast<uint16_t>(data.size());
    return std::string("\x78\x01\x01", 3) + Little(n, 2) + Little(uint16_t(~n), 2) + data +
           Big32((b << 16) | a);
}

std::string PngChunk(const std::string& type, const std::string& data) {
    return Big32(uint32_t(data.size())) + type + data + Big32(Crc32(type + data));
}

// An 8-bit RGBA PNG of side x side pixels whose data holds `bytes` bytes
// (one row of a 1 x 1 frame is 5).
std::string TinyPng(uint32_t side, size_t bytes = 1) {
    const std::string ihdr = Big32(side) + Big32(side) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
           PngChunk("IDAT", StoredZlib(std::string(bytes, '\0'))) + PngChunk("IEND", "");
}

// A Deflate-compressed 8-bit gray TIFF of side x side pixels whose one strip
// holds one byte (all a 1 x 1 frame needs), or, without `strips`, has no
// strip offsets at all.
std::string TinyTiff(uint32_t side, bool strips) {
    const std::string strip = StoredZlib(std::string(1, '\0'));
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    std::vector<Entry> entries = {{256, 4, side}, {257, 4, side}, {258, 3, 8},   {259, 3, 8},
                                  {262, 3, 1},    {277, 3, 1},    {278, 4, side}};
    const uint32_t data_at = 8;
    if (strips) {
        entries.push_back({273, 4, data_at});
        entries.push_back({279, 4, uint32_t(strip.size())});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t ifd_at = data_at + uint32_t(strip.size());
    std::string file = std::string("II*\0", 4) + Little(ifd_at, 4) + strip;
    file += Little(uint32_t(entries.size()), 2);
    for (const Entry& e : entries)
        file += Little(e.tag, 2) + Little(e.type, 2) + Little(1, 4) +
                (e.type == 3 ? Little(e.value, 2) + Little(0, 2) : Little(e.value, 4));
    return file + Little(0, 4);
}

// A PAM header of side x side RGBA pixels, and a few bytes of them.
std::string TinyPam(uint32_t side) {
    return "P7\nWIDTH " + std::to_string(side) + "\nHEIGHT " + std::to_string(side) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\nabcd";
}

// Files of tens of bytes declaring a frame of 16383 x 16383 pixels (1 GiB as
// the effect's frame, just under the reader's frame limit): each is refused
// without taking memory for the frame it cannot fill.
TEST_F(BadFiles, TinyFilesDeclaringHugeFramesTakeNoHugeMemory) {
    const uint32_t side = 16383;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"tiny.png", TinyPng(side)},
        {"tiny.tif", TinyTiff(side, true)},
        {"no_strip_offsets.tif", TinyTiff(side, false)},
        {"tiny.pam", TinyPam(side)},
    };
    // Sanity: the same files at a side of 1, with all the data that needs,
    // are what they claim to be.
    for (const auto& c : cases) {
        if (std::string(c.name) == "no_strip_offsets.tif") continue;
        const std::string small = std::string(c.name) == "tiny.png"   ? TinyPng(1, 5)
                                  : std::string(c.name) == "tiny.tif" ? TinyTiff(1, true)
                                                                      : TinyPam(1);
        WriteFile(dir_ / "small", small);
        const Outcome o = Run({(dir_ / "small").string(), (out_dir_ / "small.pam").string()});
        EXPECT_EQ(o.exit_code, 0) << c.name << " at a small size: " << o.err;
        fs::remove(out_dir_ / "small.pam");
    }
    for (const auto& c : cases) {
        const fs::path input = dir_ / c.name;
        WriteFile(input, c.bytes);
        EXPECT_LT(c.bytes.size(), 200u) << c.name;
        const Outcome o = Run({input.string(), (out_dir_ / "out.pam").string()});
        ExpectCleanFailure(o, c.name);
        // The declared frame would take 1 GiB; the tool peaks at about 6 MiB
        // (about 160 MiB under AddressSanitizer, whose allocator touches more).
        EXPECT_LT(o.peak_kib, 256 * 1024) << c.name << ": peak memory " << o.peak_kib << " KiB";
        EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{}) << c.name;
    }
}

// ---- Outputs handled with care ----------------------------------------------

// Long names, read-only outputs and symbolic links: the output is written
// where it should be, or refused as cp would refuse it, and no temporary is
// ever left.
TEST_F(BadFiles, OutputsAreHandledWithCare) {
    const fs::path input = GoodInput();
    // The longest name a folder takes, and the lengths where a temporary name
    // that adds characters would break it.
    for (const size_t length : {200u, 236u, 237u, 250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".pam";
        const Outcome o = Run({input.string(), (out_dir_ / name).string()});
        EXPECT_EQ(o.exit_code, 0) << length << ": " << o.err;
        EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{name}) << length;
        fs::remove(out_dir_ / name);
    }
    // A read-only output is refused and stays as it was, as cp refuses it;
    // root, whom cp lets write anything, gets it written, still read-only.
    const fs::path locked = out_dir_ / "locked.pam";
    WriteFile(locked, "kept");
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read;
    fs::permissions(locked, read_only);
    const Outcome refused = Run({input.string(), locked.string()});
    if (geteuid() != 0) {
        ExpectCleanFailure(refused, "read-only output");
        EXPECT_EQ(ReadFile(locked), "kept");
    } else {
        EXPECT_EQ(refused.exit_code, 0) << refused.err;
        EXPECT_EQ(ReadFile(locked).substr(0, 3), "P7\n");
    }
    EXPECT_EQ(fs::status(locked).permissions() & fs::perms::all, read_only);
    EXPECT_EQ(Listing(out_dir_), std::vector<std::string>{"locked.pam"});
    fs::remove(locked);
    // A symbolic link: its target is written, and the link stays a link.
    fs::create_directory(dir_ / "real");
    WriteFile(dir_ / "real" / "target.pam", "old");
    fs::create_symlink(dir_ / "real" / "target.pam", out_dir_ / "link.pam");
    const Outcome o = Run({input.string(), (out_dir_ / "link.pam").string()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(fs::is_symlink(out_dir_ / "link.pam"));
    EXPECT_NE(ReadFile(dir_ / "real" / "target.pam"), "old");
    EXPECT_EQ(ReadFile(dir_ / "real" / "target.pam").substr(0, 3), "P7\n");
    EXPECT_EQ(Listing(dir_ / "real"), std::vector<std::string>{"target.pam"});
    std::vector<std::string> beside_link;
    for (const auto& e : fs::directory_iterator(out_dir_))
        beside_link.push_back(e.path().filename());
    EXPECT_EQ(beside_link, std::vector<std::string>{"link.pam"});
}

#else

TEST(BadFiles, NeedsPosixSpawn) { GTEST_SKIP() << "the tool is driven by posix_spawn"; }

#endif

}  // namespace
