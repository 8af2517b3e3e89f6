#!/usr/bin/env python3
"""The Linux desktop files and the installed tree of the program.

    linux_package_test.py desktop SOURCE_DIR APP_ID VERSION
    linux_package_test.py install CMAKE BUILD_DIR APP_ID PROGRAM_DIR EXTENSION_DIR

`desktop` validates the desktop entry and the AppStream file and checks that they name the
application, its window class and the version as the build does. `install` installs the build
into a temporary prefix and checks what lands there.
"""

import configparser
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ARGS = []


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class DesktopFiles(unittest.TestCase):
    def setUp(self):
        source, self.app_id, self.version = ARGS
        linux = pathlib.Path(source) / "config" / "linux"
        self.desktop = linux / f"{self.app_id}.desktop"
        self.metainfo = linux / f"{self.app_id}.metainfo.xml"
        self.changelog = linux / "changelog"

    def test_validators_accept_the_files(self):
        for command in (["desktop-file-validate", str(self.desktop)],
                        ["appstreamcli", "validate", "--no-net", str(self.metainfo)]):
            result = run(*command)
            self.assertEqual(result.returncode, 0, f"{' '.join(command)}:\n{result.stdout}")

    def test_desktop_entry_names_the_program_and_its_window(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.desktop, encoding="utf-8")
        entry = parser["Desktop Entry"]
        self.assertEqual(entry["Exec"], "dovra %u")
        self.assertEqual(entry["Icon"], self.app_id)
        # The window groups with its entry only when the class is the one the program sets.
        self.assertEqual(entry["StartupWMClass"], self.app_id)
        self.assertIn("x-scheme-handler/dovra", entry["MimeType"].split(";"))

    def test_metainfo_and_changelog_match_the_build(self):
        root = ET.parse(self.metainfo).getroot()
        self.assertEqual(root.findtext("id"), self.app_id)
        self.assertEqual(root.findtext("launchable"), f"{self.app_id}.desktop")
        self.assertEqual(root.findtext("provides/binary"), "dovra")
        releases = [r.get("version") for r in root.iterfind("releases/release")]
        self.assertEqual(releases[:1], [self.version], "the newest release comes first")
        first = self.changelog.read_text(encoding="utf-8").splitlines()[0]
        self.assertTrue(first.startswith(f"dovra ({self.version}) "), first)


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    return struct.unpack(">II", data[16:24])


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cmake, build, cls.app_id, cls.program_dir, cls.extension_dir = ARGS
        cls.temp = tempfile.TemporaryDirectory(prefix="dovra-install-")
        cls.prefix = pathlib.Path(cls.temp.name)
        result = run(cmake, "--install", build, "--prefix", str(cls.prefix))
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}")
        cls.files = sorted(p.relative_to(cls.prefix).as_posix()
                           for p in cls.prefix.rglob("*") if not p.is_dir())

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_program_and_extension_where_the_program_looks(self):
        program = self.prefix / self.program_dir / "dovra"
        self.assertTrue(os.access(program, os.X_OK), self.files)
        extension = self.prefix / self.extension_dir / "libdovra_bridge_extension.so"
        self.assertTrue(extension.is_file(), self.files)
        # WebKit loads every module in the folder: the extension is alone there.
        self.assertEqual([p.name for p in extension.parent.iterdir()], [extension.name])
        self.assertFalse([f for f in self.files if "dovra-test" in f], self.files)
        self.assertFalse([f for f in self.files if f.endswith((".a", ".h", ".hpp"))], self.files)

    def test_icons_have_the_size_of_their_folder(self):
        icons = [f for f in self.files if f.startswith("share/icons/")]
        sizes = set()
        for icon in icons:
            parts = pathlib.PurePosixPath(icon).parts
            self.assertEqual(parts[2], "hicolor", icon)
            self.assertEqual(parts[4:], ("apps", f"{self.app_id}.png"), icon)
            width, height = png_size(self.prefix / icon)
            self.assertEqual(parts[3], f"{width}x{height}", icon)
            sizes.add(width)
        self.assertEqual(sizes, {16, 24, 32, 48, 64, 128, 256})

    def test_appstream_accepts_the_installed_tree(self):
        # Checks the metainfo file against the installed desktop entry and icons.
        result = run("appstreamcli", "validate-tree", "--no-net", str(self.prefix))
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    mode, ARGS[:] = sys.argv[1], sys.argv[2:]
    case = {"desktop": DesktopFiles, "install": InstallTree}[mode]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
