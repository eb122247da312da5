#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/debug_switch.h"
#include "platform/core/settings_store.h"
#include "platform/core/wide_string.h"
#include "tests/case_name.h"
#include "tests/platform/store_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string& kHeader = kStoreHeader;
const std::string& kKey = kStoreKey;

std::string Utf16LeWithBom(const std::string& utf8)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : WideFromUtf8(utf8)) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

struct SwitchCase {
    const char* name;
    std::string file;
    DWORD expected;
};

void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << c.name;
}

class DebugSwitchTest : public SettingsStoreTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugSwitchTest, ReadsOnlyADwordOfAtMostFourBytes)
{
    WriteStore(GetParam().file);
    EXPECT_EQ(ReadDebugSwitch(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DebugSwitchTest,
    testing::Values(
        SwitchCase{"DwordOne", kHeader + kKey + "\"Debug\"=dword:00000001\r\n", 1},
        SwitchCase{"DwordZero", kHeader + kKey + "\"Debug\"=dword:00000000\r\n", 0},
        SwitchCase{"DwordOther", kHeader + kKey + "\"Debug\"=dword:deadBEEF\r\n", 0xDEADBEEF},
        SwitchCase{"DwordShortDigits", kHeader + kKey + "\"Debug\"=dword:2a\r\n", 0x2A},
        SwitchCase{"StringOne", kHeader + kKey + "\"Debug\"=\"1\"\r\n", 0},
        SwitchCase{"OneByteDword", kHeader + kKey + "\"Debug\"=hex(4):01\r\n", 1},
        SwitchCase{"TwoByteDword", kHeader + kKey + "\"Debug\"=hex(4):01,02\r\n", 0x0201},
        SwitchCase{"EmptyDword", kHeader + kKey + "\"Debug\"=hex(4):\r\n", 0},
        SwitchCase{"FiveByteDword", kHeader + kKey + "\"Debug\"=hex(4):01,00,00,00,00\r\n", 0},
        SwitchCase{"Binary", kHeader + kKey + "\"Debug\"=hex:01,00,00,00\r\n", 0},
        SwitchCase{"BigEndianDword", kHeader + kKey + "\"Debug\"=hex(5):00,00,00,01\r\n", 0},
        SwitchCase{"Qword", kHeader + kKey + "\"Debug\"=hex(b):01,00,00,00,00,00,00,00\r\n", 0},
        SwitchCase{"Continuation", kHeader + kKey + "\"Debug\"=hex(4):03,\\\r\n  00,00,\\\r\n  00\r\n", 3},
        SwitchCase{"OtherValueOnly", kHeader + kKey + "\"Debugging\"=dword:00000001\r\n", 0},
        SwitchCase{"DefaultValueOnly", kHeader + kKey + "@=dword:00000001\r\n", 0},
        SwitchCase{"OtherKey", kHeader + "[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin]\r\n\"Debug\"=dword:1\r\n", 0},
        SwitchCase{"SubKey",
                   kHeader + "[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane\\Sub]\r\n\"Debug\"=dword:1\r\n",
                   0},
        SwitchCase{"OtherRoot",
                   kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Quarrin\\Quarrin Corvane]\r\n\"Debug\"=dword:1\r\n", 0},
        SwitchCase{"NamesInOtherCase",
                   kHeader + "[hkey_current_user\\SOFTWARE\\quarrin\\QUARRIN CORVANE]\r\n\"DEBUG\"=dword:00000001\r\n",
                   1},
        SwitchCase{
            "Regedit4",
            "REGEDIT4\n\n" +
                std::string("[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane]\n\"Debug\"=dword:00000001\n"),
            1},
        SwitchCase{"Utf8Bom", "\xEF\xBB\xBF" + kHeader + kKey + "\"Debug\"=dword:00000001\r\n", 1},
        SwitchCase{"Utf16Le", Utf16LeWithBom(kHeader + kKey + "\"Debug\"=dword:00000001\r\n"), 1},
        SwitchCase{"Utf16LeOddLength", Utf16LeWithBom(kHeader + kKey + "\"Debug\"=dword:00000001\r\n") + "x", 0},
        SwitchCase{"Utf16LeWithoutBom", Utf16LeWithBom(kHeader + kKey + "\"Debug\"=dword:00000001\r\n").substr(2), 0},
        SwitchCase{"CommentedOut", kHeader + kKey + ";\"Debug\"=dword:00000001\r\n", 0},
        SwitchCase{"CommentsAround", kHeader + "; settings\r\n" + kKey + "  ; on\r\n  \"Debug\" = dword:00000001  \r\n",
                   1},
        SwitchCase{"LaterValueWins", kHeader + kKey + "\"Debug\"=dword:1\r\n" + kKey + "\"debug\"=dword:0\r\n", 0},
        SwitchCase{"ValueDeleted", kHeader + kKey + "\"Debug\"=dword:1\r\n\"Debug\"=-\r\n", 0},
        SwitchCase{"KeyDeleted", kHeader + kKey + "\"Debug\"=dword:1\r\n[-HKEY_CURRENT_USER\\Software\\Quarrin]\r\n",
                   0},
        SwitchCase{"BadLineSkipped",
                   kHeader + kKey + "\"Debug\"=dword:zz\r\n\"Other\"=\"unterminated\r\n\"Debug\"=dword:1\r\n", 1},
        SwitchCase{"NineDigitDword", kHeader + kKey + "\"Debug\"=dword:000000001\r\n", 0},
        SwitchCase{"BadHexBytes", kHeader + kKey + "\"Debug\"=hex(4):1,,0\r\n", 0},
        SwitchCase{"WrongHeader", "Windows Registry Editor Version 4.00\r\n\r\n" + kKey + "\"Debug\"=dword:1\r\n", 0},
        SwitchCase{"NoHeader", kKey + "\"Debug\"=dword:00000001\r\n", 0}, SwitchCase{"Empty", "", 0},
        SwitchCase{"Garbage", std::string("\x00\xFF\x13[\"\\\n\xC3\x00", 9), 0}),
    CaseName());

TEST_F(SettingsStoreTest, MissingStoreOrOddFilesReadAsOff)
{
    EXPECT_EQ(ReadDebugSwitch(), 0u);     // no file at all
    fs::create_directories(StorePath());  // a directory in its place
    EXPECT_EQ(ReadDebugSwitch(), 0u);
    fs::remove(StorePath());
    ASSERT_EQ(mkfifo(StorePath().c_str(), 0644), 0);  // must not wait for a writer
    EXPECT_EQ(ReadDebugSwitch(), 0u);
}

TEST_F(SettingsStoreTest, SwitchIsReadAfreshEachTime)
{
    WriteStore(kHeader + kKey + "\"Debug\"=dword:00000001\r\n");
    EXPECT_EQ(ReadDebugSwitch(), 1u);
    WriteStore(kHeader + kKey + "\"Debug\"=dword:00000000\r\n");
    EXPECT_EQ(ReadDebugSwitch(), 0u);
}

TEST_F(SettingsStoreTest, FallsBackToHomeWhenConfigHomeIsEmptyOrRelative)
{
    setenv("HOME", m_dir.c_str(), 1);
    WriteStore(kHeader + kKey + "\"Debug\"=dword:00000005\r\n", m_dir + "/.config/quarrin/registry.reg");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(SettingsStorePath(), m_dir + "/.config/quarrin/registry.reg");
    EXPECT_EQ(ReadDebugSwitch(), 5u);
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    EXPECT_EQ(ReadDebugSwitch(), 5u);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(ReadDebugSwitch(), 5u);
}

struct AccessResult {
    LONG openRead;
    LONG openReadWrite;
    DWORD debug;
};

AccessResult ProbeAccess()
{
    AccessResult r{};
    CRegKey key;
    r.openRead = key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane", KEY_READ);
    key.Close();
    r.openReadWrite = key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane", KEY_READ | KEY_WRITE);
    r.debug = ReadDebugSwitch();
    return r;
}

// Root may write any file, so as root the probe runs in a child that has become
// an unprivileged user; otherwise it runs here.
AccessResult ProbeAccessAsUser(uid_t uid)
{
    if (geteuid() != 0)
        return ProbeAccess();
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1, 0xFFFFFFFF};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(3);
        const AccessResult r = ProbeAccess();
        const bool ok = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(ok ? 0 : 4);
    }
    close(fds[1]);
    AccessResult r{-1, -1, 0xFFFFFFFF};
    const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe failed, status " << status;
    return r;
}

TEST_F(SettingsStoreTest, StoreThatTheUserCannotWriteKeepsTheSwitchOff)
{
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    WriteStore(kHeader + kKey + "\"Debug\"=dword:00000001\r\n");

    ASSERT_EQ(chmod(StorePath().c_str(), 0444), 0);
    AccessResult r = ProbeAccessAsUser(user);
    EXPECT_EQ(r.openRead, ERROR_SUCCESS);
    EXPECT_EQ(r.openReadWrite, ERROR_ACCESS_DENIED);
    EXPECT_EQ(r.debug, 0u);

    // The same file, writable by that user.
    ASSERT_EQ(chown(StorePath().c_str(), user, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(StorePath().c_str(), 0644), 0);
    r = ProbeAccessAsUser(user);
    EXPECT_EQ(r.openReadWrite, ERROR_SUCCESS);
    EXPECT_EQ(r.debug, 1u);

    // Not readable at all.
    ASSERT_EQ(chmod(StorePath().c_str(), 0200), 0);
    r = ProbeAccessAsUser(user);
    EXPECT_EQ(r.openRead, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.debug, 0u);
}

}  // namespace
