// The Store property: shared memory images between driver instances and
// processes, the store file and its safety checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "simdriver/sim_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

// The layout test expects exactly this size, and the bad-magic file is stretched to it so that its
// length gives no reason for refusal.
constexpr off_t kImageBytes = 34869248;

std::string StoreDir() {
    return RuntimeDir() + "/tessel";
}

class StoreTest : public SimDriverTest {
  protected:
    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed creation
    // yields a null driver; a failed Connect or Store is recorded, but the driver is still
    // returned.
    ComPtr<IDriver> ConnectedDriver(const char16_t* store) {
        ComPtr<IDriver> driver = NewDriver();
        EXPECT_TRUE(driver);
        if (!driver) return driver;
        EXPECT_EQ(driver->Connect(1), S_OK);
        EXPECT_EQ(PutPropertyText(driver.Get(), u"Store", store), S_OK) << ToUtf8(store);
        return driver;
    }
};

// Writes one value to `id` and reads `id` back through another driver.
Variant WriteThenRead(IDriver* writer, IDriver* reader, const char16_t* id, const Variant& value,
                      VARTYPE vt) {
    // Each driver registers the item for itself, since a handle belongs to the driver that issued
    // it. A text is requested with count 8 but arrives as one value, hence the single slot.
    EXPECT_EQ(WriteBlock(writer, AddItem(writer, id), {value}), S_OK) << ToUtf8(id);
    Block b = ReadBlock(reader, AddItem(reader, id), vt == VT_BSTR ? 8 : 1, vt, 1);
    EXPECT_EQ(b.hr, S_OK) << ToUtf8(id);
    return b.values[0];
}

// Covers the accepted alphabet, the length limit (64 characters pass, 65 do not) and path-like
// names, none of which may reach outside the store folder.
TEST_F(StoreTest, NamesAreLettersDigitsDashAndUnderscore) {
    struct Case {
        const char16_t* name;
        HRESULT hr;
    } cases[] = {
        {u"default", S_OK},
        {u"A-b_9", S_OK},
        {u"", S_OK},  // back to private banks
        {u"x123456789012345678901234567890123456789012345678901234567890123", S_OK},  // 64
        {u"x1234567890123456789012345678901234567890123456789012345678901234", E_INVALIDARG},
        {u" ", E_INVALIDARG},
        {u"a b", E_INVALIDARG},
        {u"..", E_INVALIDARG},
        {u"../escape", E_INVALIDARG},
        {u"a/b", E_INVALIDARG},
        {u"a\\b", E_INVALIDARG},
        {u"a.b", E_INVALIDARG},
        {u"/tmp/x", E_INVALIDARG},
        {u"\x00e4pfel", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        // Every case starts from a known good name, so a refused one can be shown to leave the
        // property as it was.
        ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Store", u"keep"), S_OK);
        EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Store", c.name), c.hr) << ToUtf8(c.name);
        if (FAILED(c.hr)) {
            Variant store;
            ASSERT_EQ(GetProperty(m_driver.Get(), u"Store", &store), S_OK);
            EXPECT_EQ(View(store.bstrVal), u"keep") << ToUtf8(c.name);  // unchanged
        }
    }
    EXPECT_EQ(PutProperty(m_driver.Get(), u"Store", Variant(LONG{5})), S_OK);  // the text "5"
}

TEST_F(StoreTest, DriversNamingOneStoreShareEveryMemoryBank) {
    ComPtr<IDriver> a = ConnectedDriver(u"Shared1");
    // Differs from the first name only in case, so the checks below also prove that both spellings
    // reach one store.
    ComPtr<IDriver> b = ConnectedDriver(u"SHARED1");  // compared without case
    struct Case {
        const char16_t* id;
        Variant value;
    } cases[] = {
        {u"R7", Variant(SHORT{-77})}, {u"L7", Variant(LONG{7777777})},
        {u"F7", Variant(7.5f)},       {u"D7", Variant(7.25)},
        {u"B7", Variant(true)},       {u"S7", Variant(u"shared text")},
    };
    for (const Case& c : cases) {
        Variant got = WriteThenRead(a.Get(), b.Get(), c.id, c.value, c.value.vt);
        ASSERT_EQ(got.vt, c.value.vt) << ToUtf8(c.id);
        // Copies are converted to text so that one comparison serves all six value types; the type
        // itself was compared just before.
        Variant x = got, y = c.value;
        ASSERT_EQ(x.ChangeType(VT_BSTR), S_OK);
        ASSERT_EQ(y.ChangeType(VT_BSTR), S_OK);
        EXPECT_EQ(View(x.bstrVal), View(y.bstrVal)) << ToUtf8(c.id);
    }
    // X reads the shared R through its own offset.
    ComPtr<IDriverSettings> settings = b.As<IDriverSettings>();
    // With an offset of 2, X5 resolves to R7 (5 + 2), which still holds the -77 written through
    // the other driver in the loop.
    ASSERT_EQ(settings->SetSetting(0, Variant(SHORT{2})), S_OK);
    EXPECT_EQ(ReadBlock(b.Get(), AddItem(b.Get(), u"X5"), 1, VT_I2).values[0].iVal, -77);
    // Counters stay private.
    ReadBlock(a.Get(), AddItem(a.Get(), u"C1"), 1, VT_I4);
    // The other driver has already read C1 once, so getting 1 here shows that its read did not
    // advance this driver's counter.
    EXPECT_EQ(ReadBlock(b.Get(), AddItem(b.Get(), u"C1"), 1, VT_I4).values[0].lVal, 1);

    // Leaving the store returns to the instance's own banks.
    ASSERT_EQ(PutPropertyText(b.Get(), u"Store", u""), S_OK);
    // All writes above went through the other driver into the store, so this driver's own R7 still
    // has its initial 0.
    EXPECT_EQ(ReadBlock(b.Get(), AddItem(b.Get(), u"R7"), 1, VT_I2).values[0].iVal, 0);
    // A driver without a store sees nothing of it.
    EXPECT_EQ(ReadBlock(m_driver.Get(), AddItem(m_driver.Get(), u"R7"), 1, VT_I2).values[0].iVal,
              0);
}

TEST_F(StoreTest, StoreFileIsPrivateToTheUserAndHasTheDocumentedLayout) {
    ComPtr<IDriver> a = ConnectedDriver(u"Layout");
    ASSERT_EQ(WriteBlock(a.Get(), AddItem(a.Get(), u"R1"), {Variant(SHORT{0x1234})}), S_OK);
    ASSERT_EQ(WriteBlock(a.Get(), AddItem(a.Get(), u"S2"), {Variant(u"ab")}), S_OK);
    struct stat dir {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check.
    ASSERT_EQ(lstat(StoreDir().c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    const std::string path = StoreDir() + "/layout";  // lower-cased
    struct stat file {};
    ASSERT_EQ(lstat(path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_size, kImageBytes);

    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "TSLSIMST");
    std::int16_t r1 = 0;
    // Words lie two bytes apart from offset 4096, which puts R1 at 4098. The value is read in
    // native byte order.
    in.seekg(4096 + 2 * 1);
    in.read(reinterpret_cast<char*>(&r1), 2);
    EXPECT_EQ(r1, 0x1234);
    std::uint16_t length = 0;
    char16_t text[2] = {};
    // Text slots are 512 bytes apart, so S2 begins at 1314816 + 1024 = 1315840. A slot starts with
    // a 16-bit length in characters, followed by the UTF-16 text: 2, then 4 bytes for "ab".
    in.seekg(1314816 + 512 * 2);
    in.read(reinterpret_cast<char*>(&length), 2);
    in.read(reinterpret_cast<char*>(text), 4);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(std::u16string(text, 2), u"ab");
}

// Plants entries of the wrong kind, size, content, owner and folder mode, and expects access
// errors to be told apart from invalid data. The entries can only be made once the driver has
// created the folder.
TEST_F(StoreTest, UnsafeOrDamagedStoreFilesAreRefused) {
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Store", u"prepare"), S_OK);  // makes the folder
    ASSERT_EQ(mkdir((StoreDir() + "/adir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/tmp", (StoreDir() + "/alink").c_str()), 0);
    // Opening a FIFO can block until its other end is opened, so this case also requires the
    // driver to come back with an answer.
    ASSERT_EQ(mkfifo((StoreDir() + "/afifo").c_str(), 0600), 0);
    { std::ofstream(StoreDir() + "/short") << "not a store"; }
    {
        int fd = open((StoreDir() + "/badmagic").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file with zeros to the full size, leaving the magic as the thing that is
        // wrong. The file position stays at 0, so the next write covers the first bytes.
        ASSERT_EQ(ftruncate(fd, kImageBytes), 0);
        ASSERT_EQ(write(fd, "NOTASTORE", 9), 9);
        close(fd);
    }
    struct Case {
        const char16_t* name;
        HRESULT hr;
    } cases[] = {
        {u"adir", E_ACCESSDENIED},
        {u"alink", E_ACCESSDENIED},
        {u"afifo", E_ACCESSDENIED},
        {u"short", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {u"badmagic", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Store", c.name), c.hr) << ToUtf8(c.name);
    }
    if (geteuid() == 0) {
        // A file of another user (only root can make one here).
        { std::ofstream(StoreDir() + "/foreign") << ""; }
        ASSERT_EQ(chown((StoreDir() + "/foreign").c_str(), 4242, 4242), 0);
        EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Store", u"foreign"), E_ACCESSDENIED);
    }
    // A folder others may write to is not trusted.
    ASSERT_EQ(chmod(StoreDir().c_str(), 0777), 0);
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Store", u"other"), E_ACCESSDENIED);
    // Restoring the mode lets the same name succeed, which shows that the mode alone caused the
    // refusal. Later tests also use this folder.
    ASSERT_EQ(chmod(StoreDir().c_str(), 0700), 0);
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Store", u"other"), S_OK);
    // The short file was left as it was.
    struct stat st {};
    ASSERT_EQ(stat((StoreDir() + "/short").c_str(), &st), 0);
    // "not a store" is 11 bytes, so the refused file was neither extended to the image size nor
    // truncated.
    EXPECT_EQ(st.st_size, 11);
}

// Runs body in a child process (its own COM apartment and driver) and
// returns its exit status: 0 when every check of the child passed.
template <class Body>
int InChild(Body body) {
    // A gtest failure recorded in the child would stay in its copy of the process, so body reports
    // through its return value instead.
    pid_t pid = fork();
    if (pid == 0) {
        // Code 1 is left for a failed COM initialization; the bodies number their own failures
        // from 2.
        int code = 1;
        if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
            code = body();
            CoUninitialize();
        }
        // _exit skips the atexit handlers. A plain exit would run RemoveRoot in the child and
        // delete the folder the parent is still using.
        _exit(code);
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1, which no exit
    // status can equal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// InChild waits for the child to exit, so each side reads values whose writing process or instance
// need not be running any more. The three spellings of the name must lead to the same store.
TEST_F(StoreTest, TwoProcessesSeeOneDevice) {
    // The child opens the store first and writes; the parent then opens it.
    int status = InChild([] {
        ComPtr<IDriver> d = NewDriver();
        if (!d || d->Connect(1) != S_OK) return 2;
        if (PutPropertyText(d.Get(), u"Store", u"Forked") != S_OK) return 3;
        if (WriteBlock(d.Get(), AddItem(d.Get(), u"L100"), {Variant(LONG{4711})}) != S_OK) return 4;
        if (WriteBlock(d.Get(), AddItem(d.Get(), u"S100"), {Variant(u"from child")}) != S_OK)
            return 5;
        return 0;
    });
    ASSERT_EQ(status, 0);
    ComPtr<IDriver> parent = ConnectedDriver(u"forked");
    EXPECT_EQ(ReadBlock(parent.Get(), AddItem(parent.Get(), u"L100"), 1, VT_I4).values[0].lVal,
              4711);
    Block s = ReadBlock(parent.Get(), AddItem(parent.Get(), u"S100"), 8, VT_BSTR, 1);
    EXPECT_EQ(View(s.values[0].bstrVal), u"from child");

    // And back: the parent writes, a second child reads.
    ASSERT_EQ(WriteBlock(parent.Get(), AddItem(parent.Get(), u"D1"), {Variant(0.5)}), S_OK);
    status = InChild([] {
        ComPtr<IDriver> d = NewDriver();
        if (!d || d->Connect(1) != S_OK) return 2;
        if (PutPropertyText(d.Get(), u"Store", u"FORKED") != S_OK) return 3;
        Block b = ReadBlock(d.Get(), AddItem(d.Get(), u"D1"), 1, VT_R8);
        // The conditional binds last, so 0 needs both a successful read and the right value.
        // Comparing with == is fine because 0.5 is exact in binary.
        return b.hr == S_OK && b.values[0].dblVal == 0.5 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(StoreTest, BlocksStayConsistentAcrossProcesses) {
    // Both processes map the store on their own; the child writes blocks of
    // 64 equal values R0..R63 until the parent sets R1000, and the parent
    // checks that every block it reads meanwhile is uniform.
    pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
            ComPtr<IDriver> d = NewDriver();
            code = 2;
            if (d && d->Connect(1) == S_OK &&
                PutPropertyText(d.Get(), u"Store", u"tight") == S_OK) {
                code = 0;
                DWORD h = AddItem(d.Get(), u"R0");
                DWORD flag = AddItem(d.Get(), u"R1000");
                // The round limit ends the child even if the parent leaves the test early and
                // never sets the flag.
                for (long round = 1; round < 10000000 && code == 0; ++round) {
                    // Values run from 1 to 30000 and then start again: round 29999 gives 30000 and
                    // round 30000 gives 1. They fit a SHORT and are never 0, so the parent can
                    // take 0 to mean "not written yet".
                    const Variant value(static_cast<SHORT>(round % 30000 + 1));
                    if (WriteBlock(d.Get(), h, std::vector<Variant>(64, value)) != S_OK) code = 3;
                    // Polling only every 64th round keeps the child writing nearly all the time,
                    // which gives the parent more chances to catch a mixed block.
                    if (round % 64 == 0 && ReadBlock(d.Get(), flag, 1, VT_I2).values[0].iVal != 0) {
                        break;
                    }
                }
            }
            CoUninitialize();
        }
        // As in InChild, the parent's exit handlers must not run here.
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    ComPtr<IDriver> reader = ConnectedDriver(u"tight");
    DWORD h = AddItem(reader.Get(), u"R0");
    // Wait (bounded) until the child writes, then read while it goes on.
    for (int i = 0; i < 100000 && ReadBlock(reader.Get(), h, 1, VT_I2).values[0].iVal == 0; ++i) {
        // 100000 waits of 100 microseconds bound the delay to somewhat over ten seconds.
        usleep(100);
    }
    int torn = 0;
    for (int i = 0; i < 20000; ++i) {
        Block b = ReadBlock(reader.Get(), h, 64, VT_I2);
        ASSERT_EQ(b.hr, S_OK);
        // A read that overlapped a write would mix two rounds, for example 41 in the first values
        // and 42 in the rest; every value that differs from the first is counted.
        for (const Variant& v : b.values) torn += v.iVal != b.values[0].iVal ? 1 : 0;
    }
    // Without this check the test could pass emptily: if the child never wrote, all blocks would
    // be uniformly 0.
    EXPECT_NE(ReadBlock(reader.Get(), h, 1, VT_I2).values[0].iVal, 0);
    // Must come before waitpid, or the parent would wait until the child had used up its rounds.
    ASSERT_EQ(WriteBlock(reader.Get(), AddItem(reader.Get(), u"R1000"), {Variant(SHORT{1})}), S_OK);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(torn, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessel::simtest
