#!/usr/bin/env python3
"""Checks what the Windows executable carries: its imports and its resources.

Reads the built file itself (resources through icoutils' wrestool, imports
through the cross binutils' objdump), so it needs no Windows to run.
"""

import argparse
import struct
import xml.etree.ElementTree as ET
import subprocess
import sys
import unittest

EXE = None
OBJDUMP = None

# Windows' known DLLs, which it loads from System32 whatever the search order.
# Any other DLL imported would be looked for in the executable's folder first,
# where a planted one would run in the process: bcrypt.dll is loaded by its
# full path instead.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll",
               "ntdll.dll"}


def resource(rtype, name):
    out = subprocess.run(["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}", EXE],
                         capture_output=True, check=True).stdout
    if not out:
        raise AssertionError(f"no resource of type {rtype} named {name}")
    return out


def parse_version_block(data, offset=0):
    """One VS_VERSIONINFO-style block: (key, value bytes, children, total length)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + value_bytes]
    pos = (pos + value_bytes + 3) & ~3
    children = []
    while pos < end:
        child = parse_version_block(data, pos)
        children.append(child)
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


class PeFile(unittest.TestCase):
    def test_imports_only_system_dlls(self):
        dump = subprocess.run([OBJDUMP, "-p", EXE], capture_output=True, text=True,
                              check=True).stdout
        dlls = {l.split(":", 1)[1].strip().lower() for l in dump.splitlines()
                if "DLL Name:" in l}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS, dlls - SYSTEM_DLLS)

    def test_icon_group(self):
        group = resource(14, "MAINICON")
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind), (0, 1))
        entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
        sizes = sorted((w or 256, h or 256, bits) for w, h, _, _, _, bits, _, _ in entries)
        self.assertEqual(sizes, [(s, s, 32) for s in (16, 32, 48, 64, 128)])
        for entry in entries:
            image = resource(3, entry[7])
            self.assertEqual(len(image), entry[6])
            header_size, width, height, _, bits = struct.unpack_from("<IiiHH", image)
            self.assertEqual((header_size, width, height, bits),
                             (40, entry[0], 2 * entry[1], 32))

    def test_version(self):
        key, fixed, children, _ = parse_version_block(resource(16, 1))
        self.assertEqual(key, "VS_VERSION_INFO")
        fields = struct.unpack_from("<13I", fixed)
        self.assertEqual(fields[0], 0xFEEF04BD)
        self.assertEqual((fields[2] >> 16, fields[2] & 0xffff, fields[3] >> 16, fields[3] & 0xffff),
                         (1, 0, 0, 0), "FILEVERSION")
        self.assertEqual((fields[4] >> 16, fields[4] & 0xffff, fields[5] >> 16, fields[5] & 0xffff),
                         (1, 0, 0, 0), "PRODUCTVERSION")
        self.assertEqual(fields[9], 1, "FILETYPE VFT_APP")
        blocks = {child[0]: child for child in children}
        tables = blocks["StringFileInfo"][2]
        self.assertEqual([t[0] for t in tables], ["040904B0"])
        strings = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in tables[0][2]}
        self.assertEqual(strings["FileVersion"], "1.0.0")
        self.assertEqual(strings["ProductVersion"], "1.0.0")
        self.assertEqual(strings["OriginalFilename"], "checksum.exe")
        for field in ("CompanyName", "FileDescription", "InternalName", "LegalCopyright",
                      "ProductName"):
            self.assertTrue(strings.get(field), field)
        self.assertIn("MIT licence", strings["LegalCopyright"])
        translation = blocks["VarFileInfo"][2][0]
        self.assertEqual(translation[0], "Translation")
        self.assertEqual(struct.unpack("<HH", translation[1]), (0x0409, 1200))

    def test_manifest(self):
        # Windows refuses to start an executable whose manifest it cannot
        # parse, so every element is checked with its namespace.
        data = resource(24, 1)
        self.assertTrue(data.startswith(b"<?xml"), "UTF-8 text without a byte-order mark")
        data.decode("utf-8")
        root = ET.fromstring(data)
        asm_v1 = "{urn:schemas-microsoft-com:asm.v1}"
        asm_v3 = "{urn:schemas-microsoft-com:asm.v3}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        self.assertEqual(root.tag, asm_v1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        levels = root.findall(f"{asm_v3}trustInfo/{asm_v3}security/{asm_v3}requestedPrivileges/"
                              f"{asm_v3}requestedExecutionLevel")
        self.assertEqual([(l.get("level"), l.get("uiAccess")) for l in levels],
                         [("asInvoker", "false")])
        ids = [os.get("Id") for os in root.findall(f"{compat}compatibility/{compat}application/"
                                                   f"{compat}supportedOS")]
        self.assertEqual(ids, ["{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",   # Windows 7
                               "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",   # Windows 8
                               "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",   # Windows 8.1
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # Windows 10 and 11
        aware = root.findall(f"{asm_v3}application/{asm_v3}windowsSettings/{settings}longPathAware")
        self.assertEqual([a.text for a in aware], ["true"])


def main():
    global EXE, OBJDUMP
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    args, rest = parser.parse_known_args()
    EXE, OBJDUMP = args.exe, args.objdump
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
