// The desktop's default handler, started for real: a stand-in xdg-open first on PATH
// writes down how it was started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/shell_open.h"

namespace {

namespace fs = std::filesystem;

class DefaultHandler : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halvorn-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (home_.string() + ":" + oldPath_).c_str(), 1);
    }

    void TearDown() override
    {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(home_);
    }

    void InstallOpener(const std::string& script)
    {
        const fs::path opener = home_ / "xdg-open";
        std::ofstream(opener) << script;
        fs::permissions(opener, fs::perms::owner_all);
    }

    // The stand-in: its arguments, the descriptors it holds and where they lead, whether
    // it is in a session of its own, whether it ignores or blocks any signal, and one
    // variable of its environment.
    void InstallRecordingOpener()
    {
        InstallOpener("#!/usr/bin/python3\n"
                      "import os, signal, sys\n"
                      "held = []\n"
                      "for fd in sorted(os.listdir('/proc/self/fd'), key=int):\n"
                      "    try:\n"
                      "        held.append(fd + '=' + os.readlink('/proc/self/fd/' + fd))\n"
                      "    except OSError:\n"
                      "        pass\n"
                      "lines = ['args ' + '|'.join(sys.argv[1:]), 'held ' + ' '.join(held),\n"
                      "         'own session ' + str(os.getsid(0) != " +
                      std::to_string(::getsid(0)) +
                      "),\n"
                      "         'sigusr1 ' + str(signal.getsignal(signal.SIGUSR1) == signal.SIG_DFL),\n"
                      "         [l for l in open('/proc/self/status') if l.startswith('SigBlk')][0].strip(),\n"
                      "         'late ' + os.environ.get('HALVORN_SET_LATE', '-')]\n"
                      "open('" +
                      (home_ / "record.tmp").string() +
                      "', 'w').write('\\n'.join(lines) + '\\n')\n"
                      "os.rename('" +
                      (home_ / "record.tmp").string() + "', '" + Record().string() + "')\n");
    }

    fs::path Record() const { return home_ / "record"; }

    std::string WaitForRecord() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(Record()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ostringstream text;
        text << std::ifstream(Record()).rdbuf();
        return text.str();
    }

    fs::path home_;
    std::string oldPath_;
};

TEST_F(DefaultHandler, StartsLikeTheUserWouldHaveStartedIt)
{
    InstallRecordingOpener();
    KeepStartEnvironment();
    // What the program does after it has kept its start: a descriptor left open across
    // exec, a signal ignored and one blocked, a variable of its own.
    const int program = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(program, 3);
    const auto oldUsr1 = std::signal(SIGUSR1, SIG_IGN);
    sigset_t usr2, oldMask;
    ::sigemptyset(&usr2);
    ::sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);
    ::setenv("HALVORN_SET_LATE", "1", 1);

    const bool started = OpenWithDefaultHandler(u"https://Shop.example.org/a b/%7e?x=%41&y=\u00e9");

    ::unsetenv("HALVORN_SET_LATE");
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    std::signal(SIGUSR1, oldUsr1);
    ::close(program);
    EXPECT_TRUE(started);
    EXPECT_EQ(WaitForRecord(), "args https://Shop.example.org/a b/%7e?x=%41&y=\xc3\xa9\n"
                               "held 0=/dev/null 1=/dev/null 2=/dev/null\n"
                               "own session True\n"
                               "sigusr1 True\n"
                               "SigBlk:\t0000000000000000\n"
                               "late -\n");
}

TEST_F(DefaultHandler, SaysSoWhenNothingCouldBeStarted)
{
    struct Case {
        const char* what;
        const char* opener;  // nullptr: none on PATH
        std::u16string address;
    };
    const Case cases[] = {
        {"no opener on PATH", nullptr, u"https://www.example.org/"},
        {"an opener that cannot be executed", "#!/nonexistent/interpreter\n", u"https://www.example.org/"},
        {"an empty address", "#!/bin/sh\ntouch \"$0.ran\"\n", u""},
        {"an address the opener would read as an option", "#!/bin/sh\ntouch \"$0.ran\"\n", u"--help"},
    };
    ::setenv("PATH", home_.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "xdg-open");
        if (c.opener)
            InstallOpener(c.opener);
        EXPECT_FALSE(OpenWithDefaultHandler(c.address));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(home_ / "xdg-open.ran"));
}

TEST_F(DefaultHandler, NeverRunsAnOpenerFromTheCurrentDirectory)
{
    InstallRecordingOpener();
    const fs::path before = fs::current_path();
    fs::current_path(home_);
    for (const char* path : {":/nonexistent", ".", "./", "bin:."}) {
        SCOPED_TRACE(path);
        ::setenv("PATH", path, 1);
        EXPECT_FALSE(OpenWithDefaultHandler(u"https://www.example.org/"));
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
