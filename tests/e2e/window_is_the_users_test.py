"""Whole-program tests on a private X display: the window stays the user's. The page's boxes
(alert, confirm, prompt) and file choosers, a page whose browser process dies, history, zoom
and window.close(). What they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import os
import signal
import subprocess
import time
import unittest
import urllib.parse

import world
from program_run import (CAPTION, ERROR, GUID, OTHER, PAGE, SERVICE, STATUS, WEB, X11ProgramRun, page, renderers,
                         report, statuses)

FULL = "position:fixed;left:0;top:0;width:100%;height:100%;border:0;margin:0"
# The page notes what happens to it in requests of its own, its first frames on screen among them;
# each is sent before the page's script goes on (and into its next box).
NOTES = ("function note(text) { var request = new XMLHttpRequest();"
         " request.open('GET', '/note?' + encodeURIComponent(text), false); request.send(); }"
         "requestAnimationFrame(function () { requestAnimationFrame(function () { note('painted'); }); });")
# Runs f once the page is on screen: the window shows the page's boxes only then.
WHEN_SHOWN = ("function whenShown(f) { if (document.visibilityState === 'visible') { setTimeout(f, 100); return; }"
              " document.addEventListener('visibilitychange', function () {"
              "  if (document.visibilityState === 'visible') setTimeout(f, 100); }, {once: true}); }")
# The page notes that the pointer came over it, as a user's pointer does before a click.
HOVERED = ("document.addEventListener('mousemove', function () { new Image().src = '/hovered'; },"
           " {once: true});")
CLICKED = "document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });"


class WindowIsTheUsersTest(X11ProgramRun):
    def start_campaign(self, **kwargs):
        # A subtest that failed may have left its run behind.
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        return super().start_campaign(**kwargs)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.desktop.name), check=True)

    def notes(self, host=WEB):
        return [urllib.parse.unquote(r.path.split("?", 1)[1]) for r in self.requests(host)
                if r.path.startswith("/note?")]

    def wait_note(self, text, host=WEB, timeout=30):
        self.wait_until(lambda: text in self.notes(host), f"no note {text!r} from {host}", timeout)

    def boxes(self, main):
        """The windows other than the campaign window that carry its caption: its boxes."""
        return [w for w in self.campaign_windows() if w.id != main.id]

    def wait_box(self, main, count=1):
        self.wait_until(lambda: len(self.boxes(main)) >= count, f"no box #{count}")
        box = self.boxes(main)[count - 1]
        self.wait_until(lambda: self.desktop.is_viewable(box.id), f"box #{count} not on screen")
        # As a window manager gives a new window the keyboard focus; the test's display has none.
        self.xdotool("windowfocus", "--sync", str(box.id))
        return box

    def hover(self, window, host=WEB):
        self.xdotool("mousemove", "--window", str(window.id), "300", "200")
        self.wait_requests(host, "/hovered", 1)

    def assert_ends_at_once(self, action):
        started = time.time()
        action()
        code, _ = self.wait_exit(timeout=15)
        self.assert_ended_cleanly(code)
        self.assertLess(time.time() - started, 10)

    # --- the page's boxes ---------------------------------------------------------------

    def test_an_advertisers_frame_gets_no_box_and_its_alert_loop_keeps_no_one(self):
        ad = ("new Image().src = '/answers?' + confirm('Win?') + '&' + prompt('Name?', 'Ann');"
              "var n = 0;"
              "function again() { alert('Ad ' + n); n += 1;"
              "  if (n === 50) new Image().src = '/alerted-50'; setTimeout(again, 10); }"
              "again();")
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<h1>Offer</h1><iframe src="https://{OTHER}/ad.html"></iframe>', NOTES)])
        world.script(OTHER, "/ad.html", [page("<p>Advert</p>", ad)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(OTHER, "/alerted-50", 1)
        # Each call returned at once, as if dismissed; no box ever showed.
        self.assertEqual([r.path for r in self.requests(OTHER, "/answers?false&null")], ["/answers?false&null"])
        self.assertEqual(self.boxes(window), [])
        self.assertEqual(len(self.desktop.windows()), 1, self.desktop.windows())
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
        self.assert_ends_at_once(lambda: self.desktop.close(window.id))
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
        self.assertEqual(self.requests(SERVICE, ERROR), [])

    def test_the_user_leaves_while_the_campaigns_alert_is_up(self):
        script = NOTES + WHEN_SHOWN + "whenShown(function () { alert('Spring offer'); note('answered'); });"
        for way in ("the window's close box", "Escape in the box"):
            with self.subTest(way):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", script)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                box = self.wait_box(window)
                self.assertEqual(box.caption, CAPTION)
                self.assertTrue(self.desktop.is_viewable(window.id))
                if way == "Escape in the box":
                    self.assert_ends_at_once(lambda: self.xdotool("key", "Escape"))
                else:
                    self.assert_ends_at_once(lambda: self.desktop.close(window.id))
                self.assertFalse(self.desktop.is_viewable(box.id))
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
                self.assertEqual(self.requests(SERVICE, ERROR), [])

    def test_a_box_asked_for_while_the_page_is_parsed_is_dismissed_and_the_window_still_shows(self):
        inline = ("alert('Welcome'); new Image().src = '/after-alert?' + confirm('Sure?') + '&' + prompt('Name?');")
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", inline)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        (status,) = self.wait_requests(SERVICE, STATUS, 1)
        self.assertEqual(report(status)["Status"], 0)
        self.wait_requests(WEB, "/after-alert?false&null", 1)
        time.sleep(1)
        self.assertEqual(len(self.desktop.windows()), 1, self.desktop.windows())
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_a_page_gets_three_boxes_and_no_more(self):
        script = NOTES + WHEN_SHOWN + ("whenShown(function () { for (var i = 0; i < 5; i += 1) {"
                                       "  alert('Offer ' + i); note('answered ' + i); } });")
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", script)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        for i in range(3):
            self.wait_box(window, i + 1)
            time.sleep(0.3)
            self.assertNotIn(f"answered {i}", self.notes())
            self.xdotool("key", "Return")
            self.wait_note(f"answered {i}")
        self.wait_note("answered 4")
        time.sleep(1)
        self.assertEqual(len(self.boxes(window)), 3)
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])

    def test_confirm_and_prompt_answer_what_the_user_chose(self):
        cases = [
            # name, the page's call, the user's keys, what the page got
            ("confirm, OK", "confirm('Sure?')", ["Return"], "true"),
            ("confirm, Cancel", "confirm('Sure?')", ["Tab", "space"], "false"),
            ("prompt, OK with its default", "prompt('Name?', 'Ann')", ["Return"], "Ann"),
            ("prompt, OK with the user's text", "prompt('Name?', 'Ann')", ["ctrl+a", "B", "o", "Return"], "Bo"),
            ("prompt, OK with nothing", "prompt('Name?')", ["Return"], ""),
            ("prompt, Cancel", "prompt('Name?', 'Ann')", ["Tab", "Tab", "space"], "null"),
        ]
        for name, call, keys, answer in cases:
            with self.subTest(name):
                world.reset()
                script = NOTES + WHEN_SHOWN + f"whenShown(function () {{ note('got ' + String({call})); }});"
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", script)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_box(window)
                for key in keys:
                    self.xdotool("key", key)
                self.wait_note("got " + answer)
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    # --- the page's browser process dies ------------------------------------------------

    def test_the_campaign_pages_process_killed_ends_the_run_with_one_error_report(self):
        for when in ("before the page arrived", "after the page arrived"):
            with self.subTest(when):
                world.reset()
                delay = 8000 if when.startswith("before") else 0
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", delay_ms=delay)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                self.wait_requests(WEB, PAGE, 2)
                if delay:
                    self.wait_until(lambda: renderers(self.process.pid), "no renderer")
                else:
                    window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                    self.wait_requests(SERVICE, STATUS, 1)
                killed = time.time()
                for pid in renderers(self.process.pid):
                    os.kill(pid, signal.SIGKILL)
                code, _ = self.wait_exit(timeout=30)
                self.assert_ended_cleanly(code)
                self.assertLess(time.time() - killed, 15)
                (error,) = self.requests(SERVICE, ERROR)
                self.assertEqual(report(error), {"MachineGuid": GUID, "AdCampaignId": "42", "Language": "de",
                                                 "Error": 1067, "Version": "9.4.4"})
                self.assertEqual(error.raw.split(b"\r\n", 1)[0],
                                 b"POST /Corvane/QuarrinCorvaneWebService.asmx/HalvornErrorReport HTTP/1.0")
                if delay:
                    self.assertEqual(len(self.desktop.windows()), windows_before)
                    self.assertEqual(self.requests(SERVICE, STATUS), [])
                else:
                    self.assertFalse(self.desktop.is_viewable(window.id))
                    self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
                    self.assertLess(self.requests(SERVICE, STATUS)[0].index, error.index)

    # --- file choosers ------------------------------------------------------------------

    def test_a_file_chooser_only_for_the_campaigns_own_page_after_the_users_press_and_no_file_written(self):
        chosen = os.path.join(self.home, "offer.txt")
        with open(chosen, "w") as f:
            f.write("twelve bytes")
        watched = [os.environ["HOME"], self.home]
        files_before = self.files_under(*watched)
        # A file input of the document's own, one in no document, and a report of what was chosen.
        chooser = ("var presses = 0; document.addEventListener('mousedown', function () {"
                   "  presses += 1; new Image().src = '/clicked-' + presses; });"
                   "document.addEventListener('click', function () {"
                   "  var input = document.createElement('input'); input.type = 'file';"
                   "  input.addEventListener('change', function () {"
                   "    new Image().src = '/chosen?' + input.files[0].name + '&' + input.files[0].size; });"
                   "  input.click(); });")
        # Unasked, a moment after it has arrived.
        unasked = ("setTimeout(function () { var input = document.createElement('input'); input.type = 'file';"
                   " input.click(); new Image().src = '/unasked'; }, 300);")

        # An advertiser's frame over the whole window, at the user's click and unasked.
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<iframe src="https://{OTHER}/ad.html" style="{FULL}"></iframe>')])
        world.script(OTHER, "/ad.html", [page("<p>Advert</p>", chooser + unasked)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(OTHER, "/unasked", 1)
        self.click_until_it_lands(window, OTHER, path="/clicked-1")
        time.sleep(2)
        self.assertEqual(len(self.desktop.windows()), 1, self.desktop.windows())
        self.assert_ends_at_once(lambda: self.desktop.close(window.id))

        # The campaign's own page: nothing unasked, a chooser at the user's click; the user
        # closes the window while it is up, or chooses a file.
        for way in ("closes the window", "chooses a file"):
            with self.subTest(way):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                         page(f'<button style="{FULL}">Upload</button>', HOVERED + chooser + unasked)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                self.wait_requests(WEB, "/unasked", 1)
                time.sleep(1)
                self.assertEqual(len(self.desktop.windows()), windows_before + 1, self.desktop.windows())
                self.hover(window)
                self.click_until_it_lands(window, WEB, path="/clicked-1")
                self.wait_box(window)
                if way == "closes the window":
                    self.assert_ends_at_once(lambda: self.desktop.close(window.id))
                    continue
                self.xdotool("type", "--delay", "20", chosen)
                self.xdotool("key", "Return")
                self.wait_requests(WEB, "/chosen?offer.txt&12", 1)
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
        # Nothing written: not the file dialog's settings, nor anything else.
        self.assertEqual(self.files_under(*watched) - files_before, set())

    # --- history, zoom, window.close() --------------------------------------------------

    def test_back_and_forward_go_nowhere(self):
        next_page = NOTES + ("setTimeout(function () { history.back(); note('script went back'); }, 300);"
                             "setTimeout(function () { note('still here'); }, 4000);")
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<a href="/next.html" style="{FULL};display:block">Next</a>', NOTES + CLICKED)])
        world.script(WEB, "/next.html", [page("<h1>Next</h1>", next_page)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_note("painted")
        self.click_until_it_lands(window, WEB)
        self.wait_requests(WEB, "/next.html", 1)
        self.wait_note("script went back")
        self.xdotool("mousemove", "--window", str(window.id), "300", "200")
        for args in (["click", "8"], ["click", "9"], ["key", "alt+Left"], ["key", "alt+Right"]):
            self.xdotool(*args)
        self.wait_note("still here", timeout=20)
        time.sleep(1)
        self.assertEqual(len(self.requests(WEB, PAGE)), 2)
        self.assertEqual(len(self.requests(WEB, "/next.html")), 1)
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0])
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_the_page_keeps_its_scale(self):
        script = NOTES + ("function scale() { note('scale ' + devicePixelRatio + ' ' + innerWidth); }"
                          "scale(); window.addEventListener('resize', scale);"
                          "document.addEventListener('keyup', function () { note('key'); });")
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<h1>Offer</h1>", script)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_note("painted")
        (first,) = [n for n in self.notes() if n.startswith("scale ")]
        self.xdotool("mousemove", "--window", str(window.id), "300", "200")
        self.xdotool("keydown", "ctrl", "click", "--repeat", "3", "4", "click", "--repeat", "3", "4", "keyup", "ctrl")
        self.xdotool("keydown", "ctrl", "click", "--repeat", "2", "5", "keyup", "ctrl")
        for key in ("ctrl+plus", "ctrl+equal", "ctrl+minus"):
            self.xdotool("key", key)
        self.wait_note("key")
        time.sleep(1.5)
        self.assertEqual([n for n in self.notes() if n.startswith("scale ")], [first])
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

    def test_window_close_ends_the_run_only_from_the_campaigns_own_page(self):
        # An advertiser's frame closes the top window at the user's click in it, as the
        # browser allows; its own window.close() does nothing anyway.
        ad = CLICKED + "document.addEventListener('click', function () { top.close(); window.close(); });"
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page(f'<iframe src="https://{OTHER}/ad.html" style="{FULL}"></iframe>', NOTES)])
        world.script(OTHER, "/ad.html", [page("<p>Advert</p>", ad)])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.click_until_it_lands(window, OTHER)
        time.sleep(2)
        self.assertTrue(self.desktop.is_viewable(window.id))
        self.assertIsNone(self.process.poll())
        self.desktop.close(window.id)
        self.assert_ended_cleanly(self.wait_exit()[0])

        # The campaign's page, unasked and at the user's click.
        cases = [("unasked", "<h1>Offer</h1>", "setTimeout(function () { window.close(); }, 500);"),
                 ("at the user's click", f'<button style="{FULL}" onclick="window.close()">No, thanks</button>',
                  HOVERED)]
        for name, body, script in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(body, script)])
                windows_before = len(self.desktop.windows())
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, count=windows_before + 1)
                if HOVERED in script:
                    # Over the page, the pointer's click lands (and ends the run).
                    self.hover(window)
                    self.xdotool("click", "1")
                self.assert_ended_cleanly(self.wait_exit(timeout=20)[0])
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0])
                self.assertEqual(self.requests(SERVICE, ERROR), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
