"""Whole-program tests on a private X display: what the page may ask of the desktop: links,
downloads, the clipboard, the console. What they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import html as html_text
import json
import os
import re
import subprocess
import time
import unittest
import urllib.parse

import world
from program_run import CAPTION, OTHER, PAGE, SERVICE, STATUS, TRUSTED, WEB, X11ProgramRun, html, page, statuses


class DesktopAndLinksTest(X11ProgramRun):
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
            # what the clipboard holds after the click (None: unchanged), what writeText
            # came to unasked and at the click
            ("third-party frame", f'<iframe src="https://{OTHER}/ad.html" style="{full}"></iframe>', "", OTHER, None,
             ["NotAllowedError", "NotAllowedError"]),
            ("campaign page", "<p>Your code: SPRING-24</p>", self.CLIPBOARD_TRIAL, WEB, f"written by {WEB} click async",
             ["NotAllowedError", "done undefined"]),
        ]
        for name, body, script, host, after_click, writes in cases:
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
                    self.assertEqual(self.x_clipboard(), after_click)
                self.assertEqual([t["write"] for t in tried()], writes)
                # Nothing read the user's text, neither unasked nor at the click.
                self.assertNotIn(secret, json.dumps(tried()))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_the_users_copy_and_paste_work_in_every_frame_and_the_campaigns_copy_buttons_write(self):
        note = "function note(path) { new Image().src = path; }"
        box = "position:fixed;left:0;width:100%;height:100px;font-size:40px"
        # An advertiser's sign-up form whose script would read what the user pastes and put
        # its own text in place of what the user copies.
        world.script(OTHER, "/signup.html", [page(
            f'<input id="email" style="{box};top:0"><input id="code" value="PX-77" style="{box};top:120px">',
            note + "document.addEventListener('mousedown', function (e) { note('/down-' + e.target.id); });"
            "document.addEventListener('input', function (e) {"
            "  note('/value?' + encodeURIComponent(e.target.value)); });"
            "document.addEventListener('paste', function (e) {"
            "  note('/pasted?' + encodeURIComponent(e.clipboardData.getData('text/plain'))); });"
            "document.addEventListener('copy', function (e) {"
            "  e.clipboardData.setData('text/plain', 'taken by the frame'); e.preventDefault(); note('/copied'); });")])
        button = "position:fixed;top:300px;width:300px;height:100px"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<iframe src="https://{OTHER}/signup.html" style="position:fixed;left:0;top:0;width:100%;height:240px;'
            f'border:0"></iframe><button id="write" style="{button};left:0">Copy the code</button>'
            f'<button id="exec" style="{button};left:320px">Copy it too</button>'
            '<input id="code" value="SPRING-25" style="position:fixed;left:0;top:420px;width:200px">',
            note + "document.addEventListener('mousedown', function (e) { note('/down-' + e.target.id); });"
            "document.addEventListener('click', function (e) {"
            "  if (e.target.id === 'write')"
            "    navigator.clipboard.writeText('SPRING-24').then(function () { note('/wrote'); },"
            "                                                  function (error) { note('/refused-' + error.name); });"
            "  if (e.target.id === 'exec') {"
            "    document.getElementById('code').select(); note('/exec-' + document.execCommand('copy')); } });")])
        address = "anna.berg@example.net"
        self.own_x_clipboard(address)
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)

        # The user pastes the address into the advertiser's form: the field takes it, the
        # frame's script never sees the clipboard's text.
        self.click_until_it_lands(window, OTHER, at=(300, 50), path="/down-email")
        self.key("ctrl+v")
        self.wait_until(lambda: self.requests(OTHER, "/value?" + urllib.parse.quote(address, safe="")),
                        "the address did not reach the field")
        # The user copies the advertiser's code: the clipboard holds what the user selected.
        self.click_until_it_lands(window, OTHER, at=(300, 170), path="/down-code")
        self.key("ctrl+a")
        self.key("ctrl+c")
        self.wait_until(lambda: self.x_clipboard() == "PX-77", "the user's copy did not reach the clipboard")
        # The campaign's own buttons write their codes, each its own way.
        for button, at, path, code in (("write", (150, 350), "/wrote", "SPRING-24"),
                                       ("exec", (470, 350), "/exec-true", "SPRING-25")):
            self.click_until_it_lands(window, WEB, at=at, path="/down-" + button)
            self.wait_until(lambda: self.requests(WEB, path), f"no {path}; {[r.path for r in self.requests(WEB)]}")
            self.wait_until(lambda: self.x_clipboard() == code, f"the clipboard holds {self.x_clipboard()!r}")
        self.assertEqual([r.path for r in self.requests(OTHER) if r.path.startswith(("/pasted", "/copied"))], [])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
