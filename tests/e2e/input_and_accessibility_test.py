"""Whole-program tests on a private X display: the keyboard, the page's language and a
screen reader. What they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import json
import os
import time
import unittest
import urllib.parse

import world
from accessibility_bus import AccessibilityBus, find
from program_run import (BINARY, CAPTION, ERROR, OTHER, PAGE, SERVICE, STATUS, TRUSTED, WEB, X11ProgramRun, html, page,
                         serve_bootstrap, statuses)


class InputAndAccessibilityTest(X11ProgramRun):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
