#!/usr/bin/python3
"""The resources of the built Velkor.exe programs, read back from the files.

Each program's application manifest and version resource is read with
Debian's python3-pefile and checked, element by element and field by field,
against what Windows must find there: the manifest decides how Windows runs
the program (no virtualised writes, sharp boxes, long paths), the version is
what Explorer's Properties show.  The version expected is the one written in
CMakeLists.txt's project() line.

    velkor-rc_test.py --cmakelists CMakeLists.txt \\
        --exe32 build-windows/Velkor.exe --exe64 build-windows64/Velkor.exe

Exits 77, after one line saying what is missing, without python3-pefile.
"""

import argparse
import re
import sys
import unittest
import xml.etree.ElementTree as ET

SKIPPED = 77
OPTIONS = None
pefile = None

RT_MANIFEST = 24
RT_VERSION = 16
# The manifest Windows reads when it starts the program.
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

NS = {
    "asmv1": "urn:schemas-microsoft-com:asm.v1",
    "asmv3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}

# Each element of the manifest: where it stands (a name in another namespace
# is ignored by Windows), its attributes, all of them, and its text.
MANIFEST_ELEMENTS = [
    ("execution level: as the user who starts it, no virtualisation",
     "asmv3:trustInfo/asmv3:security/asmv3:requestedPrivileges/"
     "asmv3:requestedExecutionLevel",
     {"level": "asInvoker", "uiAccess": "false"}, ""),
    ("DPI awareness, Windows Vista to 10 1511",
     "asmv3:application/asmv3:windowsSettings/ws2005:dpiAware",
     {}, "true/pm"),
    ("DPI awareness, Windows 10 1607 on",
     "asmv3:application/asmv3:windowsSettings/ws2016:dpiAwareness",
     {}, "PerMonitorV2, PerMonitor"),
    ("long paths",
     "asmv3:application/asmv3:windowsSettings/ws2016:longPathAware",
     {}, "true"),
    ("Common Controls 6",
     "asmv1:dependency/asmv1:dependentAssembly/asmv1:assemblyIdentity",
     {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
      "version": "6.0.0.0", "processorArchitecture": "*",
      "publicKeyToken": "6595b64144ccf1df", "language": "*"}, ""),
]

SUPPORTED_OS = [
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
]

IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
VFT_APP = 1
VOS_NT_WINDOWS32 = 0x40004


def project_version():
    """The version as written in CMakeLists.txt's project() line."""
    with open(OPTIONS.cmakelists, encoding="utf-8") as f:
        found = re.search(r"^project\(velkor VERSION ([0-9.]+)[ )]", f.read(),
                          re.MULTILINE)
    if not found:
        raise AssertionError(OPTIONS.cmakelists + " has no project() version")
    return found.group(1)


def programs():
    """(what, path, PE machine) of each program."""
    return [("32-bit", OPTIONS.exe32, 0x14C), ("64-bit", OPTIONS.exe64, 0x8664)]


def resources(pe, kind):
    """{(id, language): bytes} of every resource of one type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id != kind:
            continue
        for name in entry.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[(name.id, language.id)] = pe.get_data(
                    data.OffsetToData, data.Size)
    return found


class Resources(unittest.TestCase):

    def test_program(self):
        for what, path, machine in programs():
            with self.subTest(what):
                pe = pefile.PE(path)
                self.assertEqual(hex(pe.FILE_HEADER.Machine), hex(machine))
                self.assertEqual(pe.OPTIONAL_HEADER.Subsystem,
                                 IMAGE_SUBSYSTEM_WINDOWS_GUI)

    def test_manifest(self):
        for what, path, _ in programs():
            with self.subTest(what):
                manifests = resources(pefile.PE(path), RT_MANIFEST)
                # One manifest, the one read at the program's start.
                self.assertEqual(
                    [name for name, _ in manifests],
                    [CREATEPROCESS_MANIFEST_RESOURCE_ID])
                root = ET.fromstring(list(manifests.values())[0])
                self.assertEqual(root.tag, "{%s}assembly" % NS["asmv1"])
                self.assertEqual(root.get("manifestVersion"), "1.0")
                for element, place, attributes, text in MANIFEST_ELEMENTS:
                    with self.subTest(element):
                        found = root.findall(place, NS)
                        self.assertEqual(len(found), 1, place)
                        self.assertEqual(dict(found[0].attrib), attributes)
                        self.assertEqual((found[0].text or "").strip(), text)
                self.assertEqual(
                    [os.get("Id") for os in root.findall(
                        "compat:compatibility/compat:application/"
                        "compat:supportedOS", NS)],
                    SUPPORTED_OS)
                # Arguments and names stay in the ANSI code page.
                self.assertEqual(
                    [e.tag for e in root.iter()
                     if e.tag.endswith("}activeCodePage")], [])

    def test_version(self):
        version = project_version()
        numbers = [int(n) for n in version.split(".")] + [0, 0, 0]
        most = numbers[0] << 16 | numbers[1]
        least = numbers[2] << 16 | numbers[3]
        for what, path, _ in programs():
            with self.subTest(what):
                pe = pefile.PE(path)
                self.assertEqual(len(resources(pe, RT_VERSION)), 1)
                fixed = pe.VS_FIXEDFILEINFO[0]
                self.assertEqual(
                    [hex(fixed.FileVersionMS), hex(fixed.FileVersionLS),
                     hex(fixed.ProductVersionMS), hex(fixed.ProductVersionLS),
                     fixed.FileFlags, fixed.FileType, hex(fixed.FileOS)],
                    [hex(most), hex(least), hex(most), hex(least), 0, VFT_APP,
                     hex(VOS_NT_WINDOWS32)])
                tables = {}
                translations = []
                for info in pe.FileInfo[0]:
                    if info.Key == b"StringFileInfo":
                        for table in info.StringTable:
                            tables[table.LangID] = {
                                k.decode(): v.decode()
                                for k, v in table.entries.items()}
                    elif info.Key == b"VarFileInfo":
                        translations += [v.entry for v in info.Var]
                self.assertEqual(tables, {b"040904B0": {
                    "CompanyName": "The Velkor developers",
                    "FileDescription":
                        "Velkor: overwrites bytes inside existing files",
                    "FileVersion": version,
                    "InternalName": "Velkor",
                    "LegalCopyright": "Copyright 2026 The Velkor developers",
                    "OriginalFilename": "Velkor.exe",
                    "ProductName": "Velkor",
                    "ProductVersion": version,
                }})
                # U.S. English, Unicode: the table above.
                self.assertEqual(translations,
                                 [{b"Translation": "0x0409 0x04b0"}])


def main():
    global OPTIONS, pefile
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmakelists", required=True)
    parser.add_argument("--exe32", required=True)
    parser.add_argument("--exe64", required=True)
    OPTIONS, rest = parser.parse_known_args()
    try:
        import pefile as module
    except ImportError:
        print("SKIPPED: python3-pefile is not installed")
        return SKIPPED
    pefile = module
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False,
                            verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
