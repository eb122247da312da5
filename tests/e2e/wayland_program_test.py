"""Whole-program tests on a Wayland desktop with no X server: the real binary in the
private test world under a headless weston (see wayland_desktop.py), observed from
outside. Every run must end with status 0 and leave no process behind.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY, the
compositor's scale by HALVORN_TEST_COMPOSITOR_SCALE.
"""

import glob
import os
import time
import unittest

import world
from desktop import Desktop
from program_run import (ASK_THEN_OPEN, CAPTION, DEBUG_ON, GO, OFFER, OTHER, PAGE, SERVICE, STATUS, WEB,
                         ProgramRun, page, statuses)
from wayland_desktop import WaylandDesktop

COMPOSITOR_SCALE = int(os.environ.get("HALVORN_TEST_COMPOSITOR_SCALE", "1"))
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
(DESKTOP_ENTRY,) = glob.glob(os.path.join(TOP, "resources", "desktop", "*.desktop"))
APP_ID = os.path.basename(DESKTOP_ENTRY)[:-len(".desktop")]


def device_size(width, height):
    """A window is a whole number of the compositor's logical pixels: at a scale of 2,
    the nearest to an odd number of device pixels is the one above it."""
    return tuple(int(v / COMPOSITOR_SCALE + 0.5) * COMPOSITOR_SCALE for v in (width, height))


WINDOW_SIZE = device_size(646, 509)


class WaylandProgramTest(ProgramRun):
    def make_desktop(self):
        return WaylandDesktop(scale=COMPOSITOR_SCALE)

    def test_page_arrives_then_openlink_ends_the_run(self):
        self.page_arrives_then_openlink_ends_the_run()

    def test_no_name_joins_or_leaves_the_environment_once_threads_run(self):
        # The check's thread reads the environment while the browser engine starts; a
        # name added then moves the array from under it (a rare crash at start-up).
        self.page_arrives_then_openlink_ends_the_run(extra_env=self.guarded_environment())
        self.assertEqual(self.environment_changes_while_threads_ran(), [])

    def page_arrives_then_openlink_ends_the_run(self, extra_env=None):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"},
                                 page("<p>Offer</p>", script=ASK_THEN_OPEN, delay_ms=1500)])
        world.script(WEB, GO, [{"status": 200, "body": "wait"}])
        self.start_campaign(extra_env=extra_env)

        window = self.desktop.wait_for_window(CAPTION)
        _, browser = self.wait_requests(WEB, PAGE, 2)
        self.assertGreaterEqual(window.time, browser.time + 1.5, "shown before the page had arrived")
        self.wait_until(lambda: (window.width, window.height) == WINDOW_SIZE, f"no {WINDOW_SIZE} window")
        self.assertEqual((window.width, window.height), WINDOW_SIZE)
        self.assertEqual(window.app_id, APP_ID)
        self.assertEqual(self.desktop.windows(), [window])
        self.wait_requests(SERVICE, STATUS, 1)

        world.script(WEB, GO, [{"status": 200, "body": "go"}])
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), [OFFER])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

    def test_page_with_stalled_third_party_parts_and_a_frame_from_another_host(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            f'<h1>Offer</h1><img src="https://{OTHER}/pixel.gif">'
            f'<script async src="https://{OTHER}/tag.js"></script>'
            f'<iframe src="https://{OTHER}/banner.html"></iframe>', script=ASK_THEN_OPEN)])
        for path in ("/pixel.gif", "/tag.js"):
            world.script(OTHER, path, [{"stall": True}])
        world.script(OTHER, "/banner.html", [page("<p>Banner</p>")])
        world.script(WEB, GO, [{"status": 200, "body": "wait"}])
        self.start_campaign()

        window = self.desktop.wait_for_window(CAPTION)
        self.assertEqual(statuses(self.wait_requests(SERVICE, STATUS, 2)), [0, 0])
        self.assertEqual([len(self.requests(OTHER, path)) for path in ("/pixel.gif", "/tag.js")], [1, 1])
        self.assertEqual(self.desktop.windows(), [window])

        world.script(WEB, GO, [{"status": 200, "body": "go"}])
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), [OFFER])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 0, 1])

    def test_a_field_that_takes_the_focus_on_a_compositor_without_a_seat(self):
        # The browser asks the input context for the seat's text input whenever a field
        # takes the focus; this compositor has no seat.
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            '<form><input name="code" autofocus></form>',
            script="addEventListener('load', () => document.querySelector('input').focus());" + ASK_THEN_OPEN)])
        world.script(WEB, GO, [{"status": 200, "body": "wait"}])
        self.start_campaign()
        self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        time.sleep(1)
        self.assertIsNone(self.process.poll(), "the program ended while the field had the focus")

        world.script(WEB, GO, [{"status": 200, "body": "go"}])
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), [OFFER])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

    def test_compositor_close_request_ends_the_run(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign()
        window = self.desktop.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.desktop.close(window)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(statuses(self.requests(SERVICE)), [0])

    def test_debug_boxes_before_and_after_the_run(self):
        self.set_debug(DEBUG_ON)
        for args, with_window in ((["AdCampaignId", "42", "MachineGuid", "G1"], True), ([], False)):
            with self.subTest(args=args):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
                boxes = len(self.desktop.windows("Debug"))
                windows = len(self.campaign_windows())
                self.start(*args)
                start = self.desktop.wait_for_window("Debug", count=boxes + 1)
                time.sleep(1)
                self.assertEqual(self.requests(), [], "the arguments wait for the start box")
                self.assertEqual(len(self.campaign_windows()), windows)
                self.desktop.close(start)
                if with_window:
                    window = self.desktop.wait_for_window(CAPTION, count=windows + 1)
                    self.wait_requests(SERVICE, STATUS, 1)
                    self.desktop.close(window)
                end = self.desktop.wait_for_window("Debug", count=boxes + 2)
                time.sleep(0.5)
                self.assertIsNone(self.process.poll(), "the end box waits for the user")
                self.desktop.close(end)
                code, _ = self.wait_exit()
                self.assert_ended_cleanly(code)
                self.assertEqual(len(self.campaign_windows()), windows + with_window)

    def test_x11_is_preferred_where_both_displays_are_there(self):
        # A session with XWayland: only on X11 can the program centre its window.
        x11 = Desktop()
        self.addCleanup(x11.stop)
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Offer</p>")])
        self.start_campaign(extra_env=x11.environment())
        window = x11.wait_for_window(CAPTION)
        self.wait_requests(SERVICE, STATUS, 1)
        self.assertEqual(self.desktop.windows(), [])
        x11.close(window.id)
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)


if __name__ == "__main__":
    unittest.main(verbosity=2)
