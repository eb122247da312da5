"""A private Wayland desktop for whole-program tests, watched from outside.

weston runs on its headless backend: no X server, no seat. A weston module of the
tests' own (weston_control.cpp, given by HALVORN_WESTON_CONTROL_MODULE) lists the
top-level windows it shows, with title, app id and place in the compositor's
logical pixels, and sends a window the compositor's close request. A watcher
records each window from the moment it first shows.
"""

import os
import shutil
import subprocess
import tempfile
import threading
import time

from desktop import WatchedDesktop

MODULE = os.environ.get("HALVORN_WESTON_CONTROL_MODULE", "")


class WaylandWindow:
    """A top-level window; geometry in device pixels, frame included."""

    def __init__(self, serial, when, caption, app_id):
        self.id = serial  # the compositor's, never reused
        self.time = when
        self.caption, self.app_id = caption, app_id
        self.x = self.y = self.width = self.height = 0

    def __repr__(self):
        return (f"<window {self.id} {self.caption!r} of {self.app_id} {self.width}x{self.height}"
                f"+{self.x}+{self.y} at {self.time:.3f}>")


class WaylandDesktop(WatchedDesktop):
    def __init__(self, scale=1, width=1280, height=1024):
        if not MODULE:
            raise RuntimeError("HALVORN_WESTON_CONTROL_MODULE is not set")
        self.scale = scale
        self.runtime = tempfile.mkdtemp(prefix="halvorn-wayland-")
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "wayland-test")
        self._control = os.path.join(self.runtime, "control")
        self._listing = os.path.join(self.runtime, "windows")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HALVORN_WESTON_CONTROL=self._control)
        self.log = os.path.join(self.runtime, "weston.log")
        with open(self.log, "w") as log:
            self._weston = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=wayland-test", "--no-config", "--use-pixman",
                 f"--width={width}", f"--height={height}", f"--scale={scale}", f"--modules={MODULE}"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(self.socket) or self._list() is None:
            if self._weston.poll() is not None or time.time() > deadline:
                with open(self.log) as log:
                    raise RuntimeError("weston did not start:\n" + log.read())
            time.sleep(0.05)

        self._lock = threading.Lock()
        self._seen = []      # every window that ever showed
        self._present = {}   # those showing now, by serial
        self._stop = False
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def environment(self):
        """What the program needs to reach this desktop, and only this one."""
        return {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.runtime}

    def _command(self, line):
        """False when the compositor has gone (nobody reads its FIFO any more)."""
        try:
            fd = os.open(self._control, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        return True

    def _list(self, timeout=10):
        """(serial, caption, app id, x, y, width, height) of each window shown now; None
        when the compositor does not answer."""
        if not os.path.exists(self._control):
            return None
        try:
            os.unlink(self._listing)
        except FileNotFoundError:
            pass
        if not self._command("list " + self._listing):
            return None
        deadline = time.time() + timeout
        while not os.path.exists(self._listing):
            if time.time() > deadline or self._weston.poll() is not None:
                return None
            time.sleep(0.01)
        with open(self._listing, encoding="utf-8") as listing:
            lines = listing.read().splitlines()
        found = []
        for line in lines:
            serial, x, y, width, height, app_id, caption = line.split("\t", 6)
            found.append((int(serial), caption, app_id, int(x), int(y), int(width), int(height)))
        return found

    def _watch(self):
        while not self._stop:
            listed = self._list()
            when = time.time()
            if listed is not None:
                with self._lock:
                    present = {}
                    for serial, caption, app_id, x, y, width, height in listed:
                        window = self._present.get(serial)
                        if window is None:
                            window = WaylandWindow(serial, when, caption, app_id)
                            self._seen.append(window)
                        present[serial] = window
                        window.caption, window.app_id = caption, app_id
                        window.x, window.y = x * self.scale, y * self.scale
                        window.width, window.height = width * self.scale, height * self.scale
                    self._present = present
            time.sleep(0.05)

    def windows(self, caption=None):
        with self._lock:
            return [w for w in self._seen if caption is None or w.caption == caption]

    def is_shown(self, window):
        with self._lock:
            return window in self._present.values()

    def close(self, window, timeout=10):
        """Sends the window the compositor's close request, as a desktop's close command does."""
        self._close_until_gone(lambda: self._command(f"close {window.id}"), lambda: not self.is_shown(window),
                               window, timeout)

    def stop(self):
        self._stop = True
        self._thread.join(timeout=5)
        self._weston.terminate()
        try:
            self._weston.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._weston.kill()
            self._weston.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)
