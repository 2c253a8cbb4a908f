// Writing with the image file library never leaves a half-written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace velliq::testio;

// ---------------------------------------------------------------------------
// Writing never leaves a half-written file.

class ImageIoWriteFailures : public ::testing::TestWithParam<Format> {
protected:
    // Skipping in SetUp keeps gtest from running the test body, so a format that is not built in
    // shows as skipped and layout_ stays at its default.
    void SetUp() override {
        if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
        layout_ = LayoutOf(GetParam(), 4, 16);
    }
    // An existing target with known contents.
    std::string ExistingTarget(const TempDir& dir) {
        const std::string path = dir.File(std::string("target") + Extension(GetParam()));
        Spit(path, original_);
        return path;
    }
    FileLayout layout_;
    // These ten bytes begin like no PNG, PAM or TIFF file, so the target can only read back as an
    // image once it has been replaced. The zero byte makes Slurp's comparison cover binary
    // contents too.
    const std::vector<uint8_t> original_{'k', 'e', 'e', 'p', ' ', 'm', 'e', 0, 1, 2};
};

TEST_P(ImageIoWriteFailures, MissingOrNonFolderParentIsAnError) {
    TempDir dir;
    const std::string file = ExistingTarget(dir);
    const Frame frame = RandomFrame(8, 8, Depth::k16, 2);
    // The first parent does not exist; the second is the regular file from ExistingTarget, used as
    // if it were a folder.
    const std::string kPaths[] = {dir.File("no-such-folder/out") + Extension(GetParam()),
                                  file + "/out" + Extension(GetParam())};
    for (const std::string& path : kPaths) {
        const std::string err = velliq::io::WriteImage(path, frame, layout_);
        EXPECT_FALSE(err.empty()) << path;
        EXPECT_TRUE(OneLine(err)) << err;
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the path.
        EXPECT_EQ(err.rfind(path, 0), 0u) << err;
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(file).filename().string()});
    EXPECT_EQ(Slurp(file), original_);
}

TEST_P(ImageIoWriteFailures, DirectoryTargetIsRefused) {
    TempDir dir;
    const std::string target = dir.File("folder");
    fs::create_directory(target);
    // Gives the folder contents, so a write that removed or emptied it to make room would show
    // below.
    Spit(target + "/inside", original_);
    const std::string err = velliq::io::WriteImage(target, RandomFrame(4, 4, Depth::k16, 2),
                                                   layout_);
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(OneLine(err)) << err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
    EXPECT_EQ(Slurp(target + "/inside"), original_);
}

TEST_P(ImageIoWriteFailures, InvalidFramesAndLayoutsCreateNothing) {
    TempDir dir;
    const std::string target = ExistingTarget(dir);
    const Frame good = RandomFrame(4, 3, Depth::k8, 2);
    Frame short_pixels = good;
    // A 4 by 3 frame at 8 bits takes 4 bytes a pixel, 48 in all; this leaves 47.
    short_pixels.pixels.pop_back();
    Frame zero = good;
    zero.width = 0;
    // No pixels is the right size for zero width, so the width alone is at fault.
    zero.pixels.clear();
    Frame negative = good;
    negative.height = -3;
    FileLayout five_channels = layout_;
    five_channels.channels = 5;
    FileLayout twelve_bits = layout_;
    twelve_bits.file_bits = 12;
    twelve_bits.pam_maxval = 0;
    FileLayout pam_maxval = layout_;
    // Above 65535, the largest value a 16-bit sample can hold.
    pam_maxval.pam_maxval = 70000;
    const struct {
        const char* name;
        const Frame* frame;
        FileLayout layout;
    } kCases[] = {
        {"short pixel buffer", &short_pixels, layout_}, {"zero width", &zero, layout_},
        {"negative height", &negative, layout_},        {"five channels", &good, five_channels},
        {"12-bit samples", &good, twelve_bits},         {"PAM MAXVAL 70000", &good, pam_maxval},
    };
    for (const auto& c : kCases) {
        // Matched by the case's text, so renaming it in kCases means renaming it here; the other
        // formats have no MAXVAL.
        if (std::strcmp(c.name, "PAM MAXVAL 70000") == 0 && GetParam() != Format::PAM) continue;
        SCOPED_TRACE(c.name);
        const std::string err = velliq::io::WriteImage(target, *c.frame, c.layout);
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(OneLine(err)) << err;
        // All cases share one target, so a case that damaged it would make the later ones fail
        // too.
        EXPECT_EQ(Slurp(target), original_);
        EXPECT_EQ(dir.Entries().size(), 1u);
    }
}

TEST_P(ImageIoWriteFailures, SuccessfulWriteReplacesTheTarget) {
    TempDir dir;
    const std::string target = ExistingTarget(dir);
#ifndef _WIN32
    // A mode unlike the usual 0644 or 0600 of a newly created file, so the check at the end can
    // tell kept permissions from default ones.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
#endif
    const Frame frame = RandomFrame(9, 4, Depth::k16, 8);
    ASSERT_EQ(velliq::io::WriteImage(target, frame, layout_), "");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
    Frame back;
    ASSERT_EQ(velliq::io::ReadImage(target, &back), "");
    EXPECT_EQ(FrameDiff(back, frame), "");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "permissions of the replaced file are kept";
#endif
}

#if !defined(_WIN32) && GTEST_HAS_DEATH_TEST
// Runs in a child process: with files limited to 4 KiB, writes fail part of
// the way through, exactly like a full disk.
[[noreturn]] void WriteWithFileSizeLimit(const std::string& path, const Frame& frame,
                                         const FileLayout& layout) {
    // By default this signal kills the process; when it is ignored, the write past the limit
    // returns an error that WriteImage can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = velliq::io::WriteImage(path, frame, layout);
    std::fprintf(stderr, "%s\n", err.c_str());
    const bool ok = !err.empty() && OneLine(err) && err.rfind(path, 0) == 0;
    // Leaves without exit handlers or static destructors, which belong to the parent. Status 0
    // means the write failed with a one-line message beginning with the path.
    std::_Exit(ok ? 0 : 1);
}

TEST_P(ImageIoWriteFailures, FailedWriteLeavesTargetAndNoTemporary) {
    // The child must be forked here, so it works on this test's folder.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    TempDir dir;
    const std::string target = ExistingTarget(dir);
    // Noise does not compress, so every format needs far more than 4 KiB.
    const Frame frame = RandomFrame(96, 96, Depth::k16, 4);
    FileLayout layout = layout_;
    if (GetParam() == Format::TIFF) layout.tiff_compression = 5;
    // The limit and the ignored signal end with the child, so the parent can inspect the folder
    // normally. The empty pattern accepts any stderr text.
    EXPECT_EXIT(WriteWithFileSizeLimit(target, frame, layout), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Slurp(target), original_);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
}

TEST_P(ImageIoWriteFailures, ReadOnlyFolderLeavesTargetAndNoTemporary) {
    TempDir dir;
    const std::string target = ExistingTarget(dir);
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);  // the file is writable, its folder not
    // Without write permission on the folder no entry can be created, renamed or removed in it,
    // though the target itself could still be opened for writing.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_TRUE(AsOrdinaryUser([&] {
        const std::string err = velliq::io::WriteImage(target, RandomFrame(8, 8, Depth::k16, 1),
                                                       layout_);
        // The message must mention the temporary file: the write has to stop there, not fall back
        // to overwriting the writable target in place.
        return !err.empty() && OneLine(err) && err.find("temporary") != std::string::npos;
    }));
    // Restored before the checks so that the folder can be emptied again; the check above is an
    // EXPECT, so its failure does not skip this line.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(Slurp(target), original_);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoWriteFailures,
                         ::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and each must be unique.
                             return std::string(FormatName(info.param));
                         });

}  // namespace
