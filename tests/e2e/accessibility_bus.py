"""The desktop's accessibility for whole-program tests, as a screen reader finds it.

AccessibilityBus starts a private session bus, on which D-Bus activation starts the
AT-SPI bus launcher (at-spi2-core) once the bus is asked for, and switches the screen
reader on there (org.a11y.Status ScreenReaderEnabled), as a screen reader does when it
starts. The accessible tree is read from outside by python3-pyatspi, in a process of
its own on that bus: this file run as a script.

  accessibility_bus.py tree APPLICATION          the application's tree as JSON
  accessibility_bus.py focus APPLICATION NAME    moves the focus to the named push button
"""

import json
import os
import signal
import subprocess
import sys
import time


class AccessibilityBus:
    def __init__(self, display_environment):
        # Settings of the AT-SPI launcher live in memory only, not in the user's home.
        env = dict(os.environ, **display_environment, GSETTINGS_BACKEND="memory")
        self._env = env
        # A session of its own, so that stop() ends what the bus started with it.
        self._daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                        start_new_session=True)
        self.address = self._daemon.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self._env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        subprocess.run(["dbus-send", f"--bus={self.address}", "--dest=org.a11y.Bus", "--print-reply",
                        "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                        "string:ScreenReaderEnabled", "variant:boolean:true"],
                       check=True, env=env, stdout=subprocess.DEVNULL)

    def environment(self):
        """What the program needs to find the desktop's accessibility."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _client(self, *args):
        done = subprocess.run([sys.executable, os.path.abspath(__file__), *args], env=self._env,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"pyatspi {args}: {done.stderr}")
        return done.stdout

    def tree(self, application):
        """{role, name, focused, children} of the application and all below it; None while
        the bus does not list it."""
        return json.loads(self._client("tree", application))

    def wait_for(self, application, found, timeout=30):
        """The tree once found(tree) holds."""
        deadline = time.time() + timeout
        while True:
            tree = self.tree(application)
            if tree is not None and found(tree):
                return tree
            if time.time() > deadline:
                raise AssertionError(f"not found within {timeout}s; the tree: {json.dumps(tree, indent=1)}")
            time.sleep(0.5)

    def focus(self, application, name):
        """As a screen reader moves the focus to what its user reads."""
        self._client("focus", application, name)

    def stop(self):
        try:
            os.killpg(self._daemon.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self._daemon.wait(timeout=10)
        self._daemon.stdout.close()


def find(tree, role, focused=False):
    """The names of every node of the role (only the focused ones, with focused), in the
    tree's order."""
    names = [tree["name"]] if tree["role"] == role and (tree["focused"] or not focused) else []
    for child in tree["children"]:
        names += find(child, role, focused)
    return names


# --- the client, in a process of its own --------------------------------------------------

def _application(pyatspi, name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        application = desktop.getChildAtIndex(i)
        if application is not None and application.name == name:
            return application
    return None


def _role(node):
    """The role by its enum, e.g. "push-button": the role's display name is the toolkit's
    wording, which changes between releases ("push button", later "button")."""
    from gi.repository import Atspi
    return Atspi.Role(int(node.getRole())).value_nick


def _describe(node, pyatspi):
    return {"role": _role(node), "name": node.name,
            "focused": node.getState().contains(pyatspi.STATE_FOCUSED),
            "children": [_describe(child, pyatspi) for child in node if child is not None]}


def _buttons(node, name):
    if _role(node) == "push-button" and node.name == name:
        yield node
    for child in node:
        if child is not None:
            yield from _buttons(child, name)


def _main(command, application_name, *rest):
    import pyatspi  # noqa: E402  (only in the client's process, on the bus it was given)
    application = _application(pyatspi, application_name)
    if command == "tree":
        print(json.dumps(_describe(application, pyatspi) if application is not None else None))
    elif command == "focus":
        (button,) = _buttons(application, rest[0])
        button.queryComponent().grabFocus()


if __name__ == "__main__":
    _main(*sys.argv[1:])
