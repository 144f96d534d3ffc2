#!/usr/bin/python3
"""Runs one test module from its file and tells a skip apart from a pass.

    runmodule.py MODULE_PATH [unittest arguments]

Exit status: 0 when the tests passed, 1 on a failure or error (or when no
test ran at all), 77 when every test that ran was skipped, for instance
because this machine cannot make the namespaces the flows need.  CTest takes
77 as "skipped" through the test's SKIP_RETURN_CODE.
"""

import importlib.util
import os
import sys
import unittest

SKIPPED = 77


class _Result(unittest.TextTestResult):
    """Notes whether any test or subtest had an outcome other than a skip."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.outcomes += 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcomes += 1

    def addError(self, test, err):
        super().addError(test, err)
        self.outcomes += 1

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.outcomes += 1

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.outcomes += 1

    # A skipped subtest goes to addSkip; the others, passed or not, come here.
    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.outcomes += 1


class _Runner(unittest.TextTestRunner):
    resultclass = _Result


def load_module(path):
    """Imports the file under its own name with its folder first on sys.path,
    as when it runs as a script, but without running its __main__ part."""
    path = os.path.abspath(path)
    name = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, os.path.dirname(path))
    module_spec = importlib.util.spec_from_file_location(name, path)
    if module_spec is None:
        raise ImportError("not a Python module: " + path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    return module


def exit_status(result):
    if not result.wasSuccessful():
        return 1
    if result.outcomes:
        return 0
    if result.skipped:
        reasons = sorted({reason for _, reason in result.skipped})
        print("all tests skipped:", file=sys.stderr)
        for reason in reasons:
            print("  " + reason, file=sys.stderr)
        return SKIPPED
    print("no tests ran", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, args = argv[1], argv[2:]
    sys.argv = [path] + args
    module = load_module(path)
    program = unittest.main(module=module, argv=[path] + args, testRunner=_Runner,
                            verbosity=2, exit=False)
    return exit_status(program.result)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
