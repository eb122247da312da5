// A weston module for whole-program tests: lets a test see the top-level windows as
// the compositor has them, and send one the compositor's close request
// (xdg_toplevel.close), as a desktop's close command does. A headless compositor
// has no seat, so nothing else could ask it.
//
// weston --modules=/path/to/halvorn_weston_control.so, with HALVORN_WESTON_CONTROL
// naming a FIFO; each line written there is a command:
//   list PATH      writes the windows shown now to PATH (replaced at once), one a line:
//                  serial, x, y, width, height (logical pixels, frame
//                  included), app id, title; tab-separated. The serial tells apart
//                  windows that the compositor's own ids do not: those are reused.
//   close SERIAL   sends that window the close request

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

// weston 10 (Debian 12) has its desktop library apart; weston 12 and later (Debian 13: 14)
// merged it into libweston and keep a view's position as a coordinate.
extern "C" {
#include <libweston/libweston.h>
#if HALVORN_WESTON_MAJOR >= 12
#include <libweston/desktop.h>
#else
#include <libweston-desktop/libweston-desktop.h>
#endif
}

namespace {

struct Control {
    weston_compositor* compositor = nullptr;
    wl_listener surfaceCreated{};
    std::map<weston_surface*, std::uint64_t> serials;
    std::uint64_t nextSerial = 1;
    std::string pending;
};

struct SurfaceWatch {
    wl_listener destroyed{};
    Control* control = nullptr;
    weston_surface* surface = nullptr;
};

void OnSurfaceDestroyed(wl_listener* listener, void*)
{
    // NOLINTNEXTLINE(modernize-use-auto): wl_container_of reads the type from the variable
    SurfaceWatch* watch = wl_container_of(listener, watch, destroyed);
    watch->control->serials.erase(watch->surface);
    wl_list_remove(&watch->destroyed.link);
    delete watch;
}

void OnSurfaceCreated(wl_listener* listener, void* data)
{
    // NOLINTNEXTLINE(modernize-use-auto): wl_container_of reads the type from the variable
    Control* control = wl_container_of(listener, control, surfaceCreated);
    auto* watch = new SurfaceWatch;
    watch->control = control;
    watch->surface = static_cast<weston_surface*>(data);
    watch->destroyed.notify = OnSurfaceDestroyed;
    wl_signal_add(&watch->surface->destroy_signal, &watch->destroyed);
    control->serials[watch->surface] = control->nextSerial++;
}

struct Position {
    int x;
    int y;
};

Position PositionOf(weston_view* view)
{
#if HALVORN_WESTON_MAJOR >= 12
    const weston_coord_global at = weston_view_get_pos_offset_global(view);
    return {static_cast<int>(at.c.x), static_cast<int>(at.c.y)};
#else
    return {static_cast<int>(view->geometry.x), static_cast<int>(view->geometry.y)};
#endif
}

// Each shown top-level window once, with its serial.
template <typename Visit>
void ForEachTopLevel(Control& control, Visit visit)
{
    weston_view* view;
    wl_list_for_each(view, &control.compositor->view_list, link)
    {
        weston_desktop_surface* desktop = weston_surface_get_desktop_surface(view->surface);
        auto serial = control.serials.find(view->surface);
        if (desktop && serial != control.serials.end())
            visit(view, desktop, serial->second);
    }
}

void List(Control& control, const std::string& path)
{
    const std::string partial = path + ".partial";
    FILE* out = std::fopen(partial.c_str(), "w");
    if (!out)
        return;
    ForEachTopLevel(control, [out](weston_view* view, weston_desktop_surface* desktop, std::uint64_t serial) {
        const char* appId = weston_desktop_surface_get_app_id(desktop);
        const char* title = weston_desktop_surface_get_title(desktop);
        const Position at = PositionOf(view);
        std::fprintf(out, "%llu\t%d\t%d\t%d\t%d\t%s\t%s\n", static_cast<unsigned long long>(serial), at.x, at.y,
                     view->surface->width, view->surface->height, appId ? appId : "", title ? title : "");
    });
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
}

void Close(Control& control, std::uint64_t wanted)
{
    ForEachTopLevel(control, [wanted](weston_view*, weston_desktop_surface* desktop, std::uint64_t serial) {
        if (serial == wanted)
            weston_desktop_surface_close(desktop);
    });
}

int OnReadable(int fd, uint32_t, void* data)
{
    auto* control = static_cast<Control*>(data);
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return 0;
    control->pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = control->pending.find('\n')) != std::string::npos) {
        const std::string line = control->pending.substr(0, end);
        control->pending.erase(0, end + 1);
        if (line.rfind("list ", 0) == 0)
            List(*control, line.substr(5));
        else if (line.rfind("close ", 0) == 0)
            Close(*control, std::strtoull(line.c_str() + 6, nullptr, 10));
        else
            weston_log("halvorn control: unknown command \"%s\"\n", line.c_str());
    }
    return 0;
}

}  // namespace

extern "C" WL_EXPORT int wet_module_init(weston_compositor* compositor, int*, char*[])
{
    const char* path = std::getenv("HALVORN_WESTON_CONTROL");
    if (!path || !*path) {
        weston_log("halvorn control: HALVORN_WESTON_CONTROL is not set\n");
        return -1;
    }
    if (::mkfifo(path, 0600) != 0 && errno != EEXIST) {
        weston_log("halvorn control: cannot make %s\n", path);
        return -1;
    }
    // Open for writing as well, so the FIFO never reads as ended between writers.
    const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Lives as long as the compositor.
    auto* control = new Control;
    control->compositor = compositor;
    control->surfaceCreated.notify = OnSurfaceCreated;
    wl_signal_add(&compositor->create_surface_signal, &control->surfaceCreated);
    wl_event_loop_add_fd(wl_display_get_event_loop(compositor->wl_display), fd, WL_EVENT_READABLE, OnReadable, control);
    weston_log("halvorn control: reading commands from %s\n", path);
    return 0;
}
