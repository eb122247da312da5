"""What the whole-program tests share: the real binary in the private test world, on a
private desktop, observed from outside: the requests the servers received (raw bytes),
the windows that were mapped, and what the desktop was asked to open. ProgramRun holds
what tests on any desktop share; X11ProgramRun runs the program on a private X display.
The tests themselves are in the *_test.py files beside this one.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import base64
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import world
from desktop import Desktop

BINARY = os.environ.get("HALVORN_BINARY", "quarrin-halvorn")
# The host names of the build under test (run-in-world passes them on).
WEB = os.environ["HALVORN_WEB_HOST"]
SERVICE = os.environ["HALVORN_SERVICE_HOST"]
TRUSTED = os.environ["HALVORN_TRUSTED_HOST"]
# A host on another site, which the world maps and certifies like the others.
OTHER = os.environ["HALVORN_TEST_OTHER_HOST"]
PAGE = "/data/regwiz/halvorn.php"
STATUS = "/Corvane/QuarrinCorvaneWebService.asmx/HalvornStatusReport"
ERROR = "/Corvane/QuarrinCorvaneWebService.asmx/HalvornErrorReport"
CAPTION = "Quarrin Software"
GUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
SCALE = os.environ.get("HALVORN_TEST_SCALE", "1")
# Preloaded into the program, notes names added to or removed from its environment while
# it runs more than one thread (environment_guard.cpp).
ENVIRONMENT_GUARD = os.environ.get("HALVORN_ENVIRONMENT_GUARD", "")

# A program that crashes leaves its core where it was started (by the kernel's default
# pattern), and the test prints its backtrace: the crash may not come again.
resource.setrlimit(resource.RLIMIT_CORE, (resource.getrlimit(resource.RLIMIT_CORE)[1],) * 2)

# The Qt the program was built with: Qt 6.8's engine opens the browser's connection ahead.
QT_VERSION = tuple(int(v) for v in os.environ.get("HALVORN_TEST_QT_VERSION", "6.4").split(".")[:2])
PRECONNECTS = QT_VERSION >= (6, 8)

GO = "/offer/go"
OFFER = "https://www.example.org/offer?id=42"
# The page asks the server whether to open its link, until the test lets it.
ASK_THEN_OPEN = (f"function ask() {{ fetch({json.dumps(GO)}).then(r => r.text()).then(t => {{"
                 f" if (t === 'go') window.external.OpenLink({json.dumps(OFFER)}); else setTimeout(ask, 100); }}"
                 f" ).catch(() => setTimeout(ask, 100)); }} ask();")

DEBUG_ON = 'Windows Registry Editor Version 5.00\r\n\r\n' \
           '[HKEY_CURRENT_USER\\Software\\Quarrin\\Quarrin Corvane]\r\n"Debug"=dword:00000001\r\n'
DEBUG_OFF = DEBUG_ON.replace("00000001", "00000000")


# Debian's Bootstrap 5 (libjs-bootstrap5), as a CDN on another host serves it.
BOOTSTRAP = {"css/bootstrap.min.css": "text/css; charset=utf-8",
             "js/bootstrap.bundle.min.js": "text/javascript; charset=utf-8"}
BOOTSTRAP_ROOTS = ("/usr/share/javascript/bootstrap5", "/usr/share/bootstrap-html")


def serve_bootstrap(host):
    """Scripts Bootstrap's style sheet and bundle on host; returns their addresses by file."""
    addresses = {}
    for name, kind in BOOTSTRAP.items():
        found = [os.path.join(root, name) for root in BOOTSTRAP_ROOTS if os.path.exists(os.path.join(root, name))]
        assert found, f"Bootstrap 5's {name} is not installed (Debian package libjs-bootstrap5)"
        with open(found[0], "rb") as f:
            body = base64.b64encode(f.read()).decode("ascii")
        path = "/npm/bootstrap@5/dist/" + name
        world.script(host, path, [{"status": 200, "body_b64": body,
                                   "headers": {"Content-Type": kind, "Access-Control-Allow-Origin": "*",
                                               "Cache-Control": "public, max-age=31536000, immutable"}}])
        addresses[name] = f"https://{host}{path}"
    return addresses


def html(body, script=""):
    return (f"<!DOCTYPE html><html><head><title>Spring offer</title><script>{script}</script>"
            f"</head><body>{body}</body></html>")


def page(body, script="", delay_ms=0):
    return {"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"},
            "body": html(body, script), "delay_ms": delay_ms}


def statuses(requests):
    return [report(r)["Status"] for r in requests]


def report(request):
    """The JSON of a report request, decoded from its one form field."""
    fields = urllib.parse.parse_qs(request.body.decode("ascii"), keep_blank_values=True,
                                   strict_parsing=True, encoding="latin-1")
    assert list(fields) == ["dataJSON"], fields
    return json.loads(fields["dataJSON"][0])


def processes():
    """{pid: (parent pid, argv)} of every process there is."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue  # gone meanwhile
        found[int(pid)] = (int(stat[stat.rfind(")") + 2:].split()[1]), argv)
    return found


def process_status(pid):
    """/proc/PID/status as {name: value}."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def namespaces(pid):
    return {kind: os.readlink(f"/proc/{pid}/ns/{kind}") for kind in ("user", "pid")}


def renderers(program):
    """The browser engine's renderer processes under the program. Its zygotes are the
    program's children and, under the sandbox, the child of such a child in the same
    process namespace (whose first process only starts the zygote). A renderer is any
    other helper whose command line says renderer, or zygote: Qt 6.4 (Debian 12) leaves a
    process its zygote forks with the zygote's command line."""
    table = processes()

    def ancestors(pid):
        while pid in table:
            pid = table[pid][0]
            yield pid

    def zygote(pid):
        parent = table[pid][0]
        return parent == program or (table.get(parent, (0,))[0] == program
                                     and namespaces(parent)["pid"] != namespaces(program)["pid"]
                                     and namespaces(pid)["pid"] == namespaces(parent)["pid"])

    found = []
    for pid, (_, argv) in table.items():
        if program not in ancestors(pid) or os.path.basename(argv[0]) != "QtWebEngineProcess":
            continue
        kind = next((a.split("=", 1)[1] for a in argv if a.startswith("--type=")), "")
        if kind in ("renderer", "zygote") and not zygote(pid):
            found.append(pid)
    return found


class ProgramRun(unittest.TestCase):
    """Runs the program on the desktop that make_desktop gives, and looks at what it did."""

    def make_desktop(self):
        raise NotImplementedError

    def setUp(self):
        world.reset()
        self.desktop = self.make_desktop()
        self.addCleanup(self.desktop.stop)
        self.home = tempfile.mkdtemp(prefix="halvorn-user-")
        self.addCleanup(shutil.rmtree, self.home, True)
        # The program's working folder, where its core goes (scripts/stress keeps its own).
        self.cores = os.environ.get("HALVORN_CORE_DIR")
        if not self.cores:
            self.cores = tempfile.mkdtemp(prefix="halvorn-cores-")
            self.addCleanup(shutil.rmtree, self.cores, True)
        # The user's settings: the debug switch file lives under XDG_CONFIG_HOME.
        self.config = os.path.join(self.home, "config")
        os.makedirs(os.path.join(self.config, "quarrin"))
        # A stand-in for the desktop's opener, first on PATH, recording the arguments of
        # each call exactly (one JSON list a line), and what it was started with: its
        # environment and the files it holds open (opened_log + ".start").
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        self.opened_log = os.path.join(self.home, "opened")
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "import json, os, sys\n"
                    "held = {}\n"
                    "for fd in os.listdir('/proc/self/fd'):\n"
                    "    try:\n"
                    "        held[fd] = os.readlink('/proc/self/fd/' + fd)\n"
                    "    except OSError:\n"
                    "        pass  # the listing's own descriptor, closed by now\n"
                    f"log = {self.opened_log!r}\n"
                    "with open(log + '.start', 'a') as f:\n"
                    "    f.write(json.dumps({'environment': dict(os.environ), 'held': held}) + '\\n')\n"
                    "with open(log, 'a') as f:\n"
                    "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    # --- helpers -----------------------------------------------------------------------

    def set_debug(self, text):
        with open(os.path.join(self.config, "quarrin", "registry.reg"), "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, *args, extra_env=None):
        env = dict(os.environ)
        for desktop_var in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(desktop_var, None)
        env.update(extra_env or {})
        env.update(self.desktop.environment())
        env.update({
            "XDG_CONFIG_HOME": self.config,
            "PATH": self.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
            "QT_SCALE_FACTOR": SCALE,
        })
        self.program_environment = env
        self.process = subprocess.Popen([BINARY, *args], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=self.cores)
        return self.process

    def start_campaign(self, machine=GUID, campaign="42", language="1031", extra_env=None):
        return self.start("AdCampaignId", campaign, "MachineGuid", machine, "Language", language,
                          extra_env=extra_env)

    def wait_exit(self, timeout=60):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            asked = [f"{r.method} {r.host}:{r.port}{r.path} at {r.time:.3f}" for r in world.requests()]
            self.fail(f"the program did not end within {timeout}s; windows: {self.desktop.windows()}; "
                      f"requests: {asked}; opened: {self.opened()}; stderr:\n{err.decode(errors='replace')}")
        if self.process.returncode < 0:
            self.print_backtrace()
        return self.process.returncode, err.decode(errors="replace")

    def print_backtrace(self):
        """The backtrace of each thread of the program that crashed, from its core."""
        cores = [os.path.join(self.cores, name) for name in os.listdir(self.cores) if name.startswith("core")]
        if not cores:
            with open("/proc/sys/kernel/core_pattern") as f:
                print(f"the program ended by signal {-self.process.returncode} and left no core here "
                      f"(core_pattern {f.read().strip()!r})", file=sys.stderr)
            return
        for core in cores:
            trace = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt", "-ex", "thread apply all bt 12", BINARY, core],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
            print(f"the program ended by signal {-self.process.returncode}; its backtrace from {core}:\n"
                  + trace.stdout.decode(errors="replace"), file=sys.stderr)

    def assert_ended_cleanly(self, code):
        """Exit status 0, and none of the program's processes (the browser's helpers
        included) outlives it."""
        self.assertEqual(code, 0)
        programs = {os.path.basename(BINARY), "QtWebEngineProcess"}

        def left():
            running = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().decode(errors="replace").split("\0")
                except OSError:
                    continue  # gone meanwhile
                if os.path.basename(argv[0]) in programs:
                    running.append(" ".join(argv))
            return running

        # Helpers that are on their way out get half a second.
        deadline = time.time() + 0.5
        while (running := left()) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(running, [])

    def wait_until(self, condition, what, timeout=30):
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                self.fail(f"{what} within {timeout}s; windows: {self.desktop.windows()}")
            time.sleep(0.05)

    def requests(self, host=None, path=None):
        return [r for r in world.requests()
                if (host is None or r.host == host) and (path is None or r.path == path)]

    def wait_requests(self, host, path, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.requests(host, path)
            if len(found) >= count:
                return found
            if self.process and self.process.poll() is not None and len(found) < count:
                break
            time.sleep(0.05)
        self.fail(f"expected {count} requests to {host}{path}, got {len(self.requests(host, path))}")

    def opened(self, count=0, timeout=10):
        """The addresses the desktop was asked to open, one argument per call, once
        count calls have been recorded; without count, once none came for a second
        (the opener runs detached from the program)."""
        deadline = time.time() + (timeout if count else 1)
        calls = []
        while True:
            if os.path.exists(self.opened_log):
                with open(self.opened_log) as f:
                    calls = [json.loads(line) for line in f.read().splitlines()]
            if (count and len(calls) >= count) or time.time() > deadline:
                break
            time.sleep(0.05)
        for args in calls:
            self.assertEqual(len(args), 1, f"the opener got {args}")
        return [args[0] for args in calls]

    def campaign_windows(self):
        return self.desktop.windows(CAPTION)

    def guarded_environment(self):
        """What the program is started with to have the guard watch its environment."""
        if not ENVIRONMENT_GUARD:
            self.fail("HALVORN_ENVIRONMENT_GUARD is not set")
        self.guard_log = os.path.join(self.home, "environment-changes")
        return {"LD_PRELOAD": ENVIRONMENT_GUARD, "HALVORN_ENVIRONMENT_GUARD_LOG": self.guard_log}

    def environment_changes_while_threads_ran(self):
        """(call, name, threads) of each change the guard saw in the program's own process."""
        if not os.path.exists(self.guard_log):
            return []
        with open(self.guard_log) as f:
            rows = [line.split("\t") for line in f.read().splitlines()]
        return [(call, name, int(threads)) for pid, call, name, threads in rows if int(pid) == self.process.pid]

    @staticmethod
    def files_under(*roots):
        found = set()
        for root in roots:
            for folder, _, files in os.walk(root):
                found.update(os.path.join(folder, f) for f in files)
        return found


class X11ProgramRun(ProgramRun):
    """The program on a private X display (desktop.py)."""

    def make_desktop(self):
        return Desktop()

    def click_until_it_lands(self, window, host=WEB, at=(300, 200), path="/clicked"):
        """Clicks the window (by default its middle), on a document of host whose mousedown asks
        for path. The browser drops input until its first frame is on screen: clicks until one
        lands."""
        for _ in range(20):
            subprocess.run(["xdotool", "mousemove", "--window", str(window.id), *map(str, at), "click", "1"],
                           env=dict(os.environ, DISPLAY=self.desktop.name), check=True)
            try:
                self.wait_until(lambda: self.requests(host, path), "no click", timeout=2)
                return
            except self.failureException:
                pass
        self.fail("no click reached the page")

    def key(self, name):
        """Presses a key (xdotool's name for it, with modifiers: "ctrl+v") on the display."""
        subprocess.run(["xdotool", "key", name], env=dict(os.environ, DISPLAY=self.desktop.name), check=True)

    def open_link_page(self, address):
        call = f"setTimeout(function() {{ window.external.openlink({json.dumps(address)}); }}, 300);"
        return page("<p>Offer</p>", script=call)
