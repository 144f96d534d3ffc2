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
# file, the record at exit, and a detached start of the installed executable.
# "fill" also writes more into the data folder than a small disk holds;
# "memory" also holds 200 MiB for a moment.
FAKE_RUNNER = r'''
import http.client, json, os, ssl, subprocess, sys, time
env = os.environ
mode = env.get("FAKE_MODE", "flow")
if mode == "crash":
    os.kill(os.getpid(), 11)
if mode == "hang":
    time.sleep(60)
ctx = ssl.create_default_context(cafile=env["LAUNCHER_TEST_CA"])
c = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=5)
c.request("GET", "/Downloads/Tallyframe/win/version.txt", headers={"User-Agent": "fake"})
body = c.getresponse().read()
data = os.path.join(env["HOME"], "AppData/Roaming/Tallyframe")
log = []
if mode == "twice":  # a second connection: which certificate does it get?
    try:
        c2 = http.client.HTTPSConnection("localhost", 8443, context=ctx, timeout=5)
        c2.request("GET", "/again", headers={"User-Agent": "fake"})
        log.append("second: %d" % c2.getresponse().status)
    except ssl.SSLCertVerificationError:
        log.append("second: untrusted")
if mode == "memory":
    held = b"x" * (200 << 20)
    del held
if mode == "fill":
    with open(os.path.join(data, "small.txt"), "wb") as f:
        f.write(b"fits")
    try:
        with open(os.path.join(data, "big.bin"), "wb") as f:
            f.write(b"x" * 65536)
        log.append("big written")
    except OSError as e:
        log.append("big: " + os.strerror(e.errno))
with open(os.path.join(data, "version.txt"), "rb") as f:
    old = f.read()
with open(os.path.join(data, "version.txt"), "wb") as f:
    f.write(body)
log.append("had %s got %s" % (old.decode().strip(), body.decode().strip()))
subprocess.Popen([os.path.join(data, "Tallyframe.exe")], start_new_session=True)
print("debug|default|line one\nline two", file=sys.stderr)
with open(env["LAUNCHER_TEST_RECORD"], "w") as f:
    json.dump({"log": log, "label3": "5", "label4": "6",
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
        r = self.run_fake(routes={h.VERSION_PATH: Route(body=b"6\n")}, home_name="home with blank")
        self.assertEqual(r.exit_status, 0, r.describe())
        self.assertEqual((r.log, r.label3, r.label4, r.progress),
                         (["had 5 got 6"], "5", "6", [(2, 2)]))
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

    def test_peak_memory_is_the_childs(self):
        if h.namespace_problem():
            self.skipTest(h.namespace_problem())
        routes = {h.VERSION_PATH: Route(body=b"6\n")}
        plain, holding = self.run_fake(routes=routes), self.run_fake("memory", routes=routes)
        self.assertLess(plain.peak_rss_kib, 100 << 10, plain.describe())
        self.assertGreaterEqual(holding.peak_rss_kib, 200 << 10, holding.describe())

    def test_small_data_disk_holds_the_placed_files_and_refuses_more(self):
        if h.namespace_problem():
            self.skipTest(h.namespace_problem())
        r = self.run_fake("fill", routes={h.VERSION_PATH: Route(body=b"6\n")},
                          data_fs_bytes=16 * 1024)
        self.assertEqual(r.exit_status, 0, r.describe())
        self.assertEqual(r.log, ["big: " + os.strerror(28), "had 5 got 6"], r.describe())
        self.assertEqual(r.data_files["version.txt"], h.FileState(b"6\n", 0o600))
        self.assertEqual(r.data_files["Tallyframe.exe"],
                         h.FileState(h.standin_executable("installed"), 0o755))
        self.assertEqual(r.data_files["small.txt"].data, b"fits")
        self.assertLess(len(r.data_files["big.bin"].data), 65536)
        self.assertEqual(r.launched_marker, "installed", r.describe())

    def test_leaves_for_connections_in_turn(self):
        if h.namespace_problem():
            self.skipTest(h.namespace_problem())
        cases = [([h.default_leaf()], "second: 404"),
                 ([h.default_leaf(), h.other_leaf()], "second: untrusted")]
        for leaves, second in cases:
            with self.subTest(second):
                r = self.run_fake("twice", routes={h.VERSION_PATH: Route(body=b"6\n")},
                                  leaf=leaves)
                self.assertEqual(r.log, [second, "had 5 got 6"], r.describe())
                self.assertEqual(len(r.handshake_errors), len(leaves) - 1, r.describe())

    def test_home_kept_across_runs(self):
        if h.namespace_problem():
            self.skipTest(h.namespace_problem())
        with h.FlowHome("100% kept") as home:
            first = self.run_fake(routes={h.VERSION_PATH: Route(body=b"6\n")}, home=home)
            second = h.run_flow(h.RUNNER, {h.VERSION_PATH: Route(body=b"7\n")}, home=home,
                                program=self.fake, env={"FAKE_MODE": "hang"}, timeout=0.5)
            third = h.run_flow(h.RUNNER, {h.VERSION_PATH: Route(body=b"8\n")}, home=home,
                               program=self.fake)
            self.assertTrue(os.path.isdir(home.path))
        self.assertFalse(os.path.exists(home.path))
        self.assertEqual(first.log, ["had 5 got 6"], first.describe())
        # The hung run shows nothing of the run before it.
        self.assertEqual((second.record, second.launches, second.requests, second.log),
                         (None, [], [], []), second.describe())
        self.assertEqual(third.log, ["had 6 got 8"], third.describe())
        self.assertEqual(len(third.launches), 1, third.describe())
        self.assertEqual(third.home, first.home)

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
