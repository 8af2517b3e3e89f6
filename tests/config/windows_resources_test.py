#!/usr/bin/env python3
"""Reads the resources and image settings of a linked Windows executable back and checks them.

Usage: windows_resources_test.py EXE CONFIG_DIR WRESTOOL

EXE is a GUI program linked with the resource object; CONFIG_DIR is the source folder config/
(icons/ and windows/dovra.manifest). Two readers look at the image: pefile for the headers and the
resource tree, and wrestool, whose listing and raw extracts must agree with pefile. Runs on the
build machine; no wine needed.
"""

import os
import re
import struct
import subprocess
import sys
import unittest

import pefile

EXE, CONFIG_DIR, WRESTOOL = sys.argv[1:4]
ICONS_DIR = os.path.join(CONFIG_DIR, "icons")
MANIFEST = os.path.join(CONFIG_DIR, "windows", "dovra.manifest")

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ENGLISH_US = 1033
ICON_GROUP_ID = 32512

# The icon group's images in their order: pixel size and source file.
ICON_IMAGES = [
    (32, "32x32.png"),
    (16, "16x16.png"),
    (24, "24x24.png"),
    (48, "48x48.png"),
    (64, "64x64.png"),
    (256, "128x128@2x.png"),
]

VERSION_STRINGS = [
    ("CompanyName", "dovra"),
    ("FileDescription", "Dovra"),
    ("FileVersion", "0.1.0"),
    ("ProductName", "Dovra"),
    ("ProductVersion", "0.1.0"),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load_resources(pe):
    """{(type, name, language): bytes} for every leaf of the resource tree."""
    found = {}
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                key = (rtype.id if rtype.id is not None else str(rtype.name),
                       name.id if name.id is not None else str(name.name), lang.id)
                found[key] = data
    return found


def resource_directories(pe):
    """Every directory table of the resource tree, root first."""
    tables = [pe.DIRECTORY_ENTRY_RESOURCE]
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        tables.append(rtype.directory)
        tables.extend(name.directory for name in rtype.directory.entries)
    return tables


def wrestool_listing():
    out = subprocess.run([WRESTOOL, "-l", EXE], check=True, capture_output=True, text=True).stdout
    listed = set()
    for line in out.splitlines():
        m = re.match(r"--type=(\d+) --name=(\d+) --language=(\d+) ", line)
        if not m:
            raise AssertionError(f"unexpected wrestool line: {line!r}")
        listed.add(tuple(int(g) for g in m.groups()))
    return listed


def wrestool_raw(rtype, name, lang):
    return subprocess.run(
        [WRESTOOL, "-x", "--raw", f"--type={rtype}", f"--name={name}", f"--language={lang}", EXE],
        check=True, capture_output=True).stdout


def parse_icon_group(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if (reserved, kind) != (0, 1) or len(data) != 6 + 14 * count:
        raise AssertionError(f"not an icon group: {data[:6].hex()} ({len(data)} bytes)")
    return [struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i) for i in range(count)]


def png_header(data):
    """(width, height, bit depth, colour type, compression, filter, interlace) from IHDR."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("no PNG signature")
    length, tag = struct.unpack_from(">I4s", data, 8)
    if (length, tag) != (13, b"IHDR"):
        raise AssertionError("the first chunk is not IHDR")
    return struct.unpack_from(">IIBBBBB", data, 16)


def parse_version_node(data, offset=0):
    """One node of a version resource: (key, value bytes, value type, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise AssertionError(f"version node at {offset} overruns its block")
    pos = offset + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if value_type == 1 else value_length  # text: in characters
    value = data[pos:pos + value_bytes]
    pos = (pos + value_bytes + 3) & ~3
    children = []
    while pos < end:
        child, child_end = parse_version_node(data, pos)
        children.append(child)
        pos = (child_end + 3) & ~3
    return (key, value, value_type, children), end


def text_value(value):
    text = value.decode("utf-16-le")
    return text[:-1] if text.endswith("\0") else text


class Image(unittest.TestCase):
    """The image settings: GUI subsystem, 1 MiB stack reserve, no timestamps."""

    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_gui_subsystem(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_main_thread_stack_reserve_is_1_mib(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.SizeOfStackReserve, 1024 * 1024)

    def test_no_timestamp_anywhere(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        for table in resource_directories(self.pe):
            self.assertEqual(table.struct.TimeDateStamp, 0)
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG", []):
            self.assertEqual(entry.struct.TimeDateStamp, 0)


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)
        cls.resources = load_resources(cls.pe)

    def group(self):
        return parse_icon_group(self.resources[(RT_GROUP_ICON, ICON_GROUP_ID, ENGLISH_US)])

    def test_exactly_the_icons_group_version_and_manifest_in_english_us(self):
        expected = {(RT_ICON, entry[7], ENGLISH_US) for entry in self.group()}
        expected |= {(RT_GROUP_ICON, ICON_GROUP_ID, ENGLISH_US), (RT_VERSION, 1, ENGLISH_US),
                     (RT_MANIFEST, 1, ENGLISH_US)}
        self.assertEqual(set(self.resources), expected)

    def test_wrestool_lists_and_extracts_the_same_resources(self):
        self.assertEqual(wrestool_listing(), set(self.resources))
        for (rtype, name, lang), data in self.resources.items():
            with self.subTest(type=rtype, name=name):
                self.assertEqual(wrestool_raw(rtype, name, lang), data)

    def test_icon_group_holds_the_six_png_files_in_order(self):
        group = self.group()
        self.assertEqual(len(group), len(ICON_IMAGES))
        for entry, (size, file_name) in zip(group, ICON_IMAGES):
            with self.subTest(image=file_name):
                width, height, colours, reserved, planes, bits, length, icon_id = entry
                side = 0 if size == 256 else size
                self.assertEqual((width, height, colours, reserved), (side, side, 0, 0))
                self.assertEqual((planes, bits), (1, 32))
                image = self.resources[(RT_ICON, icon_id, ENGLISH_US)]
                self.assertEqual(length, len(image))
                self.assertEqual(png_header(image), (size, size, 8, 6, 0, 0, 0))
                self.assertEqual(image, read(os.path.join(ICONS_DIR, file_name)))

    def test_icon_group_equals_the_packaged_icon_file(self):
        # icon.ico (the same images in the same order) is what the other platforms' packages
        # carry; the group is its directory with resource ids in place of file offsets.
        ico = read(os.path.join(ICONS_DIR, "icon.ico"))
        count = struct.unpack_from("<H", ico, 4)[0]
        group = self.group()
        self.assertEqual(count, len(group))
        for i, entry in enumerate(group):
            ico_entry = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
            self.assertEqual(entry[:7], ico_entry[:7])
            image = ico[ico_entry[7]:ico_entry[7] + ico_entry[6]]
            self.assertEqual(self.resources[(RT_ICON, entry[7], ENGLISH_US)], image)

    def test_manifest_is_the_file(self):
        manifest = self.resources[(RT_MANIFEST, 1, ENGLISH_US)]
        self.assertEqual(len(manifest), 334)
        self.assertEqual(manifest, read(MANIFEST))

    def test_version_fixed_part(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(fixed.Signature, 0xFEEF04BD)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x0000_0006, 0))  # 0.6.0.0
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x0000_0006, 0))
        self.assertEqual((fixed.FileFlags, fixed.FileFlagsMask), (0, 0x3F))
        self.assertEqual(fixed.FileOS, 0x40004)
        self.assertEqual((fixed.FileType, fixed.FileSubtype), (1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))

    def test_version_strings_and_translation(self):
        block = self.resources[(RT_VERSION, 1, ENGLISH_US)]
        root, end = parse_version_node(block)
        self.assertEqual(end, len(block))
        key, fixed, _, blocks = root
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(len(fixed), 52)
        self.assertEqual([block[0] for block in blocks], ["StringFileInfo", "VarFileInfo"])

        tables = blocks[0][3]
        self.assertEqual(len(tables), 1)
        table_key, _, _, strings = tables[0]
        self.assertEqual((int(table_key[:4], 16), int(table_key[4:], 16)), (0x0000, 0x04B0))
        self.assertEqual([(name, value_type, text_value(value)) for name, value, value_type, _
                          in strings], [(name, 1, text) for name, text in VERSION_STRINGS])

        variables = blocks[1][3]
        self.assertEqual([(name, value) for name, value, _, _ in variables],
                         [("Translation", struct.pack("<HH", 0x0000, 0x04B0))])

        # pefile reads the same strings.
        string_tables = [t for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo"
                         for t in info.StringTable]
        self.assertEqual(
            {k.decode(): v.decode() for k, v in string_tables[0].entries.items()},
            dict(VERSION_STRINGS))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
