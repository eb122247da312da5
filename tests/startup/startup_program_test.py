"""Start-up of the real program on a private X display, without network: the debug
boxes, the paths that open no campaign window, and the start without a display.

Runs in the private test world (see CMakeLists.txt); the binary is given by
HALVORN_BINARY. The X display and its watcher come from the whole-program tests.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from desktop import Desktop

BINARY = os.environ.get("HALVORN_BINARY", "quarrin-halvorn")

DEBUG_ON = ('Windows Registry Editor Version 5.00\r\n\r\n'
            '[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane]\r\n"Debug"=dword:00000001\r\n')
DEBUG_OFF = DEBUG_ON.replace("00000001", "00000000")


class StartupTest(unittest.TestCase):
    desktop = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="halvorn-startup-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(self.home, ".config", "quarrin"))
        os.mkdir(self.runtime, 0o700)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def with_desktop(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)

    def set_debug(self, text):
        with open(os.path.join(self.home, ".config", "quarrin", "registry.reg"), "w", newline="") as f:
            f.write(text)

    def files(self):
        found = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            found += [os.path.join(dirpath, n) for n in dirnames + filenames]
        return sorted(found)

    def start(self, *args, display="", wayland=None):
        """display: the X display to use, the private desktop's when empty, none when None;
        wayland: WAYLAND_DISPLAY, if any."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "QT_QPA_PLATFORM",
                            "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION")}
        env.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime})
        if display is not None:
            env["DISPLAY"] = display or self.desktop.name
        if wayland is not None:
            env["WAYLAND_DISPLAY"] = wayland
        self.process = subprocess.Popen([BINARY, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_exit(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err

    def captions(self):
        return [w.caption for w in self.desktop.windows()]

    def press_return(self, wid):
        """The user's key press, through the server's input path to the focused box."""
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid), "key", "Return"],
                       env=dict(os.environ, DISPLAY=self.desktop.name), check=True, timeout=30)

    def assert_waits_for_user(self):
        time.sleep(0.5)
        self.assertIsNone(self.process.poll(), "the box waits for the user")

    def close_two_debug_boxes(self):
        first = self.desktop.wait_for_window("Debug")
        self.assert_waits_for_user()
        self.assertEqual(self.captions(), ["Debug"])
        self.press_return(first.id)
        second = self.desktop.wait_for_window("Debug", count=2)
        self.assertNotEqual(second.id, first.id)
        self.assertFalse(self.desktop.is_viewable(first.id))
        self.assert_waits_for_user()
        self.press_return(second.id)
        code, _, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(self.captions(), ["Debug", "Debug"])

    def test_debug_switch_without_arguments_shows_start_and_end_boxes(self):
        self.with_desktop()
        self.set_debug(DEBUG_ON)
        before = self.files()
        self.start()
        self.close_two_debug_boxes()
        self.assertEqual(self.files(), before, "the program writes no file")

    def test_only_one_identifier_opens_no_window(self):
        self.with_desktop()
        self.set_debug(DEBUG_ON)
        for args in (["AdCampaignId", "17", "Language", "1031"], ["/MachineGuid", "G1"],
                     ["AdCampaignId", "17", "MachineGuid", ""],
                     # Qt's own options are the program's arguments here and change nothing.
                     ["-platform", "offscreen", "-reverse", "MachineGuid", "G1"]):
            with self.subTest(args=args):
                self.desktop.mapped.clear()
                self.start(*args)
                self.close_two_debug_boxes()

    def test_debug_switch_off_ends_at_once_without_any_window(self):
        self.with_desktop()
        self.set_debug(DEBUG_OFF)
        self.start("AdCampaignId", "17")
        code, out, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(out, b"")
        self.assertEqual(self.desktop.windows(), [])

    def test_no_display_gives_one_line_and_failure(self):
        self.set_debug(DEBUG_ON)
        before = self.files()
        unused = next(n for n in range(990, 1100) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and not os.path.exists(f"/tmp/.X{n}-lock"))
        for display in (None, f":{unused}"):
            with self.subTest(display=display):
                self.start("AdCampaignId", "17", "MachineGuid", "G1", display=display)
                code, out, err = self.wait_exit()
                self.assertEqual(code, 1)
                self.assertEqual(out, b"")
                lines = err.decode("utf-8", "replace").splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("quarrin-halvorn: no display available ("), lines[0])
        self.assertEqual(self.files(), before)

    def test_display_that_never_answers_counts_as_none(self):
        """A socket that accepts connections and never says a word, as X display and as
        Wayland compositor: the program gives up on it within its probe's limit."""
        unused = next(n for n in range(990, 1100) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and not os.path.exists(f"/tmp/.X{n}-lock"))
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        x_path, wayland_path = f"/tmp/.X11-unix/X{unused}", os.path.join(self.runtime, "wayland-silent")
        silent = []
        for path in (x_path, wayland_path):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(16)
            silent.append(listener)
            self.addCleanup(os.unlink, path)
            self.addCleanup(listener.close)
        for display, wayland in ((f":{unused}", None), (None, "wayland-silent"), (f":{unused}", "wayland-silent")):
            with self.subTest(display=display, wayland=wayland):
                started = time.time()
                self.start("AdCampaignId", "17", "MachineGuid", "G1", display=display,
                           wayland="wayland-silent" if wayland else None)
                code, out, err = self.wait_exit(timeout=20)
                self.assertLess(time.time() - started, 8)
                self.assertEqual(code, 1)
                self.assertEqual(out, b"")
                lines = err.decode("utf-8", "replace").splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("quarrin-halvorn: no display available ("), lines[0])
        # Each was tried: a connection reached both.
        for listener in silent:
            listener.setblocking(False)
            listener.accept()


if __name__ == "__main__":
    unittest.main()
