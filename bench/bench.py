"""The benchmark's side of the private world (run by bench/run inside run-in-world).

  bench.py BUILD_DIR [--runs N] [--only page|http] [--page page|landing] [--judged-only | --floors]
           [--rtt MS] [--baseline BINARY] [--ad-frame]

Page: from exec to the window showing the page (watched from outside on a private Xvfb),
and the peak memory of the whole process tree, for the program, a bare Qt WebEngine
viewer (compositing in software, as the program does, and with GL) and Chromium in an app
window. HTTP: the check's and a status report's exchange and a 64 MiB reply through the
program's client, against the curl tool. Contenders alternate run by run; min and median
are printed with the ratios and targets. With --rtt every connection to the deployment
hosts goes through the world's delay relay, and the round trips are counted.
"""

import argparse
import base64
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay, error as xerror

import delay_relay
import world
from desktop import Desktop

here = os.path.dirname(os.path.abspath(__file__))

WEB = os.environ["HALVORN_WEB_HOST"]
SERVICE = os.environ["HALVORN_SERVICE_HOST"]
PAGE = "/data/regwiz/halvorn.php"
PAGE_URL = f"https://{WEB}{PAGE}"
STATUS_PATH = "/Corvane/QuarrinCorvaneWebService.asmx/HalvornStatusReport"
STATUS_URL = f"https://{SERVICE}{STATUS_PATH}"
BIG_PATH = "/bench/big"
BIG_URL = f"https://{SERVICE}{BIG_PATH}"
BIG_CHUNK = 1024
BIG_SIZE = 64 << 20
CLIENT_REPLY_CAP = 1 << 20  # kMaxReplyChars: the client stops reading there

GUID = "8d2f4c1e-5b7a-4e0f-9c3d-2a6b1e7f9a04"
CAMPAIGN = "spring-2027"
ARGS = ["AdCampaignId", CAMPAIGN, "MachineGuid", GUID, "Language", "1033"]
FORM = f"machine_guid={GUID}&ad_campaign_id={CAMPAIGN}&language=en"
REPORT_JSON = (f'{{"MachineGuid":"{GUID}","AdCampaignId":"{CAMPAIGN}","Status":0,'
               f'"TickCount":123456789,"Version":"9.4.4"}}')

BLOCK = (0x2B, 0xB6, 0x73)  # the page's solid block (#2bb673)
TOLERANCE = 3
PAGE_TIMEOUT = 60
MEMORY_TAIL = 1.0
MEMORY_PERIOD = 0.02


def url_encode(text):
    """The program's form encoding (per UTF-16 unit; the bench texts are ASCII)."""
    out = []
    for c in text:
        if c.isascii() and c.isalnum():
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append(f"%{ord(c):02x}")
    return "".join(out)


# --- processes --------------------------------------------------------------------------------

def process_parents():
    """{pid: its parent's pid} of every live process, by /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] == "Z":
            continue
        parents[int(name)] = int(fields[1])
    return parents


def process_tree(root, parents=None):
    """root and all its descendants, by /proc (or by parents, as process_parents gives)."""
    children = {}
    for pid, parent in (process_parents() if parents is None else parents).items():
        children.setdefault(parent, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def process_type(pid):
    """A process's --type, or the name of its program; None once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode(errors="replace").split("\0")
    except OSError:
        return None
    kinds = [a.split("=", 1)[1] for a in args if a.startswith("--type=")]
    return kinds[0] if kinds else os.path.basename(args[0])


def process_roles(root):
    """{pid: what it is} over the tree: the contender's own ("main"), or its engine's helper
    by type. A renderer is forked by a zygote and keeps the zygote's command line: a
    zygote's child with no children of its own is a renderer."""
    parents = process_parents()
    tree = process_tree(root, parents)
    kinds = {pid: process_type(pid) for pid in tree}
    has_children = set(parents.values())
    roles = {}
    for pid in tree:
        kind = kinds[pid]
        if pid == root:
            roles[pid] = "main"
        elif kind is None:
            roles[pid] = "gone"
        elif kind == "zygote" and kinds.get(parents.get(pid)) == "zygote" and pid not in has_children:
            roles[pid] = "renderer"
        else:
            roles[pid] = kind
    return roles


def pss_by_mapping(root):
    """{(role, mapping): Pss KiB} over the tree; a mapping is its file, or [heap], [stack],
    [anon] for memory of no file."""
    found = {}
    for pid, role in process_roles(root).items():
        name = "[anon]"
        try:
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    head = line.split(None, 5)
                    if "-" in head[0] and len(head) >= 5:  # a mapping's first line
                        name = head[5].strip() if len(head) == 6 else "[anon]"
                        if name.startswith("[stack"):
                            name = "[stack]"
                    elif head[0] == "Pss:":
                        key = (role, name)
                        found[key] = found.get(key, 0) + int(head[1])
        except (OSError, ValueError):
            continue
    return found


def cpu_by_thread(root):
    """{(role, thread name): ms on a CPU so far} over the tree, from each thread's schedstat;
    the main process's threads by name, every other process's threads together."""
    found = {}
    for pid, role in process_roles(root).items():
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    name = f.read().strip() if role == "main" else "*"
            except (OSError, ValueError, IndexError):
                continue
            if role == "main" and task == str(pid):
                name = "(main thread)"
            found[(role, name)] = found.get((role, name), 0) + ns / 1e6
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2] != "Z"
    except OSError:
        return False


def end_tree(process):
    """Ends a contender we started and every process it started, each by its id."""
    tree = process_tree(process.pid) if process.poll() is None else []
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    deadline = time.monotonic() + 5
    for pid in tree[1:]:
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for pid in tree[1:]:
        while alive(pid) and time.monotonic() < deadline + 5:
            time.sleep(0.02)


class MemorySampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.peak = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            total = sum(pss_kib(pid) for pid in process_tree(self.root))
            self.peak = max(self.peak, total)
            self.stop.wait(MEMORY_PERIOD)


# --- the page ---------------------------------------------------------------------------------

class PaintWatch:
    """Finds the moment a top-level window first shows the page's block, by polling the
    window's own pixels (a small square right of the middle, clear of text)."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.display = xdisplay.Display(desktop.name)

    def block_shown(self, wid):
        try:
            win = self.display.create_resource_object("window", wid)
            if win.get_attributes().map_state != X.IsViewable:
                return False
            g = win.get_geometry()
            if g.width < 200 or g.height < 200:
                return False
            image = win.get_image(g.width - 56, g.height // 2 - 8, 16, 16, X.ZPixmap, 0xFFFFFFFF)
        except (xerror.XError, xerror.BadMatch, xerror.BadDrawable, xerror.BadWindow):
            return False
        data = image.data
        for i in range(0, len(data), 4):  # 32 bits a pixel: B, G, R, pad
            b, g_, r = data[i], data[i + 1], data[i + 2]
            if (abs(r - BLOCK[0]) > TOLERANCE or abs(g_ - BLOCK[1]) > TOLERANCE
                    or abs(b - BLOCK[2]) > TOLERANCE):
                return False
        return True

    def wait(self, started, process):
        """(seconds to painted, seconds to mapped) after started."""
        deadline = time.monotonic() + PAGE_TIMEOUT
        since = time.time() - (time.monotonic() - started)  # the wall clock at started
        while time.monotonic() < deadline:
            for window in self.desktop.windows():
                if window.time >= since - 0.01 and self.block_shown(window.id):
                    return time.monotonic() - started, window.time - since
            if process.poll() is not None:
                raise RuntimeError(f"{process.args[0]} ended with {process.returncode} before painting")
            time.sleep(0.002)
        raise RuntimeError(f"{process.args[0]}: no page within {PAGE_TIMEOUT}s; windows: {self.desktop.windows()}")

    def close(self):
        self.display.close()


PAGE_TEXT = None
RELAY = None  # the delay relay with --rtt
TRACE = False  # --trace
PSS_DETAIL = False  # --pss-detail
# With --ad-frame: an advertiser's banner in the page's header, from a site of its own
# (bench/run has the world map the host), clear of the block the bench looks for.
AD_HOST = os.environ.get("HALVORN_BENCH_AD_HOST", "")
AD_FRAME = (f'<iframe src="https://{AD_HOST}/banner.html" style="position:absolute; right:8px; top:8px;'
            ' width:234px; height:60px; border:0"></iframe>')
# With --page landing: the page's stylesheets, script, font and images come from a host of
# their own, as from a CDN (bench/run has the world map it).
CDN_HOST = os.environ.get("HALVORN_BENCH_CDN_HOST", "")
CDN_FILES = {}  # path: (content type, bytes)
BOOTSTRAP = "/usr/share/javascript/bootstrap5"  # Debian's libjs-bootstrap5
ROBOTO = "/usr/share/fonts/woff/roboto-fontface/roboto/Roboto-Regular.woff2"  # fonts-roboto-fontface
HERO_SIZE = "1600x900"
AD_PAGE = ('<!DOCTYPE html><html><body style="margin:0; background:#f4d03f; font:14px sans-serif">'
           '<p style="margin:20px">Advertiser\'s banner</p></body></html>')


def script_world():
    """A fresh record, and the answers: the page for any method, the reports, the big body."""
    world.reset()
    if RELAY:
        RELAY.route(WEB, SERVICE, *([CDN_HOST] if CDN_FILES else []))
    world.script(WEB, PAGE, [{"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"},
                              "body": PAGE_TEXT}])
    for path, (kind, data) in CDN_FILES.items():
        # As CDNs answer: cacheable, fonts open to other origins.
        world.script(CDN_HOST, path, [{"status": 200, "body_b64": base64.b64encode(data).decode(),
                                       "headers": {"Content-Type": kind, "Cache-Control": "public, max-age=31536000",
                                                   "Access-Control-Allow-Origin": "*"}}])
    if AD_HOST:
        world.script(AD_HOST, "/banner.html", [{"status": 200, "headers": {"Content-Type": "text/html"},
                                                "body": AD_PAGE}])
    world.script(SERVICE, STATUS_PATH, [{"status": 200, "headers": {"Content-Type": "text/xml"},
                                        "body": "<?xml version=\"1.0\"?><ok/>"}])
    world.script(SERVICE, BIG_PATH, [{"status": 200, "headers": {"Content-Type": "application/octet-stream"},
                                      "body": ("0123456789abcdef" * (BIG_CHUNK // 16)),
                                      "repeat": BIG_SIZE // BIG_CHUNK}])


class PageContender:
    def __init__(self, name, command, expect, env=None, scratch=False, floor=False):
        self.name, self.command, self.expect = name, command, expect
        self.env, self.scratch = env or {}, scratch
        self.floor = floor  # whether --floors runs it

    def run(self, watch, desktop, memory):
        script_world()
        if RELAY:
            RELAY.events()  # what earlier runs left in the log
        env = {k: v for k, v in os.environ.items() if k != "QT_QUICK_BACKEND"}
        env.update(DISPLAY=desktop.name, **self.env)
        scratch = tempfile.mkdtemp(prefix="bench-profile-") if self.scratch else None
        command = [part.replace("{scratch}", scratch or "") for part in self.command]
        started = time.monotonic()
        wall_started = time.time()
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sampler, detail = None, None
        if memory:
            sampler = MemorySampler(process.pid)
            sampler.start()
        try:
            painted, mapped = watch.wait(started, process)
            cpu = cpu_by_thread(process.pid) if TRACE and not memory else None
            if sampler:
                time.sleep(MEMORY_TAIL)
                sampler.stop.set()
                sampler.join()
                if PSS_DETAIL:
                    detail = pss_by_mapping(process.pid)
        finally:
            if sampler:
                sampler.stop.set()
            end_tree(process)
            if scratch:
                subprocess.run(["rm", "-rf", scratch], check=False)
        self.check_requests()
        if TRACE:
            self.trace(wall_started, painted, mapped)
            if cpu is not None:
                print(f"bench: trace {self.name}: CPU ms at painted: " + ", ".join(
                    f"{role}/{name} {ms:.0f}" for (role, name), ms in sorted(cpu.items())), flush=True)
        result = {"painted": painted, "mapped": mapped, "peak_kib": sampler.peak if sampler else None,
                  "detail": detail}
        if RELAY:
            result["trips"] = count_round_trips(RELAY.round_trips(), started + painted)
        return result

    def trace(self, wall_started, painted, mapped):
        """The run's requests as the server saw them, in ms after exec."""
        def ms(when):
            return f"{(when - wall_started) * 1000:.0f}" if when else "-"
        for r in world.requests():
            print(f"bench: trace {self.name}: {r.method} {r.host}{r.path}: connection accepted {ms(r.accepted)},"
                  f" request {ms(r.time)}, answered {ms(r.answered)}", flush=True)
        print(f"bench: trace {self.name}: mapped {mapped * 1000:.0f}, painted {painted * 1000:.0f}"
              f" (exec at {wall_started * 1000:.1f} ms since the epoch)", flush=True)

    def check_requests(self):
        page = [r for r in world.requests() if r.host == WEB and r.path.split("?")[0] == PAGE]
        methods = [r.method for r in page]
        if methods[:len(self.expect)] != self.expect:
            raise RuntimeError(f"{self.name}: the page was asked for by {methods}, expected {self.expect}")
        if "POST" in self.expect:
            posted = [r for r in page if r.method == "POST" and r.body == FORM.encode()]
            if not posted:
                raise RuntimeError(f"{self.name}: no POST carried the form {FORM!r}: {[r.body for r in page]}")
        if CDN_FILES:  # painted means styled: both stylesheets came from the CDN
            got = {r.path for r in world.requests() if r.host == CDN_HOST}
            wanted = {p for p in CDN_FILES if p.endswith(".css")}
            if not wanted <= got:
                raise RuntimeError(f"{self.name}: painted without {sorted(wanted - got)} from {CDN_HOST}")


def pss_differences(ours, theirs, least_kib=100):
    """Lines for each (process, mapping) whose median PSS over the runs differs by least_kib
    or more, largest first; a mapping absent from a run counts 0 there."""
    def medians(runs):
        keys = {k for run in runs for k in run}
        return {k: statistics.median(run.get(k, 0) for run in runs) for k in keys}
    a, b = medians(ours), medians(theirs)
    diffs = sorted(((a.get(k, 0) - b.get(k, 0), k) for k in set(a) | set(b)), reverse=True)
    lines = [f"   PSS at painted + 1 s, median of the runs: quarrin-halvorn - bare viewer, software"
             f" = {(sum(a.values()) - sum(b.values())) / 1024:+.1f} MiB, of which (|difference| >= {least_kib} KiB):"]
    for diff, (role, name) in diffs:
        if abs(diff) >= least_kib:
            lines.append(f"  {diff / 1024:+7.2f} MiB  {role:<10} {name}"
                         f"   ({a.get((role, name), 0) / 1024:.2f} against {b.get((role, name), 0) / 1024:.2f})")
    return lines


def libraries_beyond(program, bare):
    """The shared libraries that the program loads and the bare viewer does not, in ldd's
    order: the HTTP client's, with theirs."""
    def listed(binary):
        out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
        return [m.group(1) for m in re.finditer(r"=> (/\S+)", out)]
    theirs = set(listed(bare))
    return [lib for lib in listed(program) if lib not in theirs]


def count_round_trips(trips, painted):
    """(in series, in all, connections) of the round trips over by the time the page was
    painted; in series: the longest chain of them that followed one another."""
    over = {conn: [t for t in found if t[1] <= painted] for conn, found in trips.items()}
    every = [t for found in over.values() for t in found]
    return delay_relay.in_series(every, painted), len(every), sum(1 for found in over.values() if found)


def landing_files(scratch):
    """The landing page's files on the CDN: Debian's Bootstrap and Roboto, the page's own
    stylesheet, and three 1600 x 900 JPEG slides made here (a plasma fractal: a photo's
    entropy, about 190 KiB each, the same bytes on every run)."""
    files = {
        "/bootstrap5/css/bootstrap.min.css": ("text/css", os.path.join(BOOTSTRAP, "css", "bootstrap.min.css")),
        "/bootstrap5/js/bootstrap.bundle.min.js": ("application/javascript",
                                                   os.path.join(BOOTSTRAP, "js", "bootstrap.bundle.min.js")),
        "/site/landing.css": ("text/css", os.path.join(here, "landing.css")),
        "/site/fonts/Roboto-Regular.woff2": ("font/woff2", ROBOTO),
    }
    magick = "magick" if subprocess.run(["sh", "-c", "command -v magick"], capture_output=True).returncode == 0 \
        else "convert"
    for n in (1, 2, 3):
        image = os.path.join(scratch, f"hero-{n}.jpg")
        subprocess.run([magick, "-seed", str(n), "-size", HERO_SIZE, "plasma:fractal", "-quality", "82", image],
                       check=True)
        files[f"/site/hero-{n}.jpg"] = ("image/jpeg", image)
    out = {}
    for path, (kind, name) in files.items():
        with open(name, "rb") as f:
            out[path] = (kind, f.read())
    return out


# --- HTTP -------------------------------------------------------------------------------------

def curl_command(url, body):
    return ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_download}",
            "--http1.0", "-H", "Expect:", "-H", "Accept:", "-A", "QuarrinHalvorn",
            "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", body, url]


def run_post_bench(binary, url, after_check=False):
    check = ["--check", PAGE_URL] if after_check else []
    out = subprocess.run([binary, *check, url, REPORT_JSON], capture_output=True, text=True, check=True).stdout
    result, seconds, size = out.split()
    if result != "0":
        raise RuntimeError(f"post_bench {url}: result {result}")
    return float(seconds), int(size)


def run_curl(url):
    body = "dataJSON=" + url_encode(REPORT_JSON)
    out = subprocess.run(curl_command(url, body), capture_output=True, text=True, check=True).stdout
    status, seconds, size = out.split()
    if status != "200":
        raise RuntimeError(f"curl {url}: status {status}")
    return float(seconds), int(float(size))


def same_request_bytes():
    """The client's and curl's report requests must be byte for byte the same but for
    the order of headers, which HTTP leaves free."""
    script_world()
    run_post_bench(POST_BENCH, STATUS_URL, after_check=True)
    run_curl(STATUS_URL)
    ours, theirs = [r for r in world.requests() if r.path == STATUS_PATH]
    head = lambda r: (r.method, r.path, r.version, sorted((k.lower(), v) for k, v in r.headers))  # noqa: E731
    if head(ours) != head(theirs) or ours.body != theirs.body:
        raise RuntimeError(f"the requests differ:\n{ours.raw!r}\n{theirs.raw!r}")


# --- the report -------------------------------------------------------------------------------

def stats(values):
    return min(values), statistics.median(values)


def row(name, values, unit, scale=1.0, digits=3):
    lo, mid = stats(values)
    if len(name) > 22:  # a line of its own
        name = f"{name}\n  {'':<22}"
    return (f"  {name:<22} min {lo * scale:9.{digits}f} {unit}"
            f"   median {mid * scale:9.{digits}f} {unit}   (n={len(values)})")


def verdict(name, ours, theirs, limit):
    """Ratios of the mins, of the medians, and the median of the ratios run by run (each
    pair ran next to each other, so drifting load or memory shared with other programs
    cancels out best there). PASS when that last one is within limit; no limit: information."""
    lo = min(ours) / min(theirs)
    mid = statistics.median(ours) / statistics.median(theirs)
    paired = statistics.median(a / b for a, b in zip(ours, theirs))
    ok = limit is None or paired <= limit
    judged = f"   target <= {limit:.2f}x   {'PASS' if ok else 'MISS'}" if limit is not None else ""
    return f"  {name:<58} min {lo:5.3f}x  median {mid:5.3f}x  paired {paired:5.3f}x{judged}", ok


POST_BENCH = None

# The program's targets against a contender: painted and peak memory on loopback, painted
# over a link with a round trip. A contender without targets is there for information.
# The program keeps no files, so no shader caches of Qt or of the GL driver (app/main.cpp):
# neither do the bare viewers. Mesa's software GL on Debian 13 keeps its compiled shaders on
# disk: a bare viewer with that cache warm would compile none after its first run.
NO_SHADER_CACHE = {"QT_DISABLE_SHADER_DISK_CACHE": "1", "MESA_SHADER_CACHE_DISABLE": "true",
                   "MESA_GLSL_CACHE_DISABLE": "true"}
SOFTWARE = {"QT_QUICK_BACKEND": "software", **NO_SHADER_CACHE}

# Per page: painted on loopback, peak PSS, painted with --rtt; None: for information.
TARGETS = {
    "page": {"bare viewer, software": (1.02, 1.03, 1.08), "chromium --app": (0.6, 0.6, 0.75)},
    "landing": {"bare viewer, software": (1.05, 1.03, 1.08), "chromium --app": (0.6, 0.6, 0.75)},
}
PAGE_TARGETS = TARGETS["page"]
NO_TARGETS = (None, None, None)
REPORT_TARGET = 0.6


def main():
    global POST_BENCH, PAGE_TEXT, RELAY, AD_HOST, CDN_FILES, PAGE_TARGETS, TRACE, PSS_DETAIL
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--only", choices=["page", "http"], default=None)
    parser.add_argument("--page", choices=["page", "landing"], default="page",
                        help="page.html, or landing.html: Bootstrap, a web font, a carousel of 1600 x 900"
                             " images, all from a CDN's host")
    parser.add_argument("--baseline", metavar="BINARY",
                        help="another build of the program, timed beside this one (what a change costs)")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--judged-only", action="store_true",
                      help="only the contenders the targets are judged against (fewer runs under load)")
    only.add_argument("--floors", action="store_true",
                      help="only the program, the software bare viewer and the floors that add what the program does")
    parser.add_argument("--rtt", type=float, default=0, metavar="MS",
                        help="every connection to the deployment hosts over a link of this round trip")
    parser.add_argument("--ad-frame", action="store_true",
                        help="the page carries an advertiser's frame from another site")
    parser.add_argument("--trace", action="store_true",
                        help="print each run's requests as the server saw them, and when it was mapped and painted")
    parser.add_argument("--pss-detail", action="store_true",
                        help="after the memory runs, where the program's PSS differs from the bare viewer's:"
                             " by process and mapping, at painted + 1 s")
    options = parser.parse_args()
    PAGE_TARGETS, TRACE, PSS_DETAIL = TARGETS[options.page], options.trace, options.pss_detail
    runs = options.runs
    if runs < 5:
        print(f"bench: only {runs} runs: for trying the bench out, not for results", flush=True)
    program = os.path.join(options.build, "app", "quarrin-halvorn")
    bare = os.path.join(options.build, "bench", "bare_viewer")
    POST_BENCH = os.path.join(options.build, "bench", "post_bench")

    with open(os.path.join(here, f"{options.page}.html"), encoding="utf-8") as f:
        PAGE_TEXT = f.read()
    if options.page == "landing":
        PAGE_TEXT = PAGE_TEXT.replace("{CDN}", CDN_HOST)
        with tempfile.TemporaryDirectory(prefix="bench-landing-") as scratch:
            CDN_FILES = landing_files(scratch)
    if options.ad_frame:
        PAGE_TEXT = PAGE_TEXT.replace("</header>", AD_FRAME + "\n</header>")
    else:
        AD_HOST = ""
    if options.rtt:
        RELAY = world.DelayRelay(options.rtt)
    try:
        lines, all_ok = run_all(options, program, bare)
    finally:
        if RELAY:
            RELAY.stop()

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print()
    link = f"a link of {options.rtt:g} ms round trip (delay relay)" if options.rtt else "loopback"
    if options.page == "landing":
        link += ", the landing page (Bootstrap, a web font, three 1600 x 900 slides from a CDN's host)"
    if options.ad_frame:
        link += ", the page with an advertiser's frame"
    print(f"quarrin-halvorn benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs, "
          f"load average {' '.join(load)}, {link}, {runs} runs each (HTTP reports: {runs * 3})")
    print("\n".join(lines))
    return 0 if all_ok else 1


def run_all(options, program, bare):
    runs = options.runs
    script_world()
    lines, all_ok = [], True

    def report(line_ok):
        nonlocal all_ok
        line, ok = line_ok
        all_ok = all_ok and ok
        lines.append(line)

    if options.only in (None, "page"):
        # Every contender runs as the world's unprivileged user (bench/run), Qt WebEngine's
        # with its sandbox, as users run the program.
        library_args = [arg for lib in libraries_beyond(program, bare) for arg in ("--load", lib)]
        contenders = [
            PageContender("quarrin-halvorn", [program, *ARGS], ["POST", "POST"], floor=True),
            PageContender("bare viewer, software", [bare, PAGE_URL, FORM], ["POST"], SOFTWARE, floor=True),
            PageContender("bare viewer, GL", [bare, PAGE_URL, FORM], ["POST"], dict(NO_SHADER_CACHE)),
            PageContender("bare viewer, software, shown when loaded", [bare, PAGE_URL, FORM, "--show-when-loaded"],
                          ["POST"], SOFTWARE, floor=True),
            PageContender("bare viewer, software, with the program's libraries",
                          [bare, PAGE_URL, FORM, *library_args], ["POST"], SOFTWARE),
            PageContender("bare viewer, software, with the program's libraries on a thread",
                          [bare, PAGE_URL, FORM, "--load-on-thread", *library_args], ["POST"], SOFTWARE),
            PageContender("bare viewer, software, with the program's libraries and a page bridge, shown when loaded",
                          [bare, PAGE_URL, FORM, "--show-when-loaded", "--bridge", *library_args], ["POST"],
                          SOFTWARE, floor=True),
            PageContender("bare viewer, software, with the program's libraries, a page bridge and a check,"
                          " shown when loaded",
                          [bare, PAGE_URL, FORM, "--show-when-loaded", "--bridge", "--check", *library_args],
                          ["POST", "POST"], SOFTWARE, floor=True),
            PageContender("chromium --app", [
                "chromium", f"--app={PAGE_URL}", "--user-data-dir={scratch}", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-sandbox", "--window-size=646,509", "--no-default-browser-check",
                "--password-store=basic"], ["GET"], scratch=True),
        ]
        if options.judged_only:
            contenders = [c for c in contenders if c.name == "quarrin-halvorn" or c.name in PAGE_TARGETS]
        elif options.floors:
            contenders = [c for c in contenders if c.floor]
        if options.baseline:
            contenders.append(PageContender("quarrin-halvorn, baseline", [options.baseline, *ARGS],
                                            ["POST", "POST"]))
        # Memory does not depend on the link: measured on loopback only.
        passes = (False,) if options.rtt else (False, True)
        desktop = Desktop()
        watch = PaintWatch(desktop)
        try:
            for contender in contenders:  # warm the file cache; not counted
                contender.run(watch, desktop, memory=False)
            times = {c.name: [] for c in contenders}
            maps = {c.name: [] for c in contenders}
            peaks = {c.name: [] for c in contenders}
            details = {c.name: [] for c in contenders}
            trips = {c.name: [] for c in contenders}
            for memory in passes:
                for r in range(runs):
                    order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
                    for contender in order:
                        result = contender.run(watch, desktop, memory)
                        if memory:
                            peaks[contender.name].append(result["peak_kib"])
                            if result["detail"] is not None:
                                details[contender.name].append(result["detail"])
                        else:
                            times[contender.name].append(result["painted"])
                            maps[contender.name].append(result["mapped"])
                            if "trips" in result:
                                trips[contender.name].append(result["trips"])
                        print(f"bench: {'memory' if memory else 'time  '} run {r + 1}/{runs} {contender.name}: "
                              + (f"peak {result['peak_kib'] / 1024:.1f} MiB" if memory else
                                 f"painted {result['painted'] * 1000:.0f} ms, mapped {result['mapped'] * 1000:.0f} ms")
                              + (", round trips in series %d (in all %d, connections %d)" % result["trips"]
                                 if "trips" in result else ""),
                              flush=True)
        finally:
            watch.close()
            desktop.stop()
        names = [c.name for c in contenders]
        ours = names[0]
        lines.append("1. exec to the page painted in the window")
        for name in names:
            lines.append(row(name, times[name], "ms", 1000, 0) +
                         f"   mapped at median {statistics.median(maps[name]) * 1000:.0f} ms")
        for name in names[1:]:
            painted, _, painted_far = PAGE_TARGETS.get(name, NO_TARGETS)
            limit = painted_far if options.rtt else painted
            report(verdict(f"quarrin-halvorn / {name}", times[ours], times[name], limit))
        if options.rtt:
            lines.append("   round trips before the page was painted (median of the runs)")
            for name in names:
                series, total, conns = (statistics.median(t[i] for t in trips[name]) for i in range(3))
                lines.append(f"  {name:<42} {series:4g} in series   {total:4g} in all   over {conns:g} connections")
        else:
            lines.append("2. peak memory of the process tree (sum of PSS) until painted + 1 s")
            for name in names:
                lines.append(row(name, [p / 1024 for p in peaks[name]], "MiB", 1, 1))
            for name in names[1:]:
                report(verdict(f"quarrin-halvorn / {name}", peaks[ours], peaks[name],
                               PAGE_TARGETS.get(name, NO_TARGETS)[1]))
            if PSS_DETAIL:
                lines.extend(pss_differences(details[ours], details["bare viewer, software"]))

    if options.only in (None, "http"):
        same_request_bytes()
        first = {"client": [], "curl": []}
        after = {"client": [], "curl": []}
        big = {"client": [], "curl": []}
        for r in range(runs * 3):  # cheap: more runs
            for results, after_check in ((first, False), (after, True)):
                pair = [("client", lambda: run_post_bench(POST_BENCH, STATUS_URL, after_check=after_check)),
                        ("curl", lambda: run_curl(STATUS_URL))]
                for name, run in (pair if r % 2 == 0 else pair[::-1]):
                    results[name].append(run()[0])
        print(f"bench: {len(after['client'])} report exchanges each", flush=True)
        for r in range(runs):
            pair = [("client", lambda: run_post_bench(POST_BENCH, BIG_URL)), ("curl", lambda: run_curl(BIG_URL))]
            for name, run in (pair if r % 2 == 0 else pair[::-1]):
                seconds, size = run()
                expected = min(BIG_SIZE, CLIENT_REPLY_CAP) if name == "client" else BIG_SIZE
                if size != expected:
                    raise RuntimeError(f"{name}: read {size} bytes, not {expected}")
                big[name].append(seconds)
            print(f"bench: 64 MiB run {r + 1}/{runs}: client {big['client'][-1] * 1000:.0f} ms, "
                  f"curl {big['curl'][-1] * 1000:.0f} ms", flush=True)
        lines.append("3. a status report sent after the check in the same process: construct + AddFormField"
                     " + Post + destroy, vs curl time_total")
        lines.append(row("CHttpWrapper", after["client"], "ms", 1000, 2))
        lines.append(row("curl", after["curl"], "ms", 1000, 2))
        report(verdict("CHttpWrapper / curl", after["client"], after["curl"], REPORT_TARGET))
        lines.append("   the same as the first exchange of a process (as the check is)")
        lines.append(row("CHttpWrapper", first["client"], "ms", 1000, 2))
        lines.append(row("curl", first["curl"], "ms", 1000, 2))
        report(verdict("CHttpWrapper / curl", first["client"], first["curl"], None))
        lines.append("4. a 64 MiB reply body (status 200); the client keeps its first MiB and stops")
        lines.append(row("CHttpWrapper::Post", big["client"], "ms", 1000, 0))
        lines.append(row("curl -o /dev/null", big["curl"], "ms", 1000, 0))
        report(verdict("CHttpWrapper / curl", big["client"], big["curl"], None))
    return lines, all_ok


if __name__ == "__main__":
    sys.exit(main())
