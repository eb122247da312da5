"""Whole-program tests on a private X display: campaigns as the maker's servers and real
networks have them: tracking links, forms for partners, redirects, pages that fail. What
they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import os
import subprocess
import time
import unittest

import world
from program_run import CAPTION, ERROR, OTHER, PAGE, SERVICE, STATUS, WEB, X11ProgramRun, html, page, report, statuses

ADVERTISER = f"https://{OTHER}/offer?id=42"
FULL = "position:fixed;left:0;top:0;width:100%;height:100%;border:0;margin:0"
# The page notes the user's press on its server, so that a test knows it landed.
NOTE_PRESS = ("document.addEventListener('mousedown', function () { new Image().src = '/pressed'; }, true);"
              "document.addEventListener('keydown', function () { new Image().src = '/pressed'; }, true);")
STILL_HERE = "setTimeout(function () { new Image().src = '/still-here'; }, 2500);"


class RealCampaignsTest(X11ProgramRun):
    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.desktop.name), check=True)

    def press_until(self, window, press, landed, what):
        """Presses (a list of xdotool arguments) until landed() holds: the browser drops input
        until its first frame is on screen."""
        for _ in range(20):
            self.xdotool("mousemove", "--window", str(window.id), "300", "200")
            self.xdotool(*press)
            try:
                self.wait_until(landed, what, timeout=2)
                return
            except self.failureException:
                pass
        self.fail(f"{what}: no press reached the page")

    def remove_opened_log(self):
        if os.path.exists(self.opened_log):
            os.remove(self.opened_log)

    def assert_opened_link(self, address):
        """The run ended as OpenLink ends it: the desktop opened the address once, the maker
        got status 1 after the page's 0, and the window has gone."""
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(self.opened(1), [address])
        time.sleep(1)
        self.assertEqual(self.opened(), [address])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])
        self.assertEqual(self.requests(SERVICE, ERROR), [])

    def test_a_tracking_link_pressed_reaches_the_advertiser_as_an_opened_link(self):
        for how in ("Return", "click"):
            with self.subTest(how):
                world.reset()
                self.remove_opened_log()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    f'<a id="go" href="/click?o=7" style="{FULL}">Spring offer</a>'
                    "<script>document.getElementById('go').focus();</script>")])
                world.script(WEB, "/click", [{"status": 302, "redirect": ADVERTISER}])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_requests(SERVICE, STATUS, 1)
                press = ["key", "Return"] if how == "Return" else ["click", "1"]
                self.press_until(window, press, lambda: self.requests(WEB, "/click?o=7"), "the tracking request")
                self.assert_opened_link(ADVERTISER)
                # The click was counted once, by the window; the advertiser's page is the user's browser's.
                self.assertEqual(len(self.requests(WEB, "/click?o=7")), 1)
                self.assertEqual(self.requests(OTHER), [])

    def test_a_link_the_user_asks_to_open_apart_is_an_opened_link(self):
        cases = [
            # name, link attributes, press
            ("target _blank", 'target="_blank"', ["click", "1"]),
            ("middle click", "", ["click", "2"]),
            ("Ctrl click", "", ["keydown", "ctrl", "click", "1", "keyup", "ctrl"]),
            ("Shift click", "", ["keydown", "shift", "click", "1", "keyup", "shift"]),
        ]
        for name, attributes, press in cases:
            with self.subTest(name):
                world.reset()
                self.remove_opened_log()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    f'<a href="{ADVERTISER}" {attributes} style="{FULL}">Spring offer</a>', NOTE_PRESS)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_requests(SERVICE, STATUS, 1)
                self.press_until(window, press, lambda: self.requests(WEB, "/pressed"), "the press")
                self.assert_opened_link(ADVERTISER)
                self.assertEqual(self.requests(OTHER), [])

    def test_a_press_lapses_after_a_few_seconds(self):
        pdf = {"status": 200, "body": "%PDF-1.4 offer",
               "headers": {"Content-Type": "application/pdf", "Content-Disposition": "attachment; filename=offer.pdf"}}
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            "<p>Offer</p>", NOTE_PRESS + STILL_HERE.replace("2500", "9000") +
            "document.addEventListener('mouseup', function () { setTimeout(function () {"
            "  location.href = '/late.pdf'; }, 6000); });")])
        world.script(WEB, "/late.pdf", [pdf])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.press_until(window, ["click", "1"], lambda: self.requests(WEB, "/pressed"), "the press")
        self.wait_requests(WEB, "/late.pdf", 1, timeout=20)
        self.wait_requests(WEB, "/still-here", 1, timeout=20)
        self.assertEqual(self.opened(), [])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_a_pressed_form_for_a_partner_keeps_its_fields(self):
        fields = '<input name="email" value="a@b.example"><input name="plan" value="2 years">'
        cases = [
            # method, what the partner gets (None: the user's browser gets the address)
            ("post", b"email=a%40b.example&plan=2+years"),
            ("get", None),
        ]
        for method, body in cases:
            with self.subTest(method):
                world.reset()
                self.remove_opened_log()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
                    f'<form method="{method}" action="https://{OTHER}/signup">{fields}'
                    f'<button style="{FULL}">Join</button></form>', NOTE_PRESS)])
                world.script(OTHER, "/signup", [page("<p>Welcome</p>")])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_requests(SERVICE, STATUS, 1)
                self.press_until(window, ["click", "1"], lambda: self.requests(WEB, "/pressed"), "the press")
                if body is None:
                    self.assert_opened_link(f"https://{OTHER}/signup?email=a%40b.example&plan=2+years")
                    self.assertEqual(self.requests(OTHER), [])
                    continue
                (signup,) = self.wait_requests(OTHER, "/signup", 1)
                self.assertEqual((signup.method, signup.header("Content-Type"), signup.body),
                                 ("POST", "application/x-www-form-urlencoded", body))
                # The partner's answer shows in the window.
                self.wait_requests(SERVICE, STATUS, 2)
                time.sleep(1)
                self.assertEqual(self.opened(), [])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])
                self.assertEqual(len(self.requests(OTHER, "/signup")), 1)

    def test_a_campaign_address_redirected_to_another_host_shows_there(self):
        landing = f"https://{OTHER}/landing.html"
        world.script(WEB, PAGE, [{"status": 302, "redirect": landing}])
        world.script(OTHER, "/landing.html", [page("<h1>Spring offer</h1>")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION, timeout=30)
        # The check and the browser each went there.
        self.assertEqual([r.method for r in self.wait_requests(OTHER, "/landing.html", 2)], ["GET", "GET"])
        self.assertEqual(statuses(self.wait_requests(SERVICE, STATUS, 1)), [0])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.assertEqual(self.requests(SERVICE, ERROR), [])

    def test_a_campaign_page_that_fails_never_shows_and_sends_one_error_report(self):
        body = html("<h1>Internal Server Error</h1><p>Try again later.</p>")
        cases = [
            # name, the browser's answer, code
            ("closed without a byte", {"close": True}, 12152),
            ("answered 500 with a body", {"status": 500, "body": body,
                                          "headers": {"Content-Type": "text/html"}}, 500),
            ("answered 503 slowly", {"status": 503, "body": body, "delay_ms": 500,
                                     "headers": {"Content-Type": "text/html"}}, 503),
            ("sent to a refused address", {"status": 302, "redirect": "https://refused.quarrin.example/"}, 12029),
            # The world has no network beyond its loopback: the engine takes a name it cannot
            # resolve for being offline.
            ("sent to a name nobody knows", {"status": 302, "redirect": "https://nowhere.quarrin.invalid/"}, 12163),
            ("sent to a certificate of an unknown CA",
             {"status": 302, "redirect": "https://untrusted.quarrin.example/"}, 12045),
            ("sent to an expired certificate", {"status": 302, "redirect": "https://expired.quarrin.example/"},
             12037),
            ("sent to a certificate of another name",
             {"status": 302, "redirect": "https://wrongname.quarrin.example/"}, 12038),
        ]
        for name, answer, code in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, answer])
                windows_before = len(self.desktop.windows())
                started = time.time()
                self.start_campaign()
                self.assert_ended_cleanly(self.wait_exit(timeout=40)[0])
                self.assertLess(time.time() - started, 30)
                self.assertEqual(len(self.requests(WEB, PAGE)), 2)
                self.assertEqual([report(r)["Error"] for r in self.requests(SERVICE, ERROR)], [code])
                self.assertEqual(self.requests(SERVICE, STATUS), [])
                self.assertEqual(len(self.desktop.windows()), windows_before, self.desktop.windows())

    def test_a_link_of_the_campaigns_own_that_fails_leaves_the_window_and_reports_nothing_more(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<a href="/broken" style="{FULL}">Spring offer</a>', NOTE_PRESS)])
        world.script(WEB, "/broken", [{"close": True}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.press_until(window, ["click", "1"], lambda: self.requests(WEB, "/broken"), "the link")
        time.sleep(2)
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.assertEqual(self.opened(), [])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        self.assertEqual(self.requests(SERVICE, ERROR), [])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_an_advertisers_frame_neither_takes_the_window_by_its_redirects_nor_arrives_when_it_fails(self):
        landing = f"https://{OTHER}/landing.html"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<iframe src="https://{OTHER}/ad"></iframe>'
            '<iframe src="https://untrusted.quarrin.example/ad.html"></iframe>', STILL_HERE)])
        world.script(OTHER, "/ad", [{"status": 302, "redirect": f"https://{OTHER}/ad/spring.html"}])
        world.script(OTHER, "/ad/spring.html", [page("<p>Advert</p>", f"top.location = {landing!r};")])
        world.script(OTHER, "/landing.html", [{"status": 302, "redirect": f"https://{OTHER}/landing-2.html"}])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(WEB, "/still-here", 1)
        self.assertEqual(len(self.requests(OTHER, "/ad/spring.html")), 1)
        self.assertEqual(self.requests(OTHER, "/landing.html"), [])
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.assertEqual(self.opened(), [])
        # The page's and the advertiser's documents; the failed frame brought none.
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(self.requests(SERVICE, ERROR), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
