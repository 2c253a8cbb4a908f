// How the image file library treats the user's files when it writes: long
// names, read-only outputs, symbolic links, FIFOs and devices, a stop in the
// middle of a write, and standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_files.h"
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

using namespace velliq::testio;

class ImageIoCarefulWrite : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
        layout_ = LayoutOf(GetParam(), 3, 16);
    }
    std::string Name(const std::string& stem) const { return stem + Extension(GetParam()); }
    // The bytes a plain write of the frame to a new regular file gives.
    std::vector<uint8_t> Reference() {
        const std::string path = ref_.File(Name("reference"));
        EXPECT_EQ(velliq::io::WriteImage(path, frame_, layout_), "");
        return Slurp(path);
    }

    TempDir dir_, ref_;
    FileLayout layout_;
    const Frame frame_ = RandomFrame(21, 8, Depth::k16, 77);
    const std::vector<uint8_t> old_{'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};
};

// Output names up to the file system's limit are written, and replaced:
// the temporary beside them never needs a longer name.
TEST_P(ImageIoCarefulWrite, NamesUpToTheLimitAreWrittenAndReplaced) {
    const size_t ext = std::strlen(Extension(GetParam()));
    for (size_t length : {size_t{200}, size_t{236}, size_t{237}, size_t{250}, size_t{255}}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string name = std::string(length - ext, 'n') + Extension(GetParam());
        const std::string path = dir_.File(name);
        ASSERT_EQ(velliq::io::WriteImage(path, frame_, layout_), "");
        ASSERT_EQ(velliq::io::WriteImage(path, frame_, layout_), "") << "replacing it";
        EXPECT_EQ(Slurp(path), Reference());
        EXPECT_EQ(dir_.Entries(), std::vector<std::string>{name});
        fs::remove(path);
    }
}

// A name longer than the file system takes is refused before any of the
// write is done (not after the whole image went into a temporary), with the
// limit named; nothing is created and an existing file of that family stays.
TEST_P(ImageIoCarefulWrite, NameOverTheLimitIsRefusedBeforeWriting) {
#ifdef _WIN32
    const size_t limit = 255;
#else
    const long n = pathconf(dir_.File("").c_str(), _PC_NAME_MAX);
    ASSERT_GT(n, 0);
    const size_t limit = static_cast<size_t>(n);
#endif
    const size_t ext = std::strlen(Extension(GetParam()));
    const std::string path = dir_.File(std::string(limit + 1 - ext, 'n') + Extension(GetParam()));
    int asked = 0;
    velliq::io::WriteOptions options;
    options.cancel = [&] {
        ++asked;
        return false;
    };
    const std::string err = velliq::io::WriteImage(path, frame_, layout_, options);
    EXPECT_NE(err.find("file name is " + std::to_string(limit + 1) + " bytes"), std::string::npos)
        << err;
    EXPECT_NE(err.find("names of " + std::to_string(limit) + " bytes only"), std::string::npos)
        << err;
    EXPECT_EQ(asked, 0) << "the write had started";
    EXPECT_TRUE(dir_.Entries().empty());
}

// Every point at which a stop is asked for stops the write: the old output
// stays as it was and no temporary remains. Asked once more than a full
// write asks, the write completes.
TEST_P(ImageIoCarefulWrite, StopAtAnyPointKeepsTheOldOutput) {
    int asked = 0;
    velliq::io::WriteOptions count;
    count.cancel = [&] {
        return ++asked, false;
    };
    ASSERT_EQ(velliq::io::WriteImage(dir_.File(Name("count")), frame_, layout_, count), "");
    // PNG image data and TIFF strips are compressed in pieces of many rows on
    // several threads, and the question comes between pieces; the other
    // writers ask per row.
    if (GetParam() == Format::PNG || GetParam() == Format::TIFF)
        ASSERT_GE(asked, 2) << "asked before the image data and before the file is kept";
    else
        ASSERT_GE(asked, frame_.height) << "asked at least once per row";
    fs::remove(dir_.File(Name("count")));

    const std::string target = dir_.File(Name("out"));
    for (int stop_at = 1; stop_at <= asked + 1; ++stop_at) {
        SCOPED_TRACE("stop at question " + std::to_string(stop_at) + " of " +
                     std::to_string(asked));
        Spit(target, old_);
        int n = 0;
        velliq::io::WriteOptions options;
        options.cancel = [&] {
            return ++n >= stop_at;
        };
        const std::string err = velliq::io::WriteImage(target, frame_, layout_, options);
        EXPECT_EQ(dir_.Entries(), std::vector<std::string>{Name("out")});
        if (stop_at > asked) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Slurp(target), Reference());
        } else {
            EXPECT_NE(err.find("write cancelled"), std::string::npos) << err;
            EXPECT_EQ(Slurp(target), old_);
        }
    }
    // With no output yet, a stopped write leaves nothing at all.
    fs::remove(target);
    velliq::io::WriteOptions stop;
    stop.cancel = [] {
        return true;
    };
    EXPECT_NE(velliq::io::WriteImage(target, frame_, layout_, stop), "");
    EXPECT_TRUE(dir_.Entries().empty());
}

#ifndef _WIN32
// A file the user may not write is refused, as cp refuses it, even though
// the folder would let it be replaced; a writable one is replaced.
TEST_P(ImageIoCarefulWrite, ReadOnlyOutputIsRefusedLikeCp) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    const std::string target = dir_.File(Name("locked"));
    const std::string source = dir_.File("source");
    Spit(target, old_);
    Spit(source, {'x'});
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    ASSERT_EQ(chmod(source.c_str(), 0444), 0);
    // cp's own answer to the same file, for comparison.
    EXPECT_FALSE(AsOrdinaryUser([&] {
        return std::system(("cp " + source + " " + target + " 2>/dev/null").c_str()) == 0;
    }));
    std::string err;
    EXPECT_TRUE(AsOrdinaryUser([&] {
        err = velliq::io::WriteImage(target, frame_, layout_);
        return err.find("read-only") != std::string::npos &&
               err.find("Permission denied") != std::string::npos && err.rfind(target, 0) == 0;
    }));
    EXPECT_EQ(Slurp(target), old_);
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{Name("locked"), "source"}));

    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    EXPECT_TRUE(
        AsOrdinaryUser([&] { return velliq::io::WriteImage(target, frame_, layout_).empty(); }));
    EXPECT_EQ(Slurp(target), Reference());
}

// A symbolic link is followed: its target is replaced beside itself, the
// link stays a link, and a dangling link creates the file it names.
TEST_P(ImageIoCarefulWrite, SymlinkedOutputWritesItsTarget) {
    fs::create_directories(dir_.path() / "real");
    fs::create_directories(dir_.path() / "links");
    const std::string real = dir_.File("real/" + Name("plate"));
    Spit(real, old_);
    const std::string link = dir_.File("links/" + Name("plate"));
    fs::create_symlink("../real/" + Name("plate"), link);
    const std::string chain = dir_.File("links/" + Name("chain"));
    fs::create_symlink(Name("plate"), chain);  // a link to the link
    const std::string dangling = dir_.File("links/" + Name("new"));
    fs::create_symlink("../real/" + Name("new"), dangling);

    for (const std::string& via : {link, chain, dangling}) {
        SCOPED_TRACE(via);
        ASSERT_EQ(velliq::io::WriteImage(via, frame_, layout_), "");
        EXPECT_TRUE(fs::is_symlink(via));
        EXPECT_EQ(Slurp(via), Reference());
    }
    EXPECT_EQ(fs::read_symlink(link), "../real/" + Name("plate"));
    EXPECT_EQ(Slurp(real), Reference());
    EXPECT_FALSE(fs::is_symlink(real));
    EXPECT_EQ(EntriesOf(dir_.path() / "real"),
              (std::vector<std::string>{Name("new"), Name("plate")}));
    EXPECT_EQ(EntriesOf(dir_.path() / "links"),
              (std::vector<std::string>{Name("chain"), Name("new"), Name("plate")}));
}

// A FIFO is written in place, as a stream, and stays a FIFO; TIFF, which
// seeks while it writes, reaches it whole too.
TEST_P(ImageIoCarefulWrite, FifoIsWrittenInPlace) {
    const std::string fifo = dir_.File(Name("pipe"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<uint8_t> received;
    std::thread reader([&] { received = Slurp(fifo); });
    const std::string err = velliq::io::WriteImage(fifo, frame_, layout_);
    reader.join();
    ASSERT_EQ(err, "");
    EXPECT_EQ(received, Reference());
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{Name("pipe")});
}

// A character device (a private copy of /dev/null) is written, not replaced.
TEST_P(ImageIoCarefulWrite, CharacterDeviceIsWrittenInPlace) {
    const std::string device = dir_.File("null");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    ASSERT_EQ(velliq::io::WriteImage(device, frame_, layout_), "");
    struct stat st;
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"null"});
}

// Standard output may be a pipe: the whole image goes through it.
TEST_P(ImageIoCarefulWrite, StreamOnAPipeGetsTheWholeImage) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            received.insert(received.end(), buf, buf + n);
        close(fds[0]);
    });
    FILE* out = fdopen(fds[1], "wb");
    ASSERT_NE(out, nullptr);
    const std::string err = velliq::io::WriteImageToStream(out, "standard output", frame_, layout_);
    std::fclose(out);
    reader.join();
    ASSERT_EQ(err, "");
    EXPECT_EQ(received, Reference());
}
#endif  // !_WIN32

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoCarefulWrite,
                         ::testing::Values(Format::PNG, Format::PAM, Format::TIFF, Format::PPM),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(FormatName(info.param));
                         });

}  // namespace

namespace {

// The eight hex digits that name this machine in a writer's temporaries.
std::string HostTagHex() {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", velliq::io::detail::TemporaryHostTag());
    return hex;
}

// A writer killed during its write leaves its named temporary behind (where
// the file system has no unnamed files, and on Windows); the next write into
// that folder removes it once its process is gone, and leaves every other
// name alone: another machine's, another output's, a file of the user's.
TEST(ImageIoStaleTemporaries, ADeadWritersTemporaryGoesAndOthersStay) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string tag = HostTagHex();
    const std::string gone = "2147483000";  // no process has this number
    const std::string dead = ".plate.pam." + tag + "-" + gone + "-0000abcd.tmp";
    const std::vector<std::string> kept = {
        ".plate.pam." + std::string(tag == "00000000" ? "11111111" : "00000000") + "-" + gone +
            "-0000abcd.tmp",
        ".other.pam." + tag + "-" + gone + "-0000abcd.tmp",
        ".plate.pam." + tag + "-" + gone + "-notahex!.tmp",
        "plate.pam." + tag + "-" + gone + "-0000abcd.tmp",
    };
    for (const std::string& name : kept) std::ofstream(dir.File(name)) << "user's";
    std::ofstream(dir.File(dead)) << "half a frame";

    const Frame frame = RandomFrame(5, 4, Depth::k8, 3);
    ASSERT_EQ(velliq::io::WriteImage(dir.File("plate.pam"), frame, LayoutOf(Format::PAM, 3, 8)),
              "");
    EXPECT_FALSE(fs::exists(dir.File(dead))) << "the dead writer's temporary stayed";
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.File(name))) << name;
}

}  // namespace
