"""A private X display for whole-program tests, watched from outside.

Xvfb runs with no window manager, so every top-level window the program maps is a
child of the root window; the watcher records each map with its time, geometry and
caption, as any X client could.
"""

import os
import select
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, Xatom, display, error, protocol


class MappedWindow:
    def __init__(self, wid, when, x, y, width, height, caption):
        self.id = wid
        self.time = when
        self.x, self.y, self.width, self.height = x, y, width, height
        self.caption = caption

    def __repr__(self):
        return (f"<window 0x{self.id:x} {self.caption!r} {self.width}x{self.height}"
                f"+{self.x}+{self.y} at {self.time:.3f}>")


class WatchedDesktop:
    """What the private desktops share: the top-level windows seen so far (windows(),
    kept by a watcher of their own), and waiting on them."""

    def windows(self, caption=None):
        raise NotImplementedError

    def wait_for_window(self, caption, count=1, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.windows(caption)
            if len(found) >= count:
                return found[count - 1]
            time.sleep(0.05)
        raise AssertionError(f"no window {caption!r} (#{count}) within {timeout}s; seen: {self.windows()}")

    @staticmethod
    def _close_until_gone(ask, gone, window, timeout):
        """Asks again each second until the window is gone: a request that arrives
        while the program is still setting the window up may be dropped."""
        deadline = time.time() + timeout
        while True:
            ask()
            settle = time.time() + 1
            while time.time() < settle:
                if gone():
                    return
                time.sleep(0.05)
            if time.time() > deadline:
                raise AssertionError(f"window {window} did not close")


class Desktop(WatchedDesktop):
    def __init__(self, width=1280, height=1024):
        self.width, self.height = width, height
        read_fd, write_fd = os.pipe()
        log = tempfile.TemporaryFile()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], 30)
            chunk = os.read(read_fd, 16) if ready else b""
            if not chunk:
                self._xvfb.kill()
                self._xvfb.wait()
                log.seek(0)
                said = log.read().decode("utf-8", "replace")
                raise RuntimeError(f"Xvfb {'exited' if ready else 'did not start'}: {said}")
            number += chunk
        os.close(read_fd)
        log.close()
        self.name = ":" + number.decode().strip()

        self._events = display.Display(self.name)
        self._query = display.Display(self.name)
        # A window can go before the watcher looks at it; the error that says so is no news.
        for connection in (self._events, self._query):
            connection.set_error_handler(
                lambda err, *args: None if isinstance(err, error.BadWindow) else print(err, file=sys.stderr))
        root = self._events.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self._events.sync()
        self._lock = threading.Lock()    # guards mapped
        self._xlock = threading.Lock()   # one thread at a time on the query connection
        self.mapped = []
        self._stop = False
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def environment(self):
        """What the program needs to reach this display."""
        return {"DISPLAY": self.name}

    def _caption(self, wid):
        win = self._query.create_resource_object("window", wid)
        utf8 = self._query.intern_atom("UTF8_STRING")
        name = win.get_full_property(self._query.intern_atom("_NET_WM_NAME"), utf8)
        if name is not None:
            value = name.value
            return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        legacy = win.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
        if legacy is not None:
            value = legacy.value
            return value.decode("latin-1") if isinstance(value, bytes) else str(value)
        return None

    def _watch(self):
        # What each window was last seen as, for a map the window does not outlive long
        # enough to be looked at (a window that shows and closes at once, on a busy machine).
        known = {}
        names = {self._events.intern_atom("_NET_WM_NAME"), Xatom.WM_NAME}
        fd = self._events.fileno()
        while not self._stop:
            if not self._events.pending_events():
                select.select([fd], [], [], 0.1)
                continue
            event = self._events.next_event()
            if event.type == X.CreateNotify:
                known[event.window.id] = [None, (event.x, event.y, event.width, event.height)]
                try:
                    event.window.change_attributes(event_mask=X.PropertyChangeMask)
                    self._events.flush()
                    with self._xlock:
                        known[event.window.id][0] = self._caption(event.window.id)
                except Exception:  # the window went away before we looked
                    pass
                continue
            if event.type == X.ConfigureNotify and event.window.id in known:
                known[event.window.id][1] = (event.x, event.y, event.width, event.height)
                continue
            if event.type == X.PropertyNotify and event.atom in names and event.window.id in known:
                try:
                    with self._xlock:
                        known[event.window.id][0] = self._caption(event.window.id)
                except Exception:
                    pass
                continue
            if event.type != X.MapNotify:
                continue
            when = time.time()
            caption, (x, y, width, height) = known.get(event.window.id, [None, (0, 0, 0, 0)])
            try:
                with self._xlock:
                    geometry = self._query.create_resource_object("window", event.window.id).get_geometry()
                    caption = self._caption(event.window.id)
                x, y, width, height = geometry.x, geometry.y, geometry.width, geometry.height
            except Exception:  # the window went away before we looked: as it was last seen
                if event.window.id not in known:
                    continue
            with self._lock:
                self.mapped.append(MappedWindow(event.window.id, when, x, y, width, height, caption))

    def windows(self, caption=None):
        with self._lock:
            return [w for w in self.mapped if caption is None or w.caption == caption]

    def is_viewable(self, wid):
        try:
            with self._xlock:
                attrs = self._query.create_resource_object("window", wid).get_attributes()
            return attrs.map_state == X.IsViewable
        except Exception:
            return False

    def icon_sizes(self, wid):
        """(width, height) of each image in the window's icon (_NET_WM_ICON)."""
        with self._xlock:
            win = self._query.create_resource_object("window", wid)
            icon = win.get_full_property(self._query.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL, sizehint=1 << 20)
        data = list(icon.value) if icon is not None else []
        sizes = []
        while len(data) >= 2:
            width, height = data[0], data[1]
            sizes.append((width, height))
            data = data[2 + width * height:]
        return sizes

    def close(self, wid, timeout=10):
        """Asks the window to close as a window manager's close box does."""
        self._close_until_gone(lambda: self._send_close(wid), lambda: not self.is_viewable(wid),
                               f"0x{wid:x}", timeout)

    def _send_close(self, wid):
        with self._xlock:
            win = self._query.create_resource_object("window", wid)
            protocols = self._query.intern_atom("WM_PROTOCOLS")
            delete = self._query.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            win.send_event(event, event_mask=X.NoEventMask)
            self._query.flush()

    def screenshot(self, wid, path):
        subprocess.run(["import", "-display", self.name, "-window", str(wid), path], check=True)

    def stop(self):
        self._stop = True
        self._thread.join(timeout=2)
        self._events.close()
        self._query.close()
        self._xvfb.terminate()
        try:
            self._xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._xvfb.kill()
