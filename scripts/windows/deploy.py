#!/usr/bin/python3
"""Lays out the folder to ship: the launcher, the Qt plugins it loads, and
every DLL that these import, found in the given folders, followed through
their own imports.

Usage: deploy.py EXE PLUGIN_ROOT DEST --search DIR [--search DIR ...]
                 --system DIR --strip STRIP

A DLL found in no search folder must be one that Windows itself provides
(one of those in the --system folder, Wine's own builds of the system DLLs);
anything else stops the deployment with its name and who imports it.

The copies in DEST that carry a COFF symbol table (the compiler's runtime
DLLs, OpenSSL's, the executable) are stripped with STRIP, the MinGW
binutils strip: nothing at run time reads those symbols or the debugging
sections that go with them, and they were nearly half of the folder. The
files copied from are left as they are.
"""

import argparse
import os
import shutil
import subprocess
import sys

import pefile

# The plugins the launcher needs: the window system, the native style and
# the reader of its ICO icon.
PLUGINS = ["platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "imageformats/qico.dll"]

# Makes the folder its own Qt prefix, so the plugins are looked for beside
# the executable and not in a folder named after the build machine.
QT_CONF = "[Paths]\nPrefix = .\nPlugins = .\n"


def imports_of(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]])
    names = []
    for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        names += [entry.dll.decode("ascii") for entry in getattr(pe, attr, [])]
    pe.close()
    return names


def has_symbol_table(path):
    """Whether a PE file still carries a COFF symbol table."""
    pe = pefile.PE(path, fast_load=True)
    header = pe.FILE_HEADER
    found = header.NumberOfSymbols != 0 or header.PointerToSymbolTable != 0
    pe.close()
    return found


def pe_files(folder):
    """Paths of the executables and DLLs below folder."""
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names
                  if f.lower().endswith((".exe", ".dll")))


def strip_symbols(folder, strip):
    """Strips the PE files below folder that carry a symbol table; what the
    program needs to run (imports, exports, relocations, resources, unwind
    data) stays. --strip-unneeded would keep the symbols that relocations
    name, and with them a symbol table."""
    for path in pe_files(folder):
        if has_symbol_table(path):
            subprocess.run([strip, "--strip-all", path], check=True)
            if has_symbol_table(path):
                sys.exit("deploy: %s kept its symbol table after %s" % (path, strip))


def index(folders):
    """{lower-case file name: path} of the DLLs in folders, first one wins."""
    found = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if name.lower().endswith(".dll"):
                found.setdefault(name.lower(), os.path.join(folder, name))
    return found


def is_system(name, system):
    lower = name.lower()
    return lower in system or lower.startswith(("api-ms-win-", "ext-ms-win-"))


def deploy(exe, plugin_root, dest, search, system_dir, strip):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    available = index(search)
    system = set(index([system_dir]))

    pending = [shutil.copy2(exe, dest)]
    for plugin in PLUGINS:
        target = os.path.join(dest, plugin)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        pending.append(shutil.copy2(os.path.join(plugin_root, plugin), target))

    placed, missing = set(), []
    while pending:
        current = pending.pop()
        for name in imports_of(current):
            lower = name.lower()
            if lower in placed:
                continue
            if lower in available:
                placed.add(lower)
                pending.append(shutil.copy2(available[lower], os.path.join(dest, name)))
            elif not is_system(name, system):
                missing.append("%s (imported by %s)" % (name, os.path.relpath(current, dest)))
    if missing:
        sys.exit("deploy: not found: " + ", ".join(sorted(set(missing))))
    strip_symbols(dest, strip)
    with open(os.path.join(dest, "qt.conf"), "w") as f:
        f.write(QT_CONF)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("plugin_root")
    parser.add_argument("dest")
    parser.add_argument("--search", action="append", default=[])
    parser.add_argument("--system", required=True)
    parser.add_argument("--strip", required=True)
    args = parser.parse_args()
    deploy(args.exe, args.plugin_root, args.dest, args.search, args.system, args.strip)


if __name__ == "__main__":
    main()
