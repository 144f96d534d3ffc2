#!/usr/bin/env python3
"""Compile launcher.rc with windres and check the resulting .res byte by byte.

Usage:
  python3 tests/resources/check_windows_resources.py \
      --windres /usr/bin/x86_64-w64-mingw32-windres \
      --rc launcher/resources/launcher.rc --workdir BUILD/tests/resources

Each option may also come from the environment (WINDRES, WINDRES_CPP,
RC_FILE, WORKDIR); anything after the known options goes to unittest
(e.g. -v, a test name).
Only the work directory is written to.  The .res file format is parsed here
directly, so the checks do not depend on any resource tool's own reader.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
ICON_SCRIPT = os.path.join(REPO_ROOT, "scripts", "make-icon.py")

WINDRES_PACKAGE = "binutils-mingw-w64-x86-64"

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US, LANG_NEUTRAL = 0x0409, 0x0000

ICON_SIZE = 96
ICON_IMAGE_BYTES = 40 + ICON_SIZE * ICON_SIZE * 4 + (ICON_SIZE // 8) * ICON_SIZE
ICON_FILE_BYTES = 6 + 16 + ICON_IMAGE_BYTES

# (type, name) -> language of every resource the script must produce.
EXPECTED_RESOURCES = {
    (RT_ICON, 1): LANG_EN_US,
    (RT_GROUP_ICON, "IDI_ICON1"): LANG_EN_US,
    (RT_VERSION, 1): LANG_EN_US,
    (RT_MANIFEST, 1): LANG_NEUTRAL,
}

VERSION_1_0_1_1 = (0x00010000, 0x00010001)

# VS_FIXEDFILEINFO field -> expected value, in structure order.
EXPECTED_FIXED_INFO = [
    ("dwSignature", 0xFEEF04BD),
    ("dwStrucVersion", 0x00010000),
    ("dwFileVersionMS", VERSION_1_0_1_1[0]),
    ("dwFileVersionLS", VERSION_1_0_1_1[1]),
    ("dwProductVersionMS", VERSION_1_0_1_1[0]),
    ("dwProductVersionLS", VERSION_1_0_1_1[1]),
    ("dwFileFlagsMask", 0),
    ("dwFileFlags", 0),
    ("dwFileOS", 0x00040004),
    ("dwFileType", 1),
    ("dwFileSubtype", 0),
    ("dwFileDateMS", 0),
    ("dwFileDateLS", 0),
]

STRING_TABLE_KEY = "040904E4"
EXPECTED_STRINGS = [
    ("CompanyName", "Tallyframe Project"),
    ("FileDescription", "Tallyframe-Updater (Launcher/Updater)"),
    ("FileVersion", "1.0.1.1"),
    ("InternalName", "Tallyframe-Updater"),
    ("LegalCopyright", "Copyright (C) 2026 Tallyframe Project"),
    ("LegalTrademarks1", "Tallyframe is a trademark of the Tallyframe Project"),
    ("OriginalFilename", "Tallyframe-Updater"),
    ("ProductName", "Tallyframe-Updater"),
    ("ProductVersion", "1.0.1.1"),
]
EXPECTED_TRANSLATION = (0x0000, 1252)

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS_IDS = [
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10
]
# Every element of the manifest in document order: anything added or
# removed (assemblyIdentity, dependency, DPI settings...) changes this list.
EXPECTED_MANIFEST_ELEMENTS = [
    ASM_V1 + "assembly",
    ASM_V3 + "trustInfo",
    ASM_V3 + "security",
    ASM_V3 + "requestedPrivileges",
    ASM_V3 + "requestedExecutionLevel",
    COMPAT + "compatibility",
    COMPAT + "application",
] + [COMPAT + "supportedOS"] * len(SUPPORTED_OS_IDS)

CONFIG = {}


def align4(n):
    return (n + 3) & ~3


# ---------------------------------------------------------------- .res reader

def read_utf16z(data, pos):
    """Read a NUL-terminated UTF-16LE string; return (text, position after)."""
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
        if end + 2 > len(data):
            raise ValueError("unterminated UTF-16 string at %d" % pos)
    return data[pos:end].decode("utf-16-le"), end + 2


def read_name_or_ordinal(data, pos):
    """A TYPE/NAME field: 0xFFFF followed by an ordinal, or a string."""
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    return read_utf16z(data, pos)


def parse_res(data):
    """Split a .res file into a list of resource records (dicts)."""
    records = []
    pos = 0
    while pos < len(data):
        data_size, header_size = struct.unpack_from("<II", data, pos)
        rtype, p = read_name_or_ordinal(data, pos + 8)
        name, p = read_name_or_ordinal(data, p)
        p = align4(p)
        data_version, flags, lang, version, characteristics = \
            struct.unpack_from("<IHHII", data, p)
        if p + 16 != pos + header_size:
            raise ValueError("header size mismatch at %d" % pos)
        start = pos + header_size
        if start + data_size > len(data):
            raise ValueError("resource data overruns the file at %d" % pos)
        records.append({
            "type": rtype, "name": name, "lang": lang,
            "header_size": header_size, "data_version": data_version,
            "flags": flags, "version": version,
            "characteristics": characteristics,
            "data": data[start:start + data_size],
        })
        pos = align4(start + data_size)
    return records


def parse_version_node(data, pos=0):
    """Parse one VS_VERSIONINFO-style node and, recursively, its children.

    Returns a dict with key, type, value (str for text, bytes for binary)
    and children; text values keep their terminating NUL so its presence
    can be checked.
    """
    length, value_length, vtype = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    if length < 6 or end > len(data):
        raise ValueError("bad node length %d at %d" % (length, pos))
    key, p = read_utf16z(data, pos + 6)
    p = align4(p)
    value_bytes = value_length * 2 if vtype == 1 else value_length
    raw = data[p:p + value_bytes]
    if p + value_bytes > end:
        raise ValueError("value of %r overruns its node" % key)
    value = raw.decode("utf-16-le") if vtype == 1 else raw
    p = align4(p + value_bytes)
    children = []
    while p < end:
        child, p = parse_version_node(data, p)
        if p > end:
            raise ValueError("child of %r overruns its node" % key)
        children.append(child)
    return {"key": key, "type": vtype, "value": value,
            "children": children}, align4(end)


# ------------------------------------------------------------------ helpers

def require_tool(path, package, what):
    if not path or not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise AssertionError(
            "%s not found (%r): install the Debian package %s "
            "(apt-get install %s)" % (what, path, package, package))


def compile_rc():
    """Run windres on the script; return the bytes of the .res file."""
    require_tool(CONFIG["windres"], WINDRES_PACKAGE, "windres")
    require_tool(CONFIG["cpp"], "cpp", "C preprocessor")
    out = os.path.join(CONFIG["workdir"], "launcher.res")
    if os.path.exists(out):
        os.remove(out)
    cmd = [CONFIG["windres"],
           "--preprocessor=" + CONFIG["cpp"],
           "--preprocessor-arg=-xc", "--preprocessor-arg=-DRC_INVOKED",
           "-O", "res", "-i", CONFIG["rc"], "-o", out]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          cwd=CONFIG["workdir"])
    if proc.returncode != 0:
        raise AssertionError("windres failed (%d): %s\n%s" % (
            proc.returncode, " ".join(cmd), proc.stdout.decode(errors="replace")))
    with open(out, "rb") as f:
        return f.read()


def icon_path():
    return os.path.join(os.path.dirname(CONFIG["rc"]), "icon.ico")


def manifest_path():
    return os.path.join(os.path.dirname(CONFIG["rc"]), "launcher.manifest")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# -------------------------------------------------------------------- tests

class CompiledResources(unittest.TestCase):
    """Resources as windres compiles them from launcher.rc."""

    @classmethod
    def setUpClass(cls):
        records = parse_res(compile_rc())
        cls.first = records[0]
        cls.by_key = {(r["type"], r["name"]): r for r in records[1:]}
        cls.keys = [(r["type"], r["name"]) for r in records[1:]]

    def resource(self, rtype, name):
        key = (rtype, name)
        self.assertIn(key, self.by_key, "resource %r missing" % (key,))
        return self.by_key[key]

    def test_leading_empty_record(self):
        self.assertEqual((self.first["type"], self.first["name"],
                          self.first["header_size"], self.first["data"]),
                         (0, 0, 32, b""))

    def test_exactly_the_expected_resources_and_languages(self):
        self.assertEqual(len(self.keys), len(set(self.keys)),
                         "duplicate resources: %r" % self.keys)
        self.assertEqual(set(self.keys), set(EXPECTED_RESOURCES))
        for key, lang in EXPECTED_RESOURCES.items():
            with self.subTest(resource=key):
                self.assertEqual(self.by_key[key]["lang"], lang,
                                 "language 0x%04x" % self.by_key[key]["lang"])

    def test_icon_image_is_the_icon_file_bitmap(self):
        data = self.resource(RT_ICON, 1)["data"]
        self.assertEqual(len(data), ICON_IMAGE_BYTES)
        self.assertEqual(data, read_file(icon_path())[22:])

    def test_icon_group_directory(self):
        data = self.resource(RT_GROUP_ICON, "IDI_ICON1")["data"]
        self.assertEqual(len(data), 6 + 14)
        self.assertEqual(struct.unpack_from("<HHH", data, 0), (0, 1, 1))
        entry = struct.unpack_from("<BBBBHHIH", data, 6)
        self.assertEqual(entry, (96, 96, 0, 0, 1, 32, ICON_IMAGE_BYTES, 1))

    def version_root(self):
        data = self.resource(RT_VERSION, 1)["data"]
        root, end = parse_version_node(data)
        self.assertEqual(end, align4(len(data)), "trailing bytes after root")
        return root

    def test_version_fixed_info(self):
        root = self.version_root()
        self.assertEqual((root["key"], root["type"]), ("VS_VERSION_INFO", 0))
        self.assertEqual(len(root["value"]), 52)
        values = struct.unpack("<13I", root["value"])
        for (field, expected), actual in zip(EXPECTED_FIXED_INFO, values):
            with self.subTest(field=field):
                self.assertEqual(actual, expected,
                                 "%s = 0x%x" % (field, actual))

    def test_version_blocks(self):
        root = self.version_root()
        self.assertEqual([c["key"] for c in root["children"]],
                         ["StringFileInfo", "VarFileInfo"])

    def test_version_strings(self):
        string_info = self.version_root()["children"][0]
        self.assertEqual([t["key"] for t in string_info["children"]],
                         [STRING_TABLE_KEY])
        entries = string_info["children"][0]["children"]
        self.assertEqual([e["key"] for e in entries],
                         [k for k, _ in EXPECTED_STRINGS])
        for entry, (key, value) in zip(entries, EXPECTED_STRINGS):
            with self.subTest(key=key):
                self.assertEqual(entry["type"], 1, "not a text value")
                self.assertEqual(entry["value"], value + "\0")
                self.assertEqual(entry["children"], [])

    def test_translation(self):
        var_info = self.version_root()["children"][1]
        self.assertEqual(len(var_info["children"]), 1)
        translation = var_info["children"][0]
        self.assertEqual((translation["key"], translation["type"]),
                         ("Translation", 0))
        self.assertEqual(len(translation["value"]), 4)
        self.assertEqual(struct.unpack("<HH", translation["value"]),
                         EXPECTED_TRANSLATION)

    def test_manifest(self):
        data = self.resource(RT_MANIFEST, 1)["data"]
        self.assertEqual(data, read_file(manifest_path()))
        root = ET.fromstring(data)
        self.assertEqual([e.tag for e in root.iter()],
                         EXPECTED_MANIFEST_ELEMENTS)
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})
        level = root.find(".//" + ASM_V3 + "requestedExecutionLevel")
        self.assertEqual(level.attrib, {"level": "asInvoker"},
                         "only level=asInvoker, no uiAccess")
        ids = [e.attrib for e in root.iter(COMPAT + "supportedOS")]
        self.assertEqual(ids, [{"Id": i} for i in SUPPORTED_OS_IDS])


class IconFile(unittest.TestCase):
    """The icon file itself and the script that draws it."""

    @classmethod
    def setUpClass(cls):
        cls.data = read_file(icon_path())

    def test_layout(self):
        data = self.data
        self.assertEqual(len(data), ICON_FILE_BYTES)
        self.assertEqual(struct.unpack_from("<HHH", data, 0), (0, 1, 1))
        self.assertEqual(struct.unpack_from("<BBBBHHII", data, 6),
                         (96, 96, 0, 0, 1, 32, ICON_IMAGE_BYTES, 22))
        header = struct.unpack_from("<IiiHHIIiiII", data, 22)
        self.assertIn(header[6], (0, ICON_IMAGE_BYTES - 40), "biSizeImage")
        self.assertEqual(header[:6] + header[7:],
                         (40, 96, 192, 1, 32, 0, 0, 0, 0, 0))

    def pixels_and_mask(self):
        """Yield (x, y_from_bottom, alpha, mask_bit) for every pixel."""
        colour = 22 + 40
        mask = colour + ICON_SIZE * ICON_SIZE * 4
        stride = ((ICON_SIZE + 31) // 32) * 4
        for y in range(ICON_SIZE):
            for x in range(ICON_SIZE):
                alpha = self.data[colour + (y * ICON_SIZE + x) * 4 + 3]
                byte = self.data[mask + y * stride + x // 8]
                yield x, y, alpha, (byte >> (7 - x % 8)) & 1

    def test_mask_matches_alpha(self):
        wrong = [(x, y) for x, y, alpha, bit in self.pixels_and_mask()
                 if bit != (alpha == 0)]
        self.assertEqual(wrong, [], "mask bit disagrees with alpha")

    def test_has_transparent_corners_and_opaque_centre(self):
        alpha = {(x, y): a for x, y, a, _ in self.pixels_and_mask()}
        for corner in [(0, 0), (95, 0), (0, 95), (95, 95)]:
            self.assertEqual(alpha[corner], 0, "corner %r" % (corner,))
        self.assertEqual(alpha[(48, 48)], 255)

    def test_generator_reproduces_the_file(self):
        out = os.path.join(CONFIG["workdir"], "icon.ico")
        if os.path.exists(out):
            os.remove(out)
        subprocess.run([sys.executable, ICON_SCRIPT, out], check=True)
        self.assertEqual(read_file(out), self.data,
                         "scripts/make-icon.py output differs from icon.ico")


def parse_config(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windres", default=os.environ.get(
        "WINDRES", shutil.which("x86_64-w64-mingw32-windres")))
    parser.add_argument("--cpp", default=os.environ.get(
        "WINDRES_CPP", shutil.which("cpp")))
    parser.add_argument("--rc", default=os.environ.get(
        "RC_FILE", os.path.join(REPO_ROOT, "launcher", "resources",
                                "launcher.rc")))
    parser.add_argument("--workdir", default=os.environ.get("WORKDIR"))
    args, rest = parser.parse_known_args(argv[1:])
    if not args.workdir:
        parser.error("--workdir (or WORKDIR) is required")
    os.makedirs(args.workdir, exist_ok=True)
    CONFIG.update(windres=args.windres, cpp=args.cpp,
                  rc=os.path.abspath(args.rc),
                  workdir=os.path.abspath(args.workdir))
    return [argv[0]] + rest


if __name__ == "__main__":
    unittest.main(argv=parse_config(sys.argv))
