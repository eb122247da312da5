// Preloaded into the program under test (LD_PRELOAD): notes each change of the process's
// environment that adds or removes a name while more than one thread runs, in the file
// HALVORN_ENVIRONMENT_GUARD_LOG names, one line each: pid, call, name, threads. glibc's
// setenv and putenv then move the environment array and free the old one, unsetenv
// shifts it, under any getenv another thread has under way. Replacing the value of a
// name already there changes one pointer and is not noted.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Threads()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

void Note(const char* call, const std::string& name)
{
    const char* log = std::getenv("HALVORN_ENVIRONMENT_GUARD_LOG");
    const int threads = Threads();
    if (log == nullptr || threads < 2)
        return;
    const std::string line =
        std::to_string(getpid()) + "\t" + call + "\t" + name + "\t" + std::to_string(threads) + "\n";
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

template <typename Function>
Function Next(const char* symbol)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int replace)
{
    static const auto next = Next<int (*)(const char*, const char*, int)>("setenv");
    if (name != nullptr && std::getenv(name) == nullptr)
        Note("setenv", name);
    return next(name, value, replace);
}

extern "C" int putenv(char* assignment)
{
    static const auto next = Next<int (*)(char*)>("putenv");
    // glibc declares the argument never null.
    const std::string name(assignment, std::strcspn(assignment, "="));
    if (std::getenv(name.c_str()) == nullptr || assignment[name.size()] == '\0')
        Note("putenv", name);
    return next(assignment);
}

extern "C" int unsetenv(const char* name)
{
    static const auto next = Next<int (*)(const char*)>("unsetenv");
    if (std::getenv(name) != nullptr)
        Note("unsetenv", name);
    return next(name);
}

extern "C" int clearenv()
{
    static const auto next = Next<int (*)()>("clearenv");
    Note("clearenv", "");
    return next();
}
