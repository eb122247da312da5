#include "app/display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <xcb/xcb.h>

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool X11Connects()
{
    if (Env("DISPLAY").empty())
        return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}

bool WaylandPluginInstalled()
{
    const QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !dir.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
}

bool WaylandConnects()
{
    const std::string display = Env("WAYLAND_DISPLAY");
    if (display.empty())
        return false;
    std::string path = display;
    if (path.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string WhyNoDisplay()
{
    const std::string x = Env("DISPLAY");
    const std::string wayland = Env("WAYLAND_DISPLAY");
    if (x.empty() && wayland.empty())
        return "DISPLAY is not set";
    std::string reason;
    if (!x.empty())
        reason = "cannot connect to X display \"" + x + "\"";
    else
        reason = "DISPLAY is not set";
    if (!wayland.empty())
        reason += ", cannot use Wayland display \"" + wayland + "\"";
    return reason;
}

}  // namespace

bool PrepareDisplay(std::string& reason)
{
    const std::string requested = Env("QT_QPA_PLATFORM");
    if (!requested.empty()) {
        // Qt tries the listed platforms in order; one that works is enough.
        std::string_view rest = requested;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            std::string_view name = rest.substr(0, end);
            name = name.substr(0, std::min(name.find(':'), name.size()));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (name == "xcb") {
                if (X11Connects())
                    return true;
            } else if (name.starts_with("wayland")) {
                if (WaylandPluginInstalled() && WaylandConnects())
                    return true;
            } else if (!name.empty()) {
                return true;  // offscreen, vnc and the like need no display server
            }
        }
        reason = WhyNoDisplay();
        return false;
    }
    if (X11Connects()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }
    if (WaylandPluginInstalled() && WaylandConnects()) {
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        return true;
    }
    reason = WhyNoDisplay();
    return false;
}
