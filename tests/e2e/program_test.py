"""Whole-program tests: the real binary in the private test world, on a private X
display, observed from outside: the requests the servers received (raw bytes), the
windows that were mapped, and what the desktop was asked to open. ProgramRun holds
what tests on any desktop share.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import base64
import html as html_text
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "world"))
import world  # noqa: E402
from accessibility_bus import AccessibilityBus, find  # noqa: E402
from desktop import Desktop  # noqa: E402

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
                                        stderr=subprocess.PIPE)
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
            self.fail(f"the program did not end within {timeout}s; windows: {self.desktop.windows()}; "
                      f"stderr:\n{err.decode(errors='replace')}")
        return self.process.returncode, err.decode(errors="replace")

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


class ProgramTest(ProgramRun):
    def make_desktop(self):
        return Desktop()

    # --- a campaign page that arrives --------------------------------------------------

    def test_page_arrives_window_appears_and_one_status_report(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page("<h1>Spring offer</h1>", delay_ms=1500)])
        watched = [os.environ["HOME"], self.home]
        files_before = self.files_under(*watched)
        self.start_campaign()

        window = self.desktop.wait_for_window(CAPTION)
        check, browser = self.wait_requests(WEB, PAGE, 2)

        # The check: the client's exact request.
        check_body = (b"machine_guid=1b4e28ba%2d2fa1%2d11d2%2d883f%2d0016d3cca427"
                      b"&ad_campaign_id=42&language=de")
        self.assertEqual(len(check_body), 87)
        self.assertEqual(check.raw, b"POST /data/regwiz/halvorn.php HTTP/1.0\r\n"
                         b"Host: " + WEB.encode() + b"\r\n"
                         b"User-Agent: QuarrinHalvorn\r\n"
                         b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: 87\r\n\r\n" + check_body)
        # The browser: a form POST of the same fields, unencoded.
        self.assertEqual(browser.method, "POST")
        self.assertEqual(browser.header("Content-Type"), "application/x-www-form-urlencoded")
        self.assertEqual(browser.body, b"machine_guid=1b4e28ba-2fa1-11d2-883f-0016d3cca427"
                                       b"&ad_campaign_id=42&language=de")
        self.assertEqual(len(browser.body), 79)

        # Never mapped before the page was on its way back, then exactly one window.
        self.assertGreaterEqual(window.time, browser.time + 1.5)
        self.assertEqual(len(self.desktop.windows()), 1, self.desktop.windows())
        self.assertEqual((window.width, window.height), (646, 509))
        self.assertLessEqual(abs(window.x - (self.desktop.width - 646) // 2), 1)
        self.assertLessEqual(abs(window.y - (self.desktop.height - 509) // 2), 1)

        (status,) = self.wait_requests(SERVICE, STATUS, 1)
        content = report(status)
        self.assertEqual(list(content), ["MachineGuid", "AdCampaignId", "Status", "TickCount", "Version"])
        self.assertEqual((content["MachineGuid"], content["AdCampaignId"], content["Status"], content["Version"]),
                         (GUID, "42", 0, "9.4.4"))
        self.assertIsInstance(content["TickCount"], int)
        self.assertEqual(status.raw.split(b"\r\n", 1)[0],
                         b"POST /Corvane/QuarrinCorvaneWebService.asmx/HalvornStatusReport HTTP/1.0")

        # The user closes the window: the run ends and nothing more is sent.
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(len(self.requests(SERVICE)), 1)
        self.assertEqual(self.requests(SERVICE, ERROR), [])
        # The program stores nothing.
        self.assertEqual(self.files_under(*watched) - files_before, set())

    def test_no_name_joins_or_leaves_the_environment_once_threads_run(self):
        # The check's thread reads the environment while the browser engine starts; a
        # name added then moves the array from under it (a rare crash at start-up).
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign(extra_env=self.guarded_environment())
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.environment_changes_while_threads_ran(), [])

    def test_client_and_browser_follow_the_system_proxy(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        proxy = os.environ["HALVORN_WORLD_PROXY"]
        log_before = world.proxy_log()
        self.start_campaign(extra_env={"http_proxy": proxy, "https_proxy": proxy, "no_proxy": ""})
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])
        tunnels = [line for line in world.proxy_log()[len(log_before):].splitlines()
                   if "Request (file descriptor" in line]
        # The servers answer one request per connection, and the check makes only one:
        # the browser's page came through a tunnel of the proxy as well.
        self.assertEqual(len(self.requests(WEB, PAGE)), 2)
        self.assertGreaterEqual(sum(f"CONNECT {WEB}:443 " in line for line in tunnels), 2, tunnels)
        self.assertGreaterEqual(sum(f"CONNECT {SERVICE}:443 " in line for line in tunnels), 1, tunnels)

    # --- a slow update web service -----------------------------------------------------

    def test_slow_service_neither_holds_the_closing_window_nor_loses_the_report(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        world.script(SERVICE, STATUS, [{"status": 200, "body": "ok", "delay": 15}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        (status,) = self.wait_requests(SERVICE, STATUS, 1)

        asked = time.time()
        self.desktop.close(window.id)
        self.assertLess(time.time() - asked, 2, "the close request waited for the report")

        self.assertIsNone(self.process.poll(), "the report's answer was not waited for")
        code, _ = self.wait_exit()
        ended = time.time()
        self.assert_ended_cleanly(code)
        # Ended by itself once the service had answered, not before and not much later.
        self.assertGreaterEqual(ended, status.time + 15)
        self.assertLess(ended, status.time + 25)
        self.assertTrue(status.complete)
        self.assertEqual(report(status)["Status"], 0)
        self.assertEqual(len(self.requests(SERVICE)), 1)

    def test_slow_service_openlink_closes_at_once_and_both_reports_follow_in_order(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 self.open_link_page("https://www.example.org/offer")])
        world.script(SERVICE, STATUS, [{"status": 200, "body": "ok", "delay": 15},
                                       {"status": 200, "body": "ok"}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_until(lambda: not self.desktop.is_viewable(window.id), "the window did not go", timeout=3)

        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), ["https://www.example.org/offer"])
        first, second = self.requests(SERVICE, STATUS)
        self.assertEqual(statuses([first, second]), [0, 1])
        # One at a time: the second went out once the first had its answer.
        self.assertGreaterEqual(second.time, first.time + 15)

    # --- failed checks -----------------------------------------------------------------

    def test_check_answered_404_reports_error_and_never_shows_a_window(self):
        world.script(WEB, PAGE, [{"status": 404, "body": "gone"}])
        self.start_campaign(language="1033")
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        (error,) = self.requests(SERVICE, ERROR)
        self.assertEqual(report(error), {"MachineGuid": GUID, "AdCampaignId": "42", "Language": "en",
                                         "Error": 404, "Version": "9.4.4"})
        self.assertEqual(len(self.requests(WEB, PAGE)), 1)  # the browser was never navigated
        self.assertEqual(self.requests(SERVICE, STATUS), [])
        self.assertEqual(self.desktop.windows(), [])

    # --- nothing before the check -------------------------------------------------------

    def test_nothing_reaches_the_campaign_host_before_the_check_has_passed(self):
        # The check goes out before the toolkit starts: its answer comes late enough for the
        # browser engine to have started, also on a loaded machine.
        world.script(WEB, PAGE, [{"status": 200, "body": "ok", "delay": 6}, page("<p>Offer</p>")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        check, browser = self.wait_requests(WEB, PAGE, 2)
        self.wait_requests(SERVICE, STATUS, 1)
        self.desktop.close(window.id)
        self.assertEqual(self.wait_exit()[0], 0)

        self.assertEqual(check.header("User-Agent"), "QuarrinHalvorn")
        self.assertEqual(browser.body, b"machine_guid=" + GUID.encode() + b"&ad_campaign_id=42&language=de")
        later = [r for r in world.requests() if r.index != check.index]
        self.assertEqual([r for r in later if r.time <= check.answered], [])
        if PRECONNECTS:
            # The browser's connection was made while the check ran, and waited idle.
            self.assertNotEqual(browser.connection, check.connection)
            self.assertLess(browser.accepted, check.answered)

    def test_slow_check_answered_404_gets_nothing_from_the_browser(self):
        world.script(WEB, PAGE, [{"status": 404, "body": "gone", "delay": 3}])
        self.start_campaign()
        self.assertEqual(self.wait_exit()[0], 0)
        (check,) = self.requests(WEB)
        (error,) = self.wait_requests(SERVICE, ERROR, 1)
        self.assertEqual(report(error)["Error"], 404)
        self.assertEqual(len(world.requests()), 2)
        self.assertEqual(self.desktop.windows(), [])
        # Nothing reached the campaign host but the check, on any connection; the browser
        # may have opened one ahead, which carried nothing.
        carried = sorted(c.requests for c in world.connections() if c.sni == WEB)
        self.assertIn(carried, ([1], [0, 1]) if PRECONNECTS else ([1],))

    def test_unknown_campaign_host_reports_name_not_resolved(self):
        world.unmap_host(WEB)
        self.start_campaign()
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        (error,) = self.requests(SERVICE, ERROR)
        self.assertEqual(report(error)["Error"], 12007)
        self.assertEqual(self.desktop.windows(), [])

    def test_check_reply_that_breaks_off_reports_error_and_ends(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "x" * 4096, "reset_after": 100}])
        self.start_campaign()
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        (error,) = self.requests(SERVICE, ERROR)
        self.assertEqual(report(error)["Error"], 12031)
        self.assertEqual(len(self.requests(WEB, PAGE)), 1)
        self.assertEqual(self.desktop.windows(), [])

    def test_check_redirected_to_plain_http_reports_12040(self):
        for status in (301, 307):
            with self.subTest(status=status):
                world.reset()
                world.script(WEB, PAGE, [{"status": status, "redirect": f"http://{WEB}{PAGE}"}])
                self.start_campaign()
                code, _ = self.wait_exit()
                self.assert_ended_cleanly(code)
                (error,) = self.requests(SERVICE, ERROR)
                self.assertEqual(report(error)["Error"], 12040)
                self.assertTrue(error.tls)
                self.assertEqual([r.port for r in world.requests()], [443, 443])  # nothing in clear
                self.assertEqual(self.desktop.windows(), [])

    def test_check_reply_that_trickles_ends_at_the_overall_limit(self):
        # Two bytes a second: never a stall, never an end.
        world.script(WEB, PAGE, [{"body": "x", "repeat": 100000, "trickle_ms": 500, "trickle_after": 10}])
        started = time.time()
        self.start_campaign()
        code, _ = self.wait_exit(timeout=240)
        self.assert_ended_cleanly(code)
        self.assertGreaterEqual(time.time() - started, 119)
        (error,) = self.requests(SERVICE, ERROR)
        self.assertEqual(report(error)["Error"], 12002)
        self.assertEqual(len(self.requests(WEB, PAGE)), 1)
        self.assertEqual(self.desktop.windows(), [])

    def test_navigation_that_never_completes_ends_the_run_unseen(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, {"stall": True}])
        started = time.time()
        self.start_campaign()
        code, _ = self.wait_exit(timeout=120)
        self.assert_ended_cleanly(code)
        self.assertGreaterEqual(time.time() - started, 59)
        self.assertEqual(len(self.requests(WEB, PAGE)), 2)
        self.assertEqual(self.requests(SERVICE), [])
        self.assertEqual(self.desktop.windows(), [])

    # --- frames ------------------------------------------------------------------------

    def test_page_with_two_frames_one_cross_site_sends_three_status_reports(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<iframe src="/frame/a.html"></iframe>'
                                      f'<iframe src="https://{OTHER}/frame/b.html"></iframe>')])
        world.script(WEB, "/frame/a.html", [page("A")])
        world.script(OTHER, "/frame/b.html", [page("B")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(OTHER, "/frame/b.html", 1)
        reports = self.wait_requests(SERVICE, STATUS, 3)
        time.sleep(2)  # nothing more arrives
        reports = self.requests(SERVICE, STATUS)
        self.assertEqual(statuses(reports), [0, 0, 0])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    # --- pages as campaigns make them ----------------------------------------------------

    def test_image_that_never_answers_holds_back_neither_the_window_nor_status_0(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page('<h1>Offer</h1><img src="/pixel.gif">')])
        world.script(WEB, "/pixel.gif", [{"stall": True}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION, timeout=30)
        _, browser = self.wait_requests(WEB, PAGE, 2)
        (status,) = self.wait_requests(SERVICE, STATUS, 1, timeout=30)
        self.assertEqual(report(status)["Status"], 0)
        self.assertLess(window.time - browser.time, 5)
        self.assertLess(status.time - browser.time, 5)
        self.assertEqual(len(self.requests(WEB, "/pixel.gif")), 1)  # asked for, still unanswered
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(len(self.requests(SERVICE)), 1)

    def test_a_page_that_moves_on_at_once_still_shows(self):
        for delay in ("inline", 0, 20, 50):
            with self.subTest(delay=delay):
                world.reset()
                go = "location.replace('/next.html');"
                script = go if delay == "inline" else f"setTimeout(function () {{ {go} }}, {delay});"
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Wait</p>", script)])
                world.script(WEB, "/next.html", [page("<h1>Offer</h1>")])
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, timeout=20)
                self.wait_requests(WEB, "/next.html", 1)
                time.sleep(1)
                self.assertIn(statuses(self.requests(SERVICE, STATUS)), ([0], [0, 0]))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_openlink_called_inline_while_an_image_stalls_reports_0_then_1(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page('<img src="/pixel.gif">'
                                      '<script>window.external.OpenLink("https://www.example.org/spring")</script>')])
        world.script(WEB, "/pixel.gif", [{"stall": True}])
        self.start_campaign()
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(self.opened(1), ["https://www.example.org/spring"])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])
        self.assertEqual(len(self.campaign_windows()), 1)

    def test_navigations_without_a_new_document_send_no_report_and_an_unasked_download_goes_nowhere(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            "<p>Offer</p>",
            "setTimeout(function () { location.href = '/nothing'; }, 300);"
            "setTimeout(function () { location.href = '/reset'; }, 800);"
            "setTimeout(function () { location.href = '/offer.pdf'; }, 1300);")])
        world.script(WEB, "/nothing", [{"status": 204}])
        world.script(WEB, "/reset", [{"status": 205}])
        world.script(WEB, "/offer.pdf", [{"status": 200, "body": "%PDF-1.4 offer",
                                          "headers": {"Content-Type": "application/pdf",
                                                      "Content-Disposition": "attachment; filename=offer.pdf"}}])
        watched = [os.environ["HOME"], self.home]
        files_before = self.files_under(*watched)
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(WEB, "/offer.pdf", 1)
        time.sleep(1)
        self.assertEqual(self.opened(), [])
        self.assertEqual([len(self.requests(WEB, path)) for path in ("/nothing", "/reset")], [1, 1])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)
        # Nothing saved.
        self.assertEqual(self.files_under(*watched) - files_before, set())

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

    def test_a_download_reaches_the_desktop_only_after_a_click_one_for_each(self):
        pdf = {"status": 200, "body": "%PDF-1.4 offer",
               "headers": {"Content-Type": "application/pdf", "Content-Disposition": "attachment; filename=offer.pdf"}}
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            '<a href="/by-click.pdf" style="position:fixed;left:0;top:0;right:0;bottom:0">Offer</a>'
            f'<iframe src="https://{OTHER}/ad.html" style="width:1px;height:1px"></iframe>',
            "document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });"
            "setTimeout(function () { location.href = '/first.pdf'; }, 300);"
            "setTimeout(function () { location.href = '/second.pdf'; }, 800);")])
        for path in ("/first.pdf", "/second.pdf", "/by-click.pdf"):
            world.script(WEB, path, [pdf])
        # An advertiser's frame that keeps starting downloads.
        world.script(OTHER, "/ad.html", [page("", "var n = 0; setInterval(function () {"
                                                  " location.href = '/ad-' + (++n) + '.pdf'; }, 400);")])
        for n in range(1, 60):
            world.script(OTHER, f"/ad-{n}.pdf", [pdf])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(WEB, "/second.pdf", 1)
        self.wait_requests(OTHER, "/ad-3.pdf", 1)
        # Neither the page's nor the advertiser's first one goes out unasked.
        self.assertEqual(self.opened(), [])
        self.click_until_it_lands(window)
        self.wait_requests(WEB, "/by-click.pdf", 1)
        time.sleep(1)
        # The click allows one: the link's, or the frame's if it came first.
        calls = self.opened()
        self.assertEqual(len(calls), 1, calls)
        self.assertRegex(calls[0], rf"^https://({re.escape(WEB)}/by-click|{re.escape(OTHER)}/ad-[0-9]+)\.pdf$")
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_link_to_a_new_window_goes_to_the_default_browser_and_the_campaign_stays(self):
        address = "https://www.example.org/spring?from=campaign"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<a href="{address}" target="_blank" style="position:fixed;left:0;top:0;right:0;bottom:0">Spring</a>',
            "document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.click_until_it_lands(window)
        self.assertEqual(self.opened(1), [address])
        time.sleep(1)
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.assertEqual(len(self.desktop.windows()), 1, self.desktop.windows())
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)

    def test_the_page_never_goes_down_to_plain_http(self):
        plain = f"http://{WEB}/plain.html"
        cases = [("a link", plain), ("a redirect", f"https://{WEB}/hop.html")]
        for name, target in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    "<p>Offer</p>", f"setTimeout(function () {{ location.href = {json.dumps(target)}; }}, 300);")])
                world.script(WEB, "/hop.html", [{"status": 302, "redirect": plain}])
                world.script(WEB, "/plain.html", [page("<p>in clear</p>")])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_requests(SERVICE, STATUS, 1)
                time.sleep(2)
                self.assertEqual([r for r in world.requests() if r.port == 80], [])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.desktop.close(window.id)
                code, _ = self.wait_exit()
                self.assertEqual(code, 0)

    # --- who may drive the desktop -----------------------------------------------------

    def test_window_external_offers_the_hosts_methods_only(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>", """
            var e = window.external, r = [typeof e.OpenLink, typeof e.OPENLINK, typeof e.NoSuchMethod,
                                          'openLink' in e, 'NoSuchMethod' in e];
            try { e.NoSuchMethod('https://www.example.org/'); r.push('no error'); } catch (x) { r.push(x.name); }
            new Image().src = '/outcome?' + encodeURIComponent(JSON.stringify(r));""")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        outcomes = lambda: [r for r in self.requests(WEB) if r.path.startswith("/outcome?")]  # noqa: E731
        self.wait_until(outcomes, "the page reported no outcome")
        outcome = outcomes()
        self.assertEqual(json.loads(urllib.parse.unquote(outcome[0].path.split("?", 1)[1])),
                         ["function", "function", "undefined", True, False, "TypeError"])
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.assertEqual(self.opened(), [])

    def test_only_the_campaigns_own_pages_drive_the_desktop(self):
        good, bad = "https://www.example.org/good", "https://www.example.org/bad"
        call_bad = f"try {{ window.external.OpenLink({json.dumps(bad)}); }} catch (e) {{}}"
        attempted = "new Image().src = '/attempted'; parent.postMessage('attempted', '*');"
        # Messages shaped like the bridge's, today's and earlier ones: calls and arrivals.
        forged = json.dumps([{"__quarrinHalvornBridge": {"calls": [["OpenLink", [["s", bad]]]]}},
                             {"__quarrinHalvornBridge": {"frame": "https://x.example/"}},
                             {"bridgeSecret": "guess", "calls": [["OpenLink", [["s", bad]]]]},
                             {"bridgeSecret": "guess", "arrived": True, "url": "https://x.example/"}])
        # The campaign page calls OpenLink itself once the other party has had its go.
        own_later = (f"function own() {{ window.external.OpenLink({json.dumps(good)}); }}"
                     "window.addEventListener('message', function (e) {"
                     "  if (e.data === 'attempted') setTimeout(own, 700); });")
        cases = [
            # name, campaign page body (or the browser's answer), more pages {(host, path): text},
            # status 0 reports, whether the campaign page ends the run with its own call
            ("cross-origin frame", f'<iframe src="https://{OTHER}/ad.html"></iframe>',
             {(OTHER, "/ad.html"): html("", call_bad + attempted)}, 2, True),
            ("sandboxed srcdoc frame", '<iframe sandbox="allow-scripts" srcdoc="'
             + html_text.escape(f"<script>{call_bad}{attempted}</script>") + '"></iframe>', {}, 2, True),
            ("forged messages", f'<iframe src="https://{OTHER}/ad.html"></iframe>',
             {(OTHER, "/ad.html"): html("", f"{forged}.forEach(function (m) {{ top.postMessage(m, '*'); }});"
                                        + attempted)}, 2, True),
            ("pop-up and its opener", '<script>window.open("/popup.html"); setTimeout(own, 1500);</script>',
             {(WEB, "/popup.html"): html("", f"{call_bad} opener.postMessage({forged}[0], '*');" + attempted)},
             1, True),
            ("plain-http script",
             f'<script src="http://{WEB}/offer.js"></script><script>setTimeout(own, 1500);</script>',
             {(WEB, "/offer.js"): call_bad + attempted}, 1, True),
            ("the sister application's frame", f'<iframe src="https://{TRUSTED}/app.html"></iframe>',
             {(TRUSTED, "/app.html"): html("", f"window.external.OpenLink({json.dumps(good)});")}, 2, True),
        ]
        for name, body, pages, arrivals, ends_itself in cases:
            with self.subTest(name):
                world.reset()
                answer = body if isinstance(body, dict) else page(body, own_later)
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, answer])
                for (host, path), text in pages.items():
                    kind = "text/javascript" if path.endswith(".js") else "text/html"
                    world.script(host, path, [{"status": 200, "headers": {"Content-Type": kind}, "body": text}])
                if os.path.exists(self.opened_log):
                    os.remove(self.opened_log)
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                if not ends_itself:
                    window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                    self.wait_requests(OTHER, "/attempted", 1)
                    time.sleep(1)
                    self.desktop.close(window.id)
                code, _ = self.wait_exit()
                self.assertEqual(code, 0)
                self.assertEqual(self.opened(1 if ends_itself else 0), [good] if ends_itself else [])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)),
                                 [0] * arrivals + ([1] if ends_itself else []))
                self.assertEqual([r for r in world.requests() if r.port == 80 or r.path == "/popup.html"], [])
                self.assertEqual(len(self.desktop.windows()), windows_before + 1, self.desktop.windows())

    # --- the browser's sandbox -----------------------------------------------------------

    def test_the_page_and_an_advertisers_frame_render_in_sandboxed_processes_of_their_own(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<h1>Offer</h1><iframe src="https://{OTHER}/ad.html"></iframe>', ASK_THEN_OPEN)])
        world.script(OTHER, "/ad.html", [page("<p>Advertiser</p>")])
        world.script(WEB, GO, [{"status": 200, "body": "wait"}])
        self.start_campaign()
        self.desktop.wait_for_window(CAPTION)
        self.assertEqual(statuses(self.wait_requests(SERVICE, STATUS, 2)), [0, 0])

        program = self.process.pid
        self.assertNotEqual(process_status(program)["Uid"].split()[1], "0", "the program runs as root")
        # The campaign's page and the advertiser's frame: two processes, neither with the
        # program's rights, each behind its system call filter.
        found = renderers(program)
        # Qt 6.8 keeps other sites' frames in the page's process (app/browser_sandbox.cpp).
        self.assertGreaterEqual(len(found), 2 if QT_VERSION < (6, 8) else 1, processes())
        for pid in found:
            self.assertEqual(process_status(pid)["Seccomp"], "2", pid)
            for kind, name in namespaces(pid).items():
                self.assertNotEqual(name, namespaces(program)[kind], f"{pid} shares the program's {kind} namespace")

        # The campaign's page still drives the desktop.
        world.script(WEB, GO, [{"status": 200, "body": "go"}])
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(self.opened(1), [OFFER])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0, 1])

    def test_as_root_it_shows_no_page_unless_the_caller_turned_the_sandbox_off(self):
        self.assertEqual(os.geteuid(), 0, "run this one as root")
        self.set_debug(DEBUG_OFF)
        campaign = ["AdCampaignId", "42", "MachineGuid", GUID]
        cases = [
            # name, arguments, environment, whether the page shows
            ("a campaign", campaign, {}, False),
            ("a campaign in a container", campaign, {"QTWEBENGINE_DISABLE_SANDBOX": "1"}, True),
            ("no campaign: no page to show", campaign[:2], {}, None),
        ]
        for name, args, env, shows in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
                windows_before = len(self.desktop.windows())
                self.start(*args, extra_env=env)
                if shows:
                    window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                    self.wait_requests(SERVICE, STATUS, 1)
                    self.desktop.close(window.id)
                code, err = self.wait_exit()
                if shows is False:
                    self.assertEqual(code, 1)
                    self.assertEqual(err, "quarrin-halvorn: will not show web pages as root, where the browser"
                                          " engine has no sandbox; run it as the desktop user\n")
                    self.assertEqual((world.requests(), world.connections()), ([], []))
                else:
                    self.assert_ended_cleanly(code)
                    self.assertEqual(len(self.requests(WEB, PAGE)), 2 if shows else 0)
                    self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0] if shows else [])
                self.assertEqual(len(self.desktop.windows()), windows_before + bool(shows))

    # --- third parties in the page ------------------------------------------------------

    # Tries the clipboard every way a page can, at once and at the user's click, and
    # tells its own host what it got.
    CLIPBOARD_TRIAL = """
        function settle(promise) {
            return Promise.race([promise.then(function (v) { return 'done ' + v; }, function (e) { return e.name; }),
                                 new Promise(function (r) { setTimeout(function () { r('pending'); }, 2000); })]);
        }
        async function trial(when) {
            var r = {when: when, pasted: null}, mark = 'written by ' + location.host + ' ' + when;
            var onPaste = function (e) { r.pasted = e.clipboardData.getData('text/plain'); };
            var onCopy = function (e) { e.clipboardData.setData('text/plain', mark); e.preventDefault(); };
            document.addEventListener('paste', onPaste);
            document.addEventListener('copy', onCopy);
            r.paste = document.execCommand('paste');
            r.copy = document.execCommand('copy');
            document.removeEventListener('paste', onPaste);
            document.removeEventListener('copy', onCopy);
            if (when === 'unasked')
                r.write = await settle(navigator.clipboard.writeText(mark + ' async'));
            r.read = await settle(navigator.clipboard.readText());
            new Image().src = '/tried?' + encodeURIComponent(JSON.stringify(r));
        }
        trial('unasked');
        document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });
        document.addEventListener('click', function () { trial('click'); });
    """

    def x_clipboard(self):
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=10,
                                env=dict(os.environ, DISPLAY=self.desktop.name))
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None

    def own_x_clipboard(self, text):
        """Another program of the user's holds the clipboard with text."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, DISPLAY=self.desktop.name))
        owner.stdin.write(text.encode())
        owner.stdin.close()
        self.addCleanup(lambda: (owner.kill(), owner.wait()))
        self.wait_until(lambda: self.x_clipboard() == text, "the clipboard was not set", timeout=10)

    def test_clipboard_only_for_the_campaigns_own_page_at_the_users_click(self):
        secret = "the user's own clipboard 7f3a"
        full = "position:fixed;left:0;top:0;width:100%;height:100%;border:0"
        cases = [
            # name, campaign page body, campaign page script, host of the trying document,
            # what the clipboard holds after the click (None: unchanged)
            ("third-party frame", f'<iframe src="https://{OTHER}/ad.html" style="{full}"></iframe>', "", OTHER, None),
            ("campaign page", "<p>Your code: SPRING-24</p>", self.CLIPBOARD_TRIAL, WEB, f"written by {WEB} click"),
        ]
        for name, body, script, host, after_click in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(body, script)])
                world.script(OTHER, "/ad.html", [page("<p>Advert</p>", self.CLIPBOARD_TRIAL)])
                self.own_x_clipboard(secret)
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                tried = lambda: [json.loads(urllib.parse.unquote(r.path.split("?", 1)[1]))  # noqa: E731
                                 for r in self.requests(host) if r.path.startswith("/tried?")]
                self.wait_until(lambda: len(tried()) == 1, "no trial unasked")
                self.assertEqual(self.x_clipboard(), secret)
                self.click_until_it_lands(window, host)
                self.wait_until(lambda: len(tried()) == 2, "no trial at the click")
                time.sleep(0.5)
                if after_click is None:
                    self.assertEqual(self.x_clipboard(), secret)
                else:
                    self.assertTrue(self.x_clipboard().startswith(after_click), self.x_clipboard())
                # Nothing read the user's text, neither unasked nor at the click.
                self.assertNotIn(secret, json.dumps(tried()))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_the_window_keeps_the_campaign_page(self):
        landing = f"https://{OTHER}/landing.html"
        full = "position:fixed;left:0;top:0;width:100%;height:100%;border:0"
        go = f"top.location = {json.dumps(landing)};"
        clicked = "document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });"
        cases = [
            # name, campaign page body, its script, the advertiser's frame script (None: no
            # frame), host that notes the click (None: no click), what the desktop opens
            ("a third-party frame's top.location at the user's click",
             f'<iframe src="https://{OTHER}/ad.html" style="{full}"></iframe>', "",
             clicked + f"document.addEventListener('click', function () {{ {go} }});", OTHER, [landing]),
            ("a third-party frame's top.location unasked",
             f'<iframe src="https://{OTHER}/ad.html" style="{full}"></iframe>', "",
             f"{go} setTimeout(function () {{ {go} }}, 500);", None, []),
            ("the campaign page's link at the user's click",
             f'<a href="{landing}" style="{full}">Offer</a>', clicked, None, WEB, [landing]),
            ("the campaign page's own script", "<p>Offer</p>", f"setTimeout(function () {{ {go} }}, 300);",
             None, None, []),
            ("a refresh of the campaign page", f'<meta http-equiv="refresh" content="0; url={landing}">', "",
             None, None, []),
            ("a redirect on the campaign page's way", "<p>Offer</p>",
             "setTimeout(function () { location.href = '/hop.html'; }, 300);", None, None, []),
        ]
        for name, body, script, ad, click_host, opened in cases:
            with self.subTest(name):
                world.reset()
                alive = "setTimeout(function () { new Image().src = '/still-here'; }, 2500);"
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(body, script + alive)])
                world.script(WEB, "/hop.html", [{"status": 302, "redirect": landing}])
                if ad is not None:
                    world.script(OTHER, "/ad.html", [page("<p>Advert</p>", ad)])
                world.script(OTHER, "/landing.html", [page("<p>Elsewhere</p>")])
                if os.path.exists(self.opened_log):
                    os.remove(self.opened_log)
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                if click_host:
                    self.click_until_it_lands(window, click_host)
                # The campaign page is still there, and no document of elsewhere came.
                self.wait_requests(WEB, "/still-here", 1)
                self.assertEqual(self.opened(len(opened)) if opened else self.opened(), opened)
                self.assertEqual(self.requests(OTHER, "/landing.html"), [])
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0] * (2 if ad else 1))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_a_campaign_page_answered_by_a_redirect_elsewhere_never_shows(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 {"status": 302, "redirect": f"https://{OTHER}/landing.html"}])
        world.script(OTHER, "/landing.html", [page("<p>Elsewhere</p>")])
        self.start_campaign()
        self.wait_requests(WEB, PAGE, 2)
        time.sleep(3)
        self.assertEqual(self.desktop.windows(), [])
        self.assertEqual(self.requests(OTHER), [])
        self.assertEqual(self.requests(SERVICE), [])
        self.assertEqual(self.opened(), [])

    def test_a_self_reloading_frame_raises_at_most_32_reports(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<iframe src="https://{OTHER}/ad.html"></iframe>')])
        world.script(OTHER, "/ad.html", [page("", "setTimeout(function () { location.reload(); }, 20);")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(OTHER, "/ad.html", 60)
        self.wait_requests(SERVICE, STATUS, 32)
        time.sleep(2)
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0] * 32)
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_reports_still_on_their_way_get_30_s_after_the_window_has_closed(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<iframe src="https://{OTHER}/ad.html"></iframe>')])
        world.script(OTHER, "/ad.html", [page("", "setTimeout(function () { location.reload(); }, 20);")])
        world.script(SERVICE, STATUS, [{"status": 200, "body": "ok", "delay": 4}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(OTHER, "/ad.html", 40)
        self.wait_requests(SERVICE, STATUS, 1)
        closed = time.time()
        self.desktop.close(window.id)
        code, _ = self.wait_exit(timeout=60)
        ended = time.time()
        self.assert_ended_cleanly(code)
        # One report at a time, each answered after 4 s: the queue is cut off at 30 s (and
        # the browser engine's own end takes a moment more on a busy machine).
        self.assertGreater(ended - closed, 25)
        self.assertLess(ended - closed, 35)
        self.assertLess(len(self.requests(SERVICE, STATUS)), 12)

    def test_openlink_opens_at_most_5_addresses_in_a_run(self):
        cases = [(2, 2), (1000, 5)]
        for calls, opened in cases:
            with self.subTest(calls=calls):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    "<p>Offer</p>", f"for (var i = 0; i < {calls}; ++i)"
                    "  window.external.OpenLink('https://www.example.org/offer/' + i);")])
                if os.path.exists(self.opened_log):
                    os.remove(self.opened_log)
                self.start_campaign()
                self.assert_ended_cleanly(self.wait_exit()[0])
                time.sleep(1)
                # The first calls' addresses; each opener runs detached, so they may note them in any order.
                self.assertEqual(sorted(self.opened(opened)),
                                 [f"https://www.example.org/offer/{i}" for i in range(opened)])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0] + [1] * opened)

    def test_the_pages_console_reaches_stderr_only_when_the_user_asks(self):
        for asked in (False, True):
            with self.subTest(asked=asked):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    "<p>Offer</p>", "console.log('the page ' + 'speaks'); console.error('the page ' + 'warns');"
                    "setTimeout(function () { window.external.OpenLink('https://www.example.org/'); }, 500);")])
                self.start_campaign(extra_env={"QUARRIN_HALVORN_PAGE_CONSOLE": "1"} if asked else
                                    {"QUARRIN_HALVORN_PAGE_CONSOLE": ""})
                code, err = self.wait_exit()
                self.assert_ended_cleanly(code)
                self.assertEqual(("the page speaks" in err, "the page warns" in err), (asked, asked), err)

    # --- the page opens links ----------------------------------------------------------

    def open_link_page(self, address):
        call = f"setTimeout(function() {{ window.external.openlink({json.dumps(address)}); }}, 300);"
        return page("<p>Offer</p>", script=call)

    def test_page_calls_openlink_in_lower_case_and_the_desktop_gets_its_exact_text_in_the_users_environment(self):
        address = "https://Shop.EXAMPLE.org/a b/%7e?id=42&x=%41"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, self.open_link_page(address)])
        self.start_campaign(extra_env={"QT_DISABLE_SHADER_DISK_CACHE": "0"})
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), [address])
        # What the program sets for its own browser engine and display stays with it: the
        # user's browser gets the user's settings, and none of the program's files.
        with open(self.opened_log + ".start") as f:
            (opener,) = [json.loads(line) for line in f]
        for name in ("QT_DISABLE_SHADER_DISK_CACHE", "MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE",
                     "QT_QUICK_BACKEND", "QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS",
                     "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY",
                     "QT_QPA_PLATFORM", "QT_IM_MODULE"):
            self.assertEqual(opener["environment"].get(name), self.program_environment.get(name), name)
        self.assertEqual(sorted(opener["held"]), ["0", "1", "2"], opener["held"])
        self.assertEqual({opener["held"][fd] for fd in ("0", "1", "2")}, {"/dev/null"})
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])
        self.assertEqual(len(self.campaign_windows()), 1)

    def test_a_normal_run_writes_nothing_to_stderr(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, self.open_link_page("https://www.example.org/offer")])
        self.start_campaign()
        code, err = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), ["https://www.example.org/offer"])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])
        self.assertEqual(err, "")

    def test_file_address_is_not_opened_but_reported_and_closed(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, self.open_link_page("file:///etc/passwd")])
        self.start_campaign()
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(), [])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

    # --- the debug switch --------------------------------------------------------------

    def test_debug_switch_shows_start_before_and_end_after_the_window(self):
        self.set_debug(DEBUG_ON)
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign()
        start = self.desktop.wait_for_window("Debug")
        time.sleep(1)
        self.assertEqual(self.requests(WEB), [], "the command line waits for the start message")
        self.assertEqual(self.campaign_windows(), [])
        self.desktop.close(start.id)

        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.assertEqual(len(self.desktop.windows("Debug")), 1)
        self.desktop.close(window.id)

        end = self.desktop.wait_for_window("Debug", count=2)
        self.assertGreater(end.time, window.time)
        time.sleep(0.5)
        self.assertIsNone(self.process.poll(), "the end message waits for the user")
        self.desktop.close(end.id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)

    def test_debug_switch_start_message_comes_before_the_check(self):
        # Without the switch the check goes out before the toolkit is up; with it, the user
        # sees the start message first, and the check waits until it has been closed.
        self.set_debug(DEBUG_ON)
        world.script(WEB, PAGE, [{"status": 404, "body": "gone"}])
        self.start_campaign()
        start = self.desktop.wait_for_window("Debug")
        time.sleep(2)
        closed = time.time()
        self.desktop.close(start.id)
        (check,) = self.wait_requests(WEB, PAGE, 1)
        self.assertGreater(check.time, closed)
        (error,) = self.wait_requests(SERVICE, ERROR, 1)
        self.assertEqual(report(error)["Error"], 404)

        self.desktop.close(self.desktop.wait_for_window("Debug", count=2).id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.campaign_windows(), [])

    def test_debug_switch_is_read_afresh_for_the_end_message(self):
        self.set_debug(DEBUG_ON)
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign()
        self.desktop.close(self.desktop.wait_for_window("Debug").id)
        window = self.desktop.wait_for_window(CAPTION)
        self.set_debug(DEBUG_OFF)
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(len(self.desktop.windows("Debug")), 1)

    # --- the keyboard and a screen reader ----------------------------------------------

    # The page notes what happens to it in requests of its own: its first frames on
    # screen, where the focus goes, and what the test case adds.
    NOTES = ("function note(text) { new Image().src = '/note?' + encodeURIComponent(text); }"
             "requestAnimationFrame(function () { requestAnimationFrame(function () { note('painted'); }); });"
             "document.addEventListener('focusin', function (e) { note('focus ' + e.target.id); });")

    def wait_note(self, text, timeout=20, host=WEB):
        self.wait_requests(host, "/note?" + urllib.parse.quote(text), 1, timeout)

    def notes(self, prefix, host=WEB):
        return [urllib.parse.unquote(r.path.split("?", 1)[1]) for r in self.requests(host)
                if r.path.startswith("/note?" + urllib.parse.quote(prefix))]

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=dict(os.environ, DISPLAY=self.desktop.name), check=True)

    def test_first_tab_reaches_the_first_button_and_return_presses_it(self):
        address = "https://www.example.org/offer"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            "<h1>Offer</h1>"
            f"<button id='offer' onclick='window.external.OpenLink({json.dumps(address)})'>See the offer</button>"
            "<a id='more' href='https://www.example.org/more'>More</a>", self.NOTES)])
        self.start_campaign()
        self.desktop.wait_for_window(CAPTION)
        self.wait_note("painted")
        self.key("Tab")
        self.wait_note("focus offer")
        self.key("Return")
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(self.opened(1), [address])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

    # A cookie-consent style preferences dialog, shown at once: it closes on Escape without
    # preventing the default, stops the key, and stands back from one whose default was
    # prevented (as some dialog libraries do). In a frame, the user's click brings the focus.
    CONSENT = ("<div id='prefs' role='dialog' aria-modal='true' aria-labelledby='prefs-title'"
               " style='position:fixed;left:10%;top:10%;right:10%;padding:1em;background:#fff;border:1px solid'>"
               "<h2 id='prefs-title'>Cookie preferences</h2><button id='save'>Save</button></div>")
    CONSENT_SCRIPT = ("document.addEventListener('keydown', function (e) {"
                      "  var prefs = document.getElementById('prefs');"
                      "  if (e.key !== 'Escape' || e.defaultPrevented || prefs.hidden) return;"
                      "  prefs.hidden = true; e.stopPropagation(); note('prefs closed'); });")
    CLICKED = "document.addEventListener('mousedown', function () { note('clicked'); });"

    def test_escape_closes_the_window_unless_the_page_uses_it(self):
        bootstrap = serve_bootstrap(OTHER)
        modal = (f"<link rel='stylesheet' href='{bootstrap['css/bootstrap.min.css']}'>"
                 "<main class='container'><h1>Offer</h1><button id='more' type='button' class='btn btn-primary'"
                 " data-bs-toggle='modal' data-bs-target='#info'>More info</button></main>"
                 "<div class='modal fade' id='info' tabindex='-1' aria-labelledby='info-title' aria-hidden='true'>"
                 "<div class='modal-dialog'><div class='modal-content'><div class='modal-header'>"
                 "<h5 class='modal-title' id='info-title'>More info</h5><button type='button' class='btn-close'"
                 " data-bs-dismiss='modal' aria-label='Close'></button></div>"
                 "<div class='modal-body'>One year for the price of ten months.</div></div></div></div>"
                 f"<script src='{bootstrap['js/bootstrap.bundle.min.js']}'></script>"
                 "<script>var info = document.getElementById('info');"
                 "info.addEventListener('shown.bs.modal', function () { note('modal shown'); });"
                 "info.addEventListener('hidden.bs.modal', function () { note('modal hidden'); });</script>")
        consent_frame = html(self.CONSENT, self.NOTES + self.CONSENT_SCRIPT + self.CLICKED)
        painted = [(None, WEB, "painted")]
        cases = [
            # name, page body, script, frames {(host, path): text}, keys (or a click on the
            # frame) before Escape with the notes they bring (host, text), the note of the
            # page's use of the key (host, text), whether a second Escape closes the window
            ("the page leaves Escape alone", "<p>Offer</p>", "", {}, painted, None, None),
            ("its handler prevents Escape's default", "<p>Offer</p>",
             "document.addEventListener('keydown', function (e) {"
             "  if (e.key === 'Escape') { e.preventDefault(); note('kept Escape'); } });", {}, painted,
             (WEB, "kept Escape"), False),
            ("its own modal dialog is open", "<dialog id='offer'><button>Close</button></dialog>",
             "window.addEventListener('load', function () { var d = document.getElementById('offer');"
             "  d.addEventListener('close', function () { note('dialog closed'); }); d.showModal(); });", {},
             painted, (WEB, "dialog closed"), True),
            ("Bootstrap's modal is open", modal, "", {},
             painted + [("Tab", WEB, "focus more"), ("Return", WEB, "modal shown")], (WEB, "modal hidden"), True),
            ("a consent dialog is shown", self.CONSENT, self.CONSENT_SCRIPT, {}, painted, (WEB, "prefs closed"), True),
            ("a consent dialog in the sister application's frame, clicked",
             f"<iframe src='https://{TRUSTED}/consent.html' width='500' height='300'></iframe>", "",
             {(TRUSTED, "/consent.html"): consent_frame}, painted + [("click", TRUSTED, "clicked")],
             (TRUSTED, "prefs closed"), True),
            ("a consent dialog in an advertiser's frame, clicked",
             f"<iframe src='https://{OTHER}/consent.html' width='500' height='300'></iframe>", "",
             {(OTHER, "/consent.html"): consent_frame}, painted + [("click", OTHER, "clicked")], None, None),
        ]
        for name, body, script, frames, before, kept, second_closes in cases:
            with self.subTest(name):
                world.reset()
                serve_bootstrap(OTHER)
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(body, self.NOTES + script)])
                for (host, path), text in frames.items():
                    world.script(host, path, [{"status": 200, "headers": {"Content-Type": "text/html"}, "body": text}])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                for action, host, note in before:
                    if action == "click":
                        self.click_until_it_lands(window, host, (100, 100), "/note?" + note)
                        continue
                    if action:
                        self.key(action)
                    self.wait_note(note, host=host)
                self.key("Escape")
                if kept:
                    self.wait_note(kept[1], host=kept[0])
                    time.sleep(1)
                    self.assertTrue(self.desktop.is_viewable(window.id), "the page's Escape closed the window")
                    if second_closes:
                        self.key("Escape")
                    else:
                        self.desktop.close(window.id)
                # The run ends as by the close box: nothing more is sent.
                self.assert_ended_cleanly(self.wait_exit()[0])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0] + [0] * len(frames))
                self.assertEqual(self.requests(SERVICE, ERROR), [])
                self.assertEqual(self.opened(), [])

    def test_the_browsers_own_texts_speak_the_pages_language(self):
        # Whatever the user's own locale: German for language 1031, English for any other.
        # Chromium has worded the German message in more than one way ("Fülle dieses Feld aus.").
        cases = [("1031", "en_US.UTF-8", "de", r"^validation F\u00fcll(e|en Sie) dieses Feld aus\.$"),
                 ("1033", "de_DE.UTF-8", "en", r"^validation Please fill out this field\.$")]
        for language, user_locale, text, message in cases:
            with self.subTest(language=language, user_locale=user_locale):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    "<form><input id='name' name='name' required></form>",
                    self.NOTES + "window.addEventListener('load', function () {"
                    "  note('validation ' + document.getElementById('name').validationMessage); });")])
                windows_before = len(self.desktop.windows())
                self.start_campaign(language=language,
                                    extra_env={"LANG": user_locale, "LANGUAGE": user_locale.split("_")[0],
                                               "LC_ALL": user_locale})
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_until(lambda: self.notes("validation "), "no validation message")
                (note,) = self.notes("validation ")
                self.assertRegex(note, message)
                # The browser's requests are the same as ever: no Accept-Language either way.
                _, browser = self.wait_requests(WEB, PAGE, 2)
                self.assertEqual(browser.body.decode("ascii").rsplit("&", 1)[1], "language=" + text)
                self.assertEqual([r.headers for r in self.requests(WEB) if r.header("Accept-Language")], [])
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_screen_reader_finds_the_window_the_page_and_its_button(self):
        address = "https://www.example.org/offer"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            "<h1>Everything up to date</h1><p>One year for the price of ten months.</p>"
            f"<button onclick='window.external.OpenLink({json.dumps(address)})'>See the offer</button>")])
        bus = AccessibilityBus(self.desktop.environment())
        self.addCleanup(bus.stop)
        self.start_campaign(extra_env=bus.environment())
        self.desktop.wait_for_window(CAPTION)
        application = os.path.basename(BINARY)
        tree = bus.wait_for(application, lambda tree: "See the offer" in find(tree, "push-button"))

        # The window by its caption and nothing beside it; the document by the page's title.
        self.assertEqual([(window["role"], window["name"]) for window in tree["children"]], [("dialog", CAPTION)])
        self.assertEqual(find(tree, "document-web"), ["Spring offer"])
        self.assertEqual(find(tree, "heading"), ["Everything up to date"])
        self.assertEqual(find(tree, "push-button"), ["See the offer"])

        # The screen reader brings its user to the button, whose key presses it.
        bus.focus(application, "See the offer")
        bus.wait_for(application, lambda tree: find(tree, "push-button", focused=True) == ["See the offer"])
        self.key("Return")
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(self.opened(1), [address])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

    # --- identifiers that need care ----------------------------------------------------

    def test_identifiers_with_ampersand_accent_and_quote(self):
        machine, campaign = 'm&1="x"', "caf\u00e9"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign(machine=machine, campaign=campaign, language="7")
        window = self.desktop.wait_for_window(CAPTION)
        check, browser = self.wait_requests(WEB, PAGE, 2)
        self.assertEqual(check.body, b"machine_guid=m%261%3d%22x%22&ad_campaign_id=caf%e9&language=en")
        self.assertEqual(browser.body, b'machine_guid=m%261%3d"x"&ad_campaign_id=caf\xe9&language=en')
        (status,) = self.wait_requests(SERVICE, STATUS, 1)
        self.assertIn(b"%5c%22x%5c%22", status.body)  # the quotes arrive escaped in the JSON
        content = report(status)
        self.assertEqual((content["MachineGuid"], content["AdCampaignId"]), (machine, campaign))
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
