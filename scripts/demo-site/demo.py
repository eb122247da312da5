"""The demo's side of the private world: sample servers for the three deployment
hosts, the program on the user's display (or on a private one, with a screenshot),
and one readable line for each request the servers received."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import world
from desktop import Desktop

here = os.path.dirname(os.path.abspath(__file__))

binary, out_dir = sys.argv[1], sys.argv[2]
WEB = os.environ["HALVORN_WEB_HOST"]
SERVICE = os.environ["HALVORN_SERVICE_HOST"]
PAGE = "/data/regwiz/halvorn.php"
SERVICE_PATH = "/Corvane/QuarrinCorvaneWebService.asmx/"
CAPTION = "Quarrin Software"
ARGS = ["AdCampaignId", "spring-2027", "MachineGuid", "8d2f4c1e-5b7a-4e0f-9c3d-2a6b1e7f9a04", "Language", "1033"]
STATUS_MEANING = {0: "page arrived", 1: "link opened"}


def say(text):
    print(f"demo: {text}", flush=True)


def describe(request):
    if request.host == SERVICE and request.path.startswith(SERVICE_PATH):
        fields = urllib.parse.parse_qs(request.body.decode("ascii", "replace"), encoding="latin-1")
        try:
            report = json.loads(fields["dataJSON"][0])
        except (KeyError, ValueError):
            return f"update service: unreadable report {request.body[:80]!r}"
        kind = request.path[len(SERVICE_PATH):]
        values = ", ".join(f"{k}={v}" for k, v in report.items())
        if "Status" in report:
            return f"update service: {kind}: status {report['Status']} " \
                   f"({STATUS_MEANING.get(report['Status'], '?')}) — {values}"
        return f"update service: {kind}: error {report.get('Error')} — {values}"
    who = "program's check" if request.header("User-Agent") == "QuarrinHalvorn" else "browser"
    return f"web server: {request.method} {request.host}{request.path} by the {who}, " \
           f"{len(request.body)} bytes: {request.body.decode('latin-1')}"


def x11_usable():
    if not os.environ.get("DISPLAY"):
        return False
    return subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def wayland_usable():
    """scripts/demo names the user's Wayland display by its path."""
    path = os.environ.get("WAYLAND_DISPLAY", "")
    if not path.startswith("/"):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def main():
    with open(os.path.join(here, "campaign.html"), encoding="utf-8") as f:
        page = f.read()
    world.reset()
    world.script(WEB, PAGE, [
        {"status": 200, "headers": {"Content-Type": "text/plain"}, "body": "ok"},
        {"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"}, "body": page},
    ])
    for kind in ("HalvornStatusReport", "HalvornErrorReport"):
        world.script(SERVICE, SERVICE_PATH + kind, [{"status": 200, "headers": {"Content-Type": "text/xml"},
                                                     "body": "<?xml version=\"1.0\"?><ok/>"}])

    # The desktop's opener, as the program sees it: here it only notes what it was asked
    # (the program hands it no output to write to).
    bin_dir = tempfile.mkdtemp(prefix="demo-bin-")
    opener = os.path.join(bin_dir, "xdg-open")
    asked = os.path.join(bin_dir, "asked")
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{asked}"\n')
    os.chmod(opener, 0o755)

    desktop = None
    if x11_usable():
        say(f"showing the window on your display {os.environ['DISPLAY']}; click the button or close the window")
    elif wayland_usable():
        say(f"showing the window on your Wayland display {os.environ['WAYLAND_DISPLAY']}; "
            "click the button or close the window")
    else:
        desktop = Desktop()
        os.environ["DISPLAY"] = desktop.name
        say(f"no display here: running on a private Xvfb display {desktop.name}")

    env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", ""))
    say("starting: quarrin-halvorn " + " ".join(ARGS))
    program = subprocess.Popen([binary, *ARGS], env=env)

    seen = opened = 0
    stop = threading.Event()

    def print_new():
        nonlocal seen, opened
        found = world.requests()
        for request in found[seen:]:
            say(describe(request))
        seen = len(found)
        if os.path.exists(asked):
            with open(asked, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for line in lines[opened:]:
                say(f"the desktop was asked to open {line}")
            opened = len(lines)

    def print_requests():
        while not stop.is_set():
            print_new()
            time.sleep(0.1)

    printer = threading.Thread(target=print_requests, daemon=True)
    printer.start()

    if desktop:
        window = desktop.wait_for_window(CAPTION, timeout=90)
        time.sleep(2)  # let the page paint
        shot = os.path.join(out_dir, "quarrin-halvorn-window.png")
        desktop.screenshot(window.id, shot)
        say(f"screenshot of the window: {shot}")
        say("clicking the page's button \"See the offer\"")
        subprocess.run(["xdotool", "mousemove", str(window.x + 115), str(window.y + 295), "click", "1"],
                       env=dict(os.environ, DISPLAY=desktop.name), check=False)
        try:
            program.wait(timeout=15)
        except subprocess.TimeoutExpired:
            say("the click did not close the window; closing it")
            desktop.close(window.id)
    status = program.wait()
    time.sleep(0.3)
    stop.set()
    printer.join()
    print_new()
    if desktop:
        desktop.stop()

    reports = [r for r in world.requests() if r.host == SERVICE]
    say(f"the window closed (exit status {status}); the update web service received {len(reports)} report(s):")
    for r in reports:
        print("  " + describe(r).split(": ", 1)[1], flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
