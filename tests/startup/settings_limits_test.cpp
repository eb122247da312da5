// Settings files built to exhaust the reader: deep nesting, long continuations, names
// and values beyond the registry's limits, files too large to be settings. Each is read
// in a child process whose address space and processor time are capped, so a reader that
// needs more than linear memory, or more than a second, fails the test instead of
// slowing the machine down.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/debug_switch.h"
#include "platform/core/settings_store.h"
#include "platform/core/wide_string.h"
#include "tests/case_name.h"
#include "tests/platform/store_fixture.h"

namespace {

constexpr rlim_t kMemoryHeadroom = 256u << 20;  // above what the process maps already
constexpr rlim_t kProcessorSeconds = 1;

std::string Repeat(const std::string& text, size_t count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

struct BoundedRun {
    bool finished = false;  // ended normally, within the limits
    DWORD value = 0;
    std::string how;  // how it ended otherwise
};

// Runs read in a child limited to kMemoryHeadroom more address space and
// kProcessorSeconds of processor time.
BoundedRun RunBounded(const std::function<DWORD()>& read)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {false, 0, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        unsigned long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit memory{mapped + kMemoryHeadroom, mapped + kMemoryHeadroom};
        const rlimit processor{kProcessorSeconds, kProcessorSeconds + 1};
        if (pages == 0 || setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_CPU, &processor) != 0)
            _exit(3);
        alarm(30);  // a reader that blocks
        const DWORD value = read();
        _exit(write(fds[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? 0 : 4);
    }
    close(fds[1]);
    BoundedRun run;
    const bool got = ::read(fds[0], &run.value, sizeof run.value) == static_cast<ssize_t>(sizeof run.value);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.finished = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status))
        run.how = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
                  (WTERMSIG(status) == SIGXCPU ? " (over a second of processor time)" : "");
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        run.how = "exit status " + std::to_string(WEXITSTATUS(status));
    return run;
}

// A file made only when its test runs: they are megabytes each.
struct HostileCase {
    const char* name;
    std::string (*make)();
    DWORD expected;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string DebugOn()
{
    return kStoreKey + "\"Debug\"=dword:00000001\r\n";
}

class HostileStoreTest : public SettingsStoreTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileStoreTest, IsReadWithinASecondAndBoundedMemory)
{
    WriteStore(GetParam().make());
    const BoundedRun run = RunBounded(&ReadDebugSwitch);
    ASSERT_TRUE(run.finished) << run.how;
    EXPECT_EQ(run.value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileStoreTest,
    testing::Values(
        // One section a million levels deep (2 MiB), then the switch.
        HostileCase{"NestedTooDeep",
                    [] { return kStoreHeader + "[HKEY_CURRENT_USER" + Repeat("\\a", 1 << 20) + "]\r\n" + DebugOn(); },
                    1},
        // The same depth split over continuation lines.
        HostileCase{
            "NestedTooDeepOverContinuations",
            [] { return kStoreHeader + "[HKEY_CURRENT_USER" + Repeat("\\a\\\r\n", 1 << 19) + "]\r\n" + DebugOn(); }, 1},
        // Thousands of sections at the deepest level allowed, each under the switch's key.
        HostileCase{"ManySectionsAtTheDeepestLevel",
                    [] {
                        return kStoreHeader +
                               Repeat("[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane" + Repeat("\\k", 509) +
                                          "]\r\n",
                                      4000) +
                               DebugOn();
                    },
                    1},
        // 2.4 MB of continuation lines in one value, then the switch.
        HostileCase{"LongContinuation",
                    [] {
                        return kStoreHeader + kStoreKey + "\"Blob\"=hex:01,\\\r\n" + Repeat("  01,\\\r\n", 400'000) +
                               "  01\r\n\"Debug\"=dword:00000001\r\n";
                    },
                    1},
        // Just below the size limit.
        HostileCase{"EightMebibytes",
                    [] { return kStoreHeader + DebugOn() + Repeat(";" + std::string(1022, 'x') + "\r\n", 8180); }, 1},
        // Just above it: not a settings file.
        HostileCase{"OverEightMebibytes",
                    [] { return kStoreHeader + DebugOn() + Repeat(";" + std::string(1022, 'x') + "\r\n", 8192); }, 0}),
    CaseName());

// The registry's own limits on names, depth and value size.
TEST_F(SettingsStoreTest, KeyNamesDepthAndValueSizeFollowTheRegistrysLimits)
{
    const std::string name255(255, 'n');
    const std::string deep512 = "Software" + Repeat("\\d", 511);
    const std::string text1MiB(1024 * 512 - 1, 't');  // with its terminating zero: 1 MiB of UTF-16
    WriteStore(kStoreHeader +                         //
               "[HKEY_CURRENT_USER\\Software\\" + name255 + "]\r\n\"V\"=dword:1\r\n" +   //
               "[HKEY_CURRENT_USER\\Software\\" + name255 + "n]\r\n\"V\"=dword:2\r\n" +  //
               "[HKEY_CURRENT_USER\\" + deep512 + "]\r\n\"V\"=dword:3\r\n" +             //
               "[HKEY_CURRENT_USER\\" + deep512 + "\\e]\r\n\"V\"=dword:4\r\n" +          //
               "[HKEY_CURRENT_USER\\Big]\r\n\"Fits\"=\"" + text1MiB + "\"\r\n\"TooBig\"=\"" + text1MiB + "t\"\r\n");

    const auto dwordAt = [](const std::string& path) -> DWORD {
        CRegKey key;
        const WString wide(path.begin(), path.end());
        if (key.Open(HKEY_CURRENT_USER, wide.c_str(), KEY_READ) != ERROR_SUCCESS)
            return 0;
        DWORD value = 0;
        ULONG size = sizeof value;
        return key.QueryValue(u"V", nullptr, &value, &size) == ERROR_SUCCESS ? value : 0xFFFFFFFF;
    };
    EXPECT_EQ(dwordAt("Software\\" + name255), 1u);
    EXPECT_EQ(dwordAt("Software\\" + name255 + "n"), 0u);
    EXPECT_EQ(dwordAt(deep512), 3u);
    EXPECT_EQ(dwordAt(deep512 + "\\e"), 0u);

    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Big", KEY_READ), ERROR_SUCCESS);
    ULONG size = 0;
    ASSERT_EQ(key.QueryValue(u"Fits", nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1024u * 1024u);
    EXPECT_EQ(key.QueryValue(u"TooBig", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

}  // namespace
