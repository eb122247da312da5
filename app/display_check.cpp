#include "app/display_check.h"
#include "platform/ui/qt_features.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <wayland-client.h>
#include <xcb/xcb.h>

namespace {

// How long a display server may take to answer the probe.
constexpr int kProbeLimitMs = 2000;

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Runs the probe in a child process and returns its answer, or 0 when the child has
// given none within kProbeLimitMs: a server that accepts a connection and never
// answers holds its client for ever, and that child is ended instead of the program.
// The program has no other thread yet.
template <typename Probe>
unsigned char WithinProbeLimit(Probe probe)
{
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const unsigned char answer = probe();
        (void)!::write(pipeEnds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    unsigned char answer = 0;
    bool answered = false;
    if (child > 0) {
        pollfd readable = {pipeEnds[0], POLLIN, 0};
        int ready;
        do
            ready = ::poll(&readable, 1, kProbeLimitMs);
        while (ready < 0 && errno == EINTR);
        answered = ready > 0 && ::read(pipeEnds[0], &answer, 1) == 1;
        if (!answered)
            ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipeEnds[0]);
    return answered ? answer : 0;
}

bool X11Connects()
{
    if (Env("DISPLAY").empty())
        return false;
    return WithinProbeLimit([]() -> unsigned char {
               xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
               const bool ok = connection && xcb_connection_has_error(connection) == 0;
               if (connection)
                   xcb_disconnect(connection);
               return ok ? 1 : 0;
           }) == 1;
}

bool WaylandPluginInstalled()
{
    const QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !dir.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
}

struct WaylandCompositor {
    bool answers = false;
    bool hasSeat = false;  // a wl_seat: keyboards and pointers, if any, come through one
};

// Connects to the compositor that WAYLAND_DISPLAY names and reads its globals once.
WaylandCompositor ProbeWaylandNow()
{
    const std::string display = Env("WAYLAND_DISPLAY");
    if (display.empty())
        return {};
    std::string path = display;
    if (path.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return {};
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // Our own socket rather than wl_display_connect, which would take a WAYLAND_SOCKET
    // meant for Qt.
    wl_display* connection = wl_display_connect_to_fd(fd);
    if (!connection) {
        ::close(fd);
        return {};
    }
    WaylandCompositor compositor;
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, wl_seat_interface.name) == 0)
                static_cast<WaylandCompositor*>(data)->hasSeat = true;
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &listener, &compositor);
    compositor.answers = wl_display_roundtrip(connection) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);  // closes fd
    return compositor;
}

// The same, within the probe's time limit: a compositor that does not answer is none.
WaylandCompositor ProbeWayland()
{
    if (Env("WAYLAND_DISPLAY").empty())
        return {};
    const unsigned char answer = WithinProbeLimit([]() -> unsigned char {
        const WaylandCompositor compositor = ProbeWaylandNow();
        return compositor.answers ? (compositor.hasSeat ? 3 : 1) : 0;
    });
    return {(answer & 1) != 0, (answer & 2) != 0};
}

// Qt 6.4's own Wayland input context (Debian 12) reaches through the compositor's first
// seat whenever the browser's keyboard focus or text field changes, and crashes when
// there is none. Without a seat there is no keyboard to carry input either, so the
// plain compose context serves. Qt 6.8 (Debian 13) copes without a seat.
bool UseWayland(const WaylandCompositor& compositor)
{
    if (!compositor.answers)
        return false;
#if HALVORN_QT_WAYLAND_INPUT_NEEDS_SEAT
    if (!compositor.hasSeat && !std::getenv("QT_IM_MODULE"))
        ::setenv("QT_IM_MODULE", "compose", 1);
#endif
    return true;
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
                if (WaylandPluginInstalled() && UseWayland(ProbeWayland()))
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
    if (WaylandPluginInstalled() && UseWayland(ProbeWayland())) {
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        return true;
    }
    reason = WhyNoDisplay();
    return false;
}
