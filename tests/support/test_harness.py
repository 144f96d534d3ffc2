#!/usr/bin/python3
"""Checks of the flow harness with a scripted stand-in for the runner."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from testserver import Route, TestServer  # noqa: E402

# Does what the harness expects of the runner: one verified GET of the version
# file (through LAUNCHER_TEST_PROXY when given), the record at exit, and a
# detached start of the installed executable.
FAKE_RUNNER = r'''
import http.client, json, os, ssl, subprocess, sys, time
env = os.environ
mode = env.get("FAKE_MODE", "flow")
if mode == "crash":
    os.kill(os.getpid(), 11)
if mode == "hang":
    time.sleep(60)
ctx = ssl.create_default_context(cafile=env["LAUNCHER_TEST_CA"])
proxy = env.get("LAUNCHER_TEST_PROXY")
if proxy:
    host, port = proxy.split(":")
    c = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=5)
    c.set_tunnel("localhost", 8443)
else:
    c = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=5)
c.request("GET", "/Downloads/Tallyframe/win/version.txt", headers={"User-Agent": "fake"})
body = c.getresponse().read()
data = os.path.join(env["HOME"], "AppData/Roaming/Tallyframe")
with open(os.path.join(data, "version.txt"), "wb") as f:
    f.write(body)
subprocess.Popen([os.path.join(data, "Tallyframe.exe")], start_new_session=True)
print("debug|default|line one\nline two", file=sys.stderr)
with open(env["LAUNCHER_TEST_RECORD"], "w") as f:
    json.dump({"log": ["got " + body.decode().strip()], "label3": "5", "label4": "6",
               "progress": [[2, 2]], "windowShownAt": time.time(), "debug": [],
               "boxes": [{"title": "error", "text": "t", "hasParent": False, "shownAt": 1.0}]}, f)
'''


class HarnessCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="launcher-harness-test-")
        cls.fake = os.path.join(cls.tmp, "fakerunner")
        with open(cls.fake, "w") as f:
            f.write("#!" + sys.executable + "\n" + FAKE_RUNNER)
        os.chmod(cls.fake, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def run_fake(self, mode="flow", **kw):
        kw.setdefault("home_files", {h.VERSION_FILE: h.HomeFile(b"5\n", 0o600)})
        kw.setdefault("standin", True)
        return h.run_flow(h.RUNNER, program=self.fake, env={"FAKE_MODE": mode}, **kw)

    def test_flow_round_trip_in_namespace(self):
        if h.namespace_problem():
            self.skipTest(h.namespace_problem())
        r = self.run_fake(routes={h.VERSION_PATH: Route(body=b"6\n")}, home_name="home with blank",
                          network="netns")
        self.assertEqual(r.exit_status, 0, r.describe())
        self.assertEqual((r.log, r.label3, r.label4, r.progress), (["got 6"], "5", "6", [(2, 2)]))
        self.assertEqual([(b.title, b.text, b.has_parent, b.order) for b in r.boxes],
                         [("error", "t", False, 0)])
        self.assertEqual([(q.path, q.header("User-Agent")) for q in r.requests],
                         [(h.VERSION_PATH, "fake")])
        self.assertEqual(r.launched_marker, "installed")
        self.assertTrue(r.launched_path.endswith("/home with blank/" + h.APP_FILE), r.launched_path)
        self.assertEqual(r.data_files["version.txt"], h.FileState(b"6\n", 0o600))
        self.assertEqual(r.stderr_debug, [{"type": "debug", "category": "default",
                                           "message": "line one\nline two"}])
        self.assertFalse(os.path.exists(r.home))

    def test_proxy_mode_reports_only_this_runs_part_of_a_shared_server_log(self):
        with TestServer({h.VERSION_PATH: Route(body=b"7\n")}) as server:
            self.run_fake(server=server, network="proxy")
            r = self.run_fake(server=server, network="proxy")
        self.assertEqual(r.log, ["got 7"], r.describe())
        self.assertEqual([(q.path, q.tunneled) for q in r.requests], [(h.VERSION_PATH, True)])
        self.assertEqual([c.target for c in r.connects], ["localhost:8443"])

    def test_missing_record_is_reported(self):
        cases = [("crash", {}, dict(signal=11, timed_out=False)),
                 ("hang", {"timeout": 0.5}, dict(timed_out=True))]
        for mode, kw, expected in cases:
            with self.subTest(mode):
                r = self.run_fake(mode, routes={}, launch_wait=0, **kw)
                self.assertIsNone(r.record)
                self.assertIn("wrote no record", r.record_error)
                self.assertEqual({k: getattr(r, k) for k in expected}, expected)

    def test_stderr_messages(self):
        cases = [
            (b"warning|qt.network|bad\n", [("warning", "qt.network", "bad")]),
            (b"noise\ndebug|default|a \n\n", [("raw", "", "noise"), ("debug", "default", "a \n")]),
            (b"info|c|x|y\ncritical|c|z", [("info", "c", "x|y"), ("critical", "c", "z")]),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                got = [(d["type"], d["category"], d["message"]) for d in h.parse_messages(raw)]
                self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
