"""Whole-program tests on a private X display: the check before the page, and the reports
to the update web service. What they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import os
import time
import unittest

import world
from program_run import (CAPTION, ERROR, GUID, OTHER, PAGE, PRECONNECTS, SERVICE, STATUS, WEB, X11ProgramRun, page,
                         report, statuses)


class CheckAndReportsTest(X11ProgramRun):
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
