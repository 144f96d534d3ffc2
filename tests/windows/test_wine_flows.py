#!/usr/bin/python3
"""The Windows executable under Wine: whole flows against the HTTPS test
server, each in a fresh Wine prefix and on an Xvfb of its own, the test CA
trusted through the system certificate folder that Wine reads, message
boxes closed with a key press. The main application is a Windows stand-in
that notes where it was started from."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "flow"))
from flowcase import (APP_PATH, CHECK_REQUEST, UPDATE_REQUESTS, VERSION_PATH,  # noqa: E402
                      FlowCase, Route, debug_lines, h, other_leaf, requests_seen, run_table)
import wine  # noqa: E402

# The data folder as the Windows program names it, and as Windows writes it.
DATA_FOLDER = "C:/users/%s/AppData/Roaming/Tallyframe/"
EXE_WINDOWS_PATH = "C:\\users\\%s\\AppData\\Roaming\\Tallyframe\\Tallyframe.exe"
# A Windows user whose profile path has blanks, "%", "#" and letters beyond
# ASCII, which a command line split again would take apart.
ODD_USER = "Zoë Å 100% #1"


def user(r):
    return os.path.basename(r.home)


def run_wine(routes, **kw):
    kw.setdefault("timeout", 60)
    return h.run_flow(h.WINE, routes, **kw)


def installed():
    return {h.VERSION_FILE: b"5\n"}


class WineFlows(FlowCase):
    def launches(self, r):
        return [(x.marker, x.path) for x in r.launches]

    def assert_started(self, r, marker):
        self.assertEqual(self.launches(r), [(marker, EXE_WINDOWS_PATH % user(r))], r.describe())

    def test_flows(self):
        new_exe = wine.standin("new")
        old_exe = wine.standin("installed")
        update = {VERSION_PATH: Route(body=b"6\n"), APP_PATH: Route(body=new_exe)}
        current = {VERSION_PATH: Route(body=b"5\n")}
        # (name, routes, installed, user, server certificate, check)
        cases = [
            ("first update", update, False, "home", None, self.check_first_update),
            ("current", current, True, "home", None, self.check_current),
            ("version request fails", {VERSION_PATH: Route(404)}, True, "home", None,
             self.check_failed_check),
            ("untrusted certificate", update, True, "home", other_leaf, self.check_untrusted),
            ("download cut short", {VERSION_PATH: Route(body=b"6\n"),
                                    APP_PATH: Route(body=new_exe, close_after=len(new_exe) // 2)},
             True, "home", None, self.check_cut_short),
            ("update, unusual profile", update, False, ODD_USER, None, self.check_first_update),
            ("current, unusual profile", current, True, ODD_USER, None, self.check_current),
        ]

        def run(case):
            _, routes, with_installed, user, leaf, _ = case
            return run_wine(routes, standin=old_exe if with_installed else False,
                            home_files=installed() if with_installed else None,
                            home_name=user, leaf=leaf() if leaf else None)

        for case, r in run_table(cases, run, workers=2):
            with self.subTest(case=case[0]):
                if isinstance(r, Exception):
                    raise r
                self.assert_exit_ok(r)
                case[-1](r, new_exe, old_exe)

    def test_no_window_can_be_created(self):
        # No display: the session's desktop has no display driver, so neither
        # the window nor the network error box can be created. The box must
        # not stop the flow, which still starts the installed executable.
        r = run_wine({VERSION_PATH: Route(404)}, standin=True, home_files=installed(),
                     display=False)
        d = r.describe()
        self.assert_exit_ok(r)
        self.assertEqual(requests_seen(r), [CHECK_REQUEST], d)
        warnings = r.messages("warning")
        self.assertTrue(any(w.startswith('could not show the message box "Network Error" '
                                         '"Download of ') for w in warnings), d)
        self.assertEqual(debug_lines(r)[-1], '"version is current"', d)
        self.assert_started(r, "installed")

    def check_first_update(self, r, new_exe, old_exe):
        d = r.describe()
        folder = DATA_FOLDER % user(r)
        self.assertEqual(r.box_titles, [], d)
        self.assertEqual(requests_seen(r), UPDATE_REQUESTS, d)
        self.assertEqual(r.data_files["Tallyframe.exe"].data, new_exe, d)
        self.assertEqual(r.data_files["version.txt"].data, b"6\n", d)
        self.assertEqual(debug_lines(r)[:2], ['"checking path %s" \n' % folder,
                                              '"creating %s"' % folder], d)
        self.assertIn('launching  "%sTallyframe.exe"' % folder, r.messages("debug"), d)
        self.assert_started(r, "new")

    def check_current(self, r, new_exe, old_exe):
        d = r.describe()
        self.assertEqual(r.box_titles, [], d)
        self.assertEqual(requests_seen(r), [CHECK_REQUEST], d)
        self.assertEqual(debug_lines(r)[-2:], ['"path exists."', '"version is current"'], d)
        self.assert_started(r, "installed")

    def check_failed_check(self, r, new_exe, old_exe):
        d = r.describe()
        self.assertEqual(r.box_titles, ["Network Error"], d)
        self.assertEqual(requests_seen(r), [CHECK_REQUEST], d)
        self.assert_started(r, "installed")

    def check_untrusted(self, r, new_exe, old_exe):
        d = r.describe()
        self.assertEqual(r.box_titles, ["Network Error"], d)
        self.assertEqual(r.requests, [], d)
        self.assertTrue(r.handshake_errors, d)
        self.assertEqual(r.data_files["Tallyframe.exe"].data, old_exe, d)
        self.assert_started(r, "installed")

    def check_cut_short(self, r, new_exe, old_exe):
        d = r.describe()
        self.assertEqual(r.data_files["Tallyframe.exe"].data, old_exe, d)
        self.assertEqual(r.data_files["version.txt"].data, b"5\n", d)
        self.assertEqual(sorted(r.data_files), ["Tallyframe.exe", "version.txt"], d)
        self.assert_started(r, "installed")


if __name__ == "__main__":
    unittest.main()
