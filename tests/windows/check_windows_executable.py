#!/usr/bin/python3
"""Checks the Windows executable itself and the folder it ships in.

Usage: check_windows_executable.py DEPLOY_DIR [unittest arguments]

- The executable is a 64-bit GUI-subsystem program.
- Its icon group, version block and manifest, read back from the PE file's
  resource directory with their languages, hold the values the compiled
  resource script is checked against (check_windows_resources.py).
- Every DLL that the executable, its DLLs and its plugins import is in the
  folder, or is one that Windows provides; the folder holds nothing else
  than those, the plugins and qt.conf.
- No executable or DLL in the folder carries a COFF symbol table.

Exit status 77 when the Windows build is not there (with the reason).
"""

import os
import sys
import unittest

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "resources"))
sys.path.insert(0, os.path.join(REPO, "scripts", "windows"))
import check_windows_resources as res  # noqa: E402
import deploy  # noqa: E402

EXE_NAME = "Tallyframe-Updater.exe"
DEPLOY_DIR = None

# DLLs that every 64-bit Windows from Vista on carries in its system folder:
# the folder need not ship them. Anything else imported (a compiler's or
# Visual C++'s runtime, a DirectX helper) must be in the folder.
WINDOWS_DLLS = {name.lower() for name in """
    advapi32.dll crypt32.dll d3d11.dll dnsapi.dll dwmapi.dll dxgi.dll gdi32.dll imm32.dll
    iphlpapi.dll kernel32.dll mpr.dll msvcrt.dll netapi32.dll ole32.dll oleaut32.dll
    shell32.dll user32.dll userenv.dll uxtheme.dll version.dll winmm.dll ws2_32.dll
    wtsapi32.dll""".split()}


def exe_path():
    return os.path.join(DEPLOY_DIR, EXE_NAME)


def resources_of(path):
    """[(type, name, language, data)] from a PE file's resource directory;
    names are ints (ids) or strings."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = []

    def key(entry):
        return str(entry.name) if entry.name is not None else entry.id

    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                found.append((key(rtype), key(name), lang.id, data))
    pe.close()
    return found


class ExecutableResources(res.CompiledResources):
    """The resource checks of the compiled script, run on the executable."""

    @classmethod
    def setUpClass(cls):
        records = [{"type": t, "name": n, "lang": lang, "data": data}
                   for t, n, lang, data in resources_of(exe_path())]
        cls.by_key = {(r["type"], r["name"]): r for r in records}
        cls.keys = [(r["type"], r["name"]) for r in records]

    # A .res file's own framing; an executable has none.
    test_leading_empty_record = None


class ExecutableFile(unittest.TestCase):
    def test_64_bit_gui_program(self):
        pe = pefile.PE(exe_path(), fast_load=True)
        self.assertEqual(pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
        pe.close()


class DeployFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = sorted(os.path.relpath(os.path.join(d, f), DEPLOY_DIR).replace(os.sep, "/")
                           for d, _, names in os.walk(DEPLOY_DIR) for f in names)
        # {module: [DLL names it imports]} of every executable and DLL there.
        cls.imports = {f: deploy.imports_of(os.path.join(DEPLOY_DIR, f)) for f in cls.files
                       if f.lower().endswith((".exe", ".dll"))}
        cls.imported = {name.lower() for names in cls.imports.values() for name in names}

    def test_plugins_and_qt_conf(self):
        for plugin in deploy.PLUGINS + ["qt.conf"]:
            self.assertIn(plugin, self.files)
        with open(os.path.join(DEPLOY_DIR, "qt.conf")) as f:
            self.assertEqual(f.read(), deploy.QT_CONF)

    def test_every_import_is_shipped_or_part_of_windows(self):
        shipped = {f.lower() for f in self.files if "/" not in f}
        for module, names in self.imports.items():
            for name in names:
                with self.subTest(module=module, imports=name):
                    self.assertTrue(name.lower() in shipped or name.lower() in WINDOWS_DLLS,
                                    "%s imports %s, which is not in the folder" % (module, name))
        for needed in ("qt5core.dll", "qt5gui.dll", "qt5widgets.dll", "qt5network.dll",
                       "libssl-3-x64.dll", "libcrypto-3-x64.dll"):
            self.assertIn(needed, self.imported)

    def test_no_symbol_tables(self):
        # Every user downloads the folder; symbols are read by nothing that runs.
        with_symbols = [f for f in self.imports
                        if deploy.has_symbol_table(os.path.join(DEPLOY_DIR, f))]
        self.assertEqual(with_symbols, [], "PE files with a symbol table")

    def test_nothing_but_what_runs(self):
        extra = [f for f in self.files
                 if f not in deploy.PLUGINS and f not in ("qt.conf", EXE_NAME)
                 and f.lower() not in self.imported]
        self.assertEqual(extra, [], "files nothing loads")


def main():
    global DEPLOY_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DEPLOY_DIR = os.path.abspath(sys.argv[1])
    reason = os.path.join(os.path.dirname(DEPLOY_DIR), "unavailable.txt")
    if not os.path.isfile(exe_path()) or os.path.exists(reason):
        why = open(reason).read().strip() if os.path.exists(reason) else \
            "%s is not built (scripts/build-windows.sh builds it)" % exe_path()
        print("skipped: Windows build: " + why, file=sys.stderr)
        sys.exit(77)
    res.CONFIG["rc"] = os.path.join(REPO, "launcher", "resources", "launcher.rc")
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
