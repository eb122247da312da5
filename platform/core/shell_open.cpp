#include "platform/core/shell_open.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

Strings CurrentEnvironment()
{
    Strings entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::optional<Strings>& StartEnvironment()
{
    static std::optional<Strings> environment;
    return environment;
}

// The first executable of that name on PATH. Only absolute directories count: an empty
// or relative entry would run whatever lies in the current directory.
std::string FindOnPath(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        if (directory.starts_with('/')) {
            std::string candidate = std::string(directory) + '/' + std::string(name);
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

std::vector<char*> NullTerminated(Strings& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program as a grandchild in a session of its own, so that it outlives us
// and leaves no zombie behind; true once the exec has succeeded. QProcess::startDetached
// (Qt 6.4) runs no code in the child, so it cannot keep the program's descriptors from it:
// the browser engine's sockets, shared memory and resource files, which a browser
// started here might hold for hours.
bool StartDetached(Strings arguments, Strings environment)
{
    std::vector<char*> argv = NullTerminated(arguments);
    std::vector<char*> envp = NullTerminated(environment);
    rlimit limit{};
    const int lastDescriptor =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
    // The grandchild writes errno here if it cannot become the program; an exec that
    // succeeds closes it unwritten.
    int verdict[2];
    if (::pipe2(verdict, O_CLOEXEC) != 0)
        return false;

    // From fork to exec only async-signal-safe calls: the browser engine's threads may
    // hold any lock at the moment of the fork.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(verdict[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild == -1) {
                const int error = errno;
                [[maybe_unused]] const auto written = ::write(verdict[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &byDefault, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // Closed on exec rather than now, so that the verdict pipe stays open until then.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < lastDescriptor; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(verdict[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(verdict[1]);
    bool started = false;
    if (child > 0) {
        int error = 0;
        ssize_t got;
        do
            got = ::read(verdict[0], &error, sizeof error);
        while (got == -1 && errno == EINTR);
        started = got == 0;
        while (::waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
    ::close(verdict[0]);
    return started;
}

}  // namespace

void KeepStartEnvironment()
{
    StartEnvironment() = CurrentEnvironment();
}

bool OpenWithDefaultHandler(const WString& address)
{
    if (address.empty() || address.front() == u'-')
        return false;
    std::string opener = FindOnPath("xdg-open");
    if (opener.empty())
        return false;
    // Not through a URL class: the desktop gets the page's own text, unnormalised.
    return StartDetached({std::move(opener), Utf8FromWide(address)},
                         StartEnvironment() ? *StartEnvironment() : CurrentEnvironment());
}
