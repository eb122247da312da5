"""Whole-program tests on a private X display: the campaign page's navigation, its arrival
and the window that shows it. What they share is in program_run.py.

Run inside tests/world/run-in-world; the binary is given by HALVORN_BINARY.
"""

import json
import os
import time
import unittest

import world
from program_run import (ASK_THEN_OPEN, CAPTION, DEBUG_OFF, DEBUG_ON, ERROR, GO, GUID, OFFER, OTHER, PAGE,
                         SCALE, SERVICE, STATUS, WEB, X11ProgramRun, namespaces, page, process_status, processes,
                         renderers, report, statuses)


class NavigationAndArrivalTest(X11ProgramRun):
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
        # The program's own icon: its four images. Their pixel sizes are the toolkit's choice
        # on a scaled display (Qt 6.8 at scale 2 sends four of 32 x 32), so only at scale 1.
        icon_sizes = self.desktop.icon_sizes(window.id)
        self.assertEqual(len(icon_sizes), 4, icon_sizes)
        if SCALE == "1":
            self.assertIn((256, 256), icon_sizes)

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

    def test_navigation_that_never_completes_ends_the_run_unseen_with_an_error_report(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, {"stall": True}])
        started = time.time()
        self.start_campaign()
        code, _ = self.wait_exit(timeout=120)
        self.assert_ended_cleanly(code)
        self.assertGreaterEqual(time.time() - started, 59)
        self.assertEqual(len(self.requests(WEB, PAGE)), 2)
        # One error report: the page did not come in time.
        (error,) = self.requests(SERVICE)
        self.assertEqual(error.path, ERROR)
        self.assertEqual(report(error)["Error"], 12002)
        self.assertEqual(self.desktop.windows(), [])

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
        # Asked for (on a busy machine the request may reach the server after the report),
        # and still unanswered.
        self.assertEqual(len(self.wait_requests(WEB, "/pixel.gif", 1)), 1)
        self.desktop.close(window.id)
        code, _ = self.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(len(self.requests(SERVICE)), 1)

    def test_a_page_that_moves_on_at_once_still_shows_and_each_document_counts(self):
        go = "location.replace('/next.html');"
        cases = [
            # name, the campaign page's script, the reports
            ("replaced by its head script", go, [0, 0]),
            ("replaced by its head script, which then holds the page 1 s",
             go + "var until = Date.now() + 1000; while (Date.now() < until) {}", [0, 0]),
            ("replaced at once", f"setTimeout(function () {{ {go} }}, 0);", [0, 0]),
            ("replaced after 20 ms", f"setTimeout(function () {{ {go} }}, 20);", [0, 0]),
            ("replaced after 50 ms", f"setTimeout(function () {{ {go} }}, 50);", [0, 0]),
            ("moved within itself by its head script",
             "location.hash = 'offer'; history.replaceState(null, '', '/data/regwiz/halvorn.php?step=2');", [0]),
        ]
        for name, script, reports in cases:
            with self.subTest(name):
                world.reset()
                world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page("<p>Wait</p>", script)])
                world.script(WEB, "/next.html", [page("<h1>Offer</h1>")])
                self.start_campaign()
                window = self.desktop.wait_for_window(CAPTION, timeout=20)
                self.wait_requests(SERVICE, STATUS, len(reports))
                time.sleep(1)  # nothing more arrives
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), reports)
                self.assertEqual(len(self.requests(WEB, "/next.html")), len(reports) - 1)
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

    def test_openlink_called_at_once_by_a_page_that_moves_on_is_delivered(self):
        world.script(WEB, PAGE, [{"status": 200, "body": "ok"}, page(
            "<p>Offer</p>", f"window.external.OpenLink({json.dumps(OFFER)}); location.replace('/next.html');"
            "var until = Date.now() + 1000; while (Date.now() < until) {}")])
        world.script(WEB, "/next.html", [page("<h1>Offer</h1>")])
        self.start_campaign()
        code, _ = self.wait_exit()
        self.assert_ended_cleanly(code)
        self.assertEqual(self.opened(1), [OFFER])
        self.assertEqual(statuses(self.requests(SERVICE, STATUS)), [0, 1])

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

    def test_the_window_keeps_the_campaign_page(self):
        landing = f"https://{OTHER}/landing.html"
        full = "position:fixed;left:0;top:0;width:100%;height:100%;border:0"
        go = f"top.location = {json.dumps(landing)};"
        clicked = "document.addEventListener('mousedown', function () { new Image().src = '/clicked'; });"
        cases = [
            # name, campaign page body, its script, the advertiser's frame script (None: no
            # frame), host that notes the click (None: no click), what the desktop opens. The
            # user's click hands its address on as an opened link, and the run ends so.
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
                arrivals = [0] * (2 if ad else 1)
                if click_host:
                    self.wait_requests(SERVICE, STATUS, len(arrivals))
                    self.click_until_it_lands(window, click_host)
                    self.assert_ended_cleanly(self.wait_exit()[0])
                    self.assertEqual(self.opened(1), opened)
                    self.assertEqual(self.requests(OTHER, "/landing.html"), [])
                    self.assertEqual(statuses(self.requests(SERVICE, STATUS)), arrivals + [1])
                    continue
                # The campaign page is still there, and no document of elsewhere came.
                self.wait_requests(WEB, "/still-here", 1)
                self.assertEqual(self.opened(), opened)
                self.assertEqual(self.requests(OTHER, "/landing.html"), [])
                self.assertTrue(self.desktop.is_viewable(window.id))
                self.assertEqual(statuses(self.requests(SERVICE, STATUS)), arrivals)
                self.desktop.close(window.id)
                self.assert_ended_cleanly(self.wait_exit()[0])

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
        self.assertGreaterEqual(len(found), 2, processes())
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
