// Whole-file reading and writing of configuration files: the file errors,
// the refusal of anything but a regular file, and the atomic replacement
// that leaves the old file whole when a write fails.
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config_test_support.h"

namespace {

using tessel::test::ReadBytes;
using tessel::test::TempFolder;
using tessel::test::WriteBytes;

constexpr HRESULT kFileNotFound = TESSEL_HR(0x80030002);
constexpr HRESULT kBadPath = TESSEL_HR(0x80030003);
constexpr HRESULT kAccessDenied = TESSEL_HR(0x80030005);
constexpr HRESULT kInvalidFile = TESSEL_HR(0x80030006);
constexpr HRESULT kDiskFull = TESSEL_HR(0x8003000D);

TEST(ConfigFileTest, ReadsTheWholeFileAsItIs) {
    TempFolder dir;
    const std::string bytes("line\r\n\0\xff\x80 end", 13);
    WriteBytes(dir.File("a.cfg"), bytes);
    std::string read = "old";
    ASSERT_EQ(ReadConfigurationFile(dir.File16("a.cfg"), &read), S_OK);
    EXPECT_EQ(read, bytes);
}

TEST(ConfigFileTest, ReadFailuresAreFileErrors) {
    TempFolder dir;
    WriteBytes(dir.File("plain"), "x");
    std::filesystem::create_directory(dir.Path() / "folder");
    const struct {
        std::u16string path;
        HRESULT expected;
    } cases[] = {
        {dir.File16("missing.cfg"), kFileNotFound},
        {dir.File16("nofolder/missing.cfg"), kBadPath},
        {dir.File16("plain/below"), kBadPath},
        {u"", kBadPath},
        {dir.File16("folder"), kAccessDenied},
        {u"/dev/null", kInvalidFile},
        {u"/dev/zero", kInvalidFile},  // would never end
    };
    for (const auto& c : cases) {
        std::string read = "old";
        EXPECT_EQ(ReadConfigurationFile(c.path, &read), c.expected) << tessel::ToUtf8(c.path);
        EXPECT_TRUE(read.empty());
    }
}

TEST(ConfigFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    TempFolder dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    // A blocking open would wait here for ever.
    EXPECT_EQ(ReadConfigurationFile(dir.File16("fifo"), &read), kInvalidFile);
    EXPECT_EQ(WriteConfigurationFile(dir.File16("fifo"), "text"), kInvalidFile);
}

TEST(ConfigFileTest, AFileAboveTheLimitIsRefused) {
    TempFolder dir;
    WriteBytes(dir.File("big"), std::string(kMaxConfigurationFileSize + 1, 'x'));
    WriteBytes(dir.File("limit"), std::string(kMaxConfigurationFileSize, 'x'));
    std::string read;
    EXPECT_EQ(ReadConfigurationFile(dir.File16("big"), &read), kInvalidFile);
    EXPECT_EQ(ReadConfigurationFile(dir.File16("limit"), &read), S_OK);
    EXPECT_EQ(read.size(), kMaxConfigurationFileSize);
}

TEST(ConfigFileTest, WriteCreatesAndReplaces) {
    TempFolder dir;
    const std::string path = dir.File("a.cfg");
    ASSERT_EQ(WriteConfigurationFile(dir.File16("a.cfg"), "first version, longer"), S_OK);
    EXPECT_EQ(ReadBytes(path), "first version, longer");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    ASSERT_EQ(WriteConfigurationFile(dir.File16("a.cfg"), "second"), S_OK);
    EXPECT_EQ(ReadBytes(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its permissions";

    ASSERT_EQ(WriteConfigurationFile(dir.File16("a.cfg"), ""), S_OK);
    EXPECT_EQ(ReadBytes(path), "");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ConfigFileTest, WriteThroughALinkReplacesTheFileItNames) {
    TempFolder dir;
    WriteBytes(dir.File("real.cfg"), "old");
    std::filesystem::create_symlink(dir.File("real.cfg"), dir.File("link.cfg"));
    ASSERT_EQ(WriteConfigurationFile(dir.File16("link.cfg"), "new"), S_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.cfg")));
    EXPECT_EQ(ReadBytes(dir.File("real.cfg")), "new");
}

TEST(ConfigFileTest, WriteFailuresAreFileErrors) {
    TempFolder dir;
    std::filesystem::create_directory(dir.Path() / "folder");
    EXPECT_EQ(WriteConfigurationFile(dir.File16("folder"), "x"), kAccessDenied);
    EXPECT_EQ(WriteConfigurationFile(dir.File16("nofolder/a.cfg"), "x"), kBadPath);
    EXPECT_EQ(WriteConfigurationFile(u"", "x"), kBadPath);
    EXPECT_EQ(WriteConfigurationFile(dir.File16("folder/"), "x"), kBadPath);
    EXPECT_EQ(WriteConfigurationFile(u"/dev/null", "x"), kInvalidFile);
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "folder"));
}

TEST(ConfigFileTest, AFailedWriteLeavesTheOldFileWhole) {
    TempFolder dir;
    const std::string path = dir.File("a.cfg");
    const std::string old = "progID=Old.Driver.1\r\n";
    WriteBytes(path, old);

    // The file size limit makes the write fail part-way (disk full); the
    // signal it raises is ignored so that write() reports EFBIG.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT hr = WriteConfigurationFile(dir.File16("a.cfg"), std::string(4096, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(hr, kDiskFull);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the partial new file is removed";
}

}  // namespace
