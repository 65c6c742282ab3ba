"""The built ostrel.dll's export and import tables, read with objdump -p,
and how its code treats the caller's stack.

The expected exports come from src/exports/ostrel.def, so the test follows
the exports as they are added; the .def itself must keep every name at its
final ordinal.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import wine

DEF_FILE = wine.SOURCE_DIR / "src" / "exports" / "ostrel.def"

# Ordinals are part of the interface: never renumbered, never reused. The
# second number is the argument bytes each stdcall export removes.
FINAL_EXPORTS = {
    "CancelDownload": (1, 0),
    "DownloadFileW": (2, 24),
    "FinishDownload": (3, 0),
    "GetDownloadProgress": (4, 8),
    "GetDownloadStatus": (5, 0),
    "GetRemoteFileSizeW": (6, 8),
    "StartDownloadW": (7, 16),
}

SYSTEM_DLLS = {"kernel32.dll", "winhttp.dll", "msvcrt.dll"}
MINGW_RUNTIME = re.compile(r"^(libstdc\+\+|libgcc_s|libwinpthread|libssp)",
                           re.IGNORECASE)

EAT_ENTRY = re.compile(r"^\s*\[\s*(\d+)\]\s+\+base\[\s*(\d+)\]\s+"
                       r"([0-9a-fA-F]+)\s+(Export|Forwarder) RVA(.*)$")
NAME_ENTRY = re.compile(r"^\s*\[\s*(\d+)\]\s+"
                        r"(?:\+base\[\s*(\d+)\]\s+[0-9a-fA-F]+\s+)?(\S+)\s*$")
PLAIN_NAME = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
# "Name @N" or "Name = Symbol @N", where Symbol may be a stdcall "Name@bytes".
DEF_EXPORT = re.compile(r"([A-Za-z_]\w*)(?:\s*=\s*([A-Za-z_]\w*(?:@\d+)?))?"
                        r"\s+@(\d+)")


def objdump() -> str:
    return (os.environ.get("OSTREL_OBJDUMP")
            or shutil.which("i686-w64-mingw32-objdump") or "objdump")


def run_objdump(*args: str) -> str:
    done = subprocess.run([objdump(), *args], capture_output=True, text=True,
                          timeout=120, check=True)
    return done.stdout


def read_private_headers(path: Path) -> str:
    return run_objdump("-p", str(path))


def read_definition(path: Path = DEF_FILE):
    """(library, {export: ordinal}, {export: internal symbol}) of a .def."""
    library = None
    exports = {}
    symbols = {}
    in_exports = False
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split(";", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "LIBRARY":
            library = words[1].strip('"')
            in_exports = False
        elif words[0] == "EXPORTS":
            in_exports = True
        elif in_exports:
            match = DEF_EXPORT.fullmatch(line)
            if not match:
                raise ValueError(f"{path}:{number}: not 'Name [= Symbol] "
                                 f"@ordinal': {raw}")
            name, ordinal = match.group(1), int(match.group(3))
            if name in exports or ordinal in exports.values():
                raise ValueError(f"{path}:{number}: listed twice: {raw}")
            exports[name] = ordinal
            symbols[name] = match.group(2) or name
        else:
            raise ValueError(f"{path}:{number}: unexpected statement: {raw}")
    return library, exports, symbols


class PeTables:
    """What objdump -p says about a PE file."""

    def __init__(self, text: str):
        self.text = text
        lines = text.splitlines()
        format_match = re.search(r"file format (\S+)", text)
        self.file_format = format_match.group(1) if format_match else None
        self.imports = re.findall(r"^\s*DLL Name: (\S+)\s*$", text, re.M)
        # Every function the import tables name: the lines under each
        # "vma:  Hint/Ord Member-Name" heading up to the blank line.
        self.imported_functions = [
            match.group(1)
            for table in re.findall(r"^\s*vma:\s+Hint/Ord.*?\n(.*?)(?:\n\s*\n|\Z)",
                                    text, re.M | re.S)
            for match in re.finditer(r"^\s*[0-9a-fA-F]+\s+\d+\s+(\S+)",
                                     table, re.M)]
        self.export_tables = text.count("There is an export table")
        name = re.search(r"^Name\s+[0-9a-fA-F]+\s+(\S+)\s*$", text, re.M)
        self.module_name = name.group(1) if name else None
        base = re.search(r"^Ordinal Base\s+(\d+)\s*$", text, re.M)
        self.ordinal_base = int(base.group(1)) if base else None
        self.address_entries = []  # (ordinal, rva, kind, rest)
        self.names = {}  # name -> ordinal
        section = None
        for line in lines:
            if line.startswith("Export Address Table -- Ordinal Base"):
                section = "addresses"
                continue
            if line.startswith("[Ordinal/Name Pointer] Table"):
                section = "names"
                continue
            if not line.strip():
                section = None
                continue
            if section == "addresses":
                match = EAT_ENTRY.match(line)
                if match:
                    self.address_entries.append(
                        (int(match.group(2)), int(match.group(3), 16),
                         match.group(4), match.group(5).strip()))
            elif section == "names":
                match = NAME_ENTRY.match(line)
                if match:
                    ordinal = (int(match.group(2)) if match.group(2) else
                               int(match.group(1)) + (self.ordinal_base or 0))
                    self.names[match.group(3)] = ordinal


class ExportTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dll = wine.exe("ostrel.dll")
        cls.tables = PeTables(read_private_headers(cls.dll))
        cls.library, cls.expected, cls.symbols = read_definition()

    def test_is_a_32_bit_x86_dll(self):
        self.assertEqual(self.tables.file_format, "pei-i386")
        self.assertRegex(self.tables.text, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(self.tables.text, r"(?m)^\s+DLL$")

    def test_module_name_and_ordinal_base(self):
        self.assertEqual(self.library, "ostrel.dll")
        self.assertEqual(self.tables.export_tables, 1)
        self.assertEqual(self.tables.module_name, "ostrel.dll")
        self.assertEqual(self.tables.ordinal_base, 1)

    def test_definition_keeps_final_ordinals_and_argument_bytes(self):
        self.assertTrue(self.expected, "the .def lists no export")
        for name, ordinal in self.expected.items():
            with self.subTest(name=name):
                self.assertIn(name, FINAL_EXPORTS)
                final_ordinal, argument_bytes = FINAL_EXPORTS[name]
                self.assertEqual(ordinal, final_ordinal)
                symbol = self.symbols[name]
                if "@" in symbol:
                    self.assertEqual(symbol, f"{name}@{argument_bytes}")
                else:
                    self.assertEqual(symbol, name)

    def test_exports_exactly_the_definition(self):
        self.assertEqual(self.tables.names, self.expected)
        for name in self.tables.names:
            with self.subTest(name=name):
                self.assertRegex(name, PLAIN_NAME)

    def test_every_ordinal_has_code_and_none_forwards(self):
        used = {ordinal: (rva, kind, rest)
                for ordinal, rva, kind, rest in self.tables.address_entries
                if rva != 0}
        self.assertEqual(sorted(used), sorted(self.expected.values()))
        for ordinal, (rva, kind, rest) in used.items():
            with self.subTest(ordinal=ordinal):
                self.assertEqual(kind, "Export", rest)

    def test_imports_only_system_dlls(self):
        self.assertIn("kernel32.dll", {d.lower() for d in self.tables.imports})
        for dll in self.tables.imports:
            with self.subTest(dll=dll):
                self.assertTrue(dll.lower() in SYSTEM_DLLS
                                or dll.lower().startswith("api-ms-win-"),
                                f"{dll} is not a Windows system DLL")

    def test_no_c_runtime_stat(self):
        # msvcrt's stat refuses every path that holds a "?", so one call
        # of it breaks every "\\?\" path on Windows (Wine's accepts them).
        stats = [f for f in self.tables.imported_functions
                 if f.lstrip("_").startswith("wstat")]
        self.assertEqual(stats, [])
        self.assertIn("GetFileAttributesExW", self.tables.imported_functions)

    def test_programs_carry_their_own_runtime(self):
        for program in sorted(wine.WIN32_DIR.glob("*.exe")):
            tables = PeTables(read_private_headers(program))
            with self.subTest(program=program.name):
                self.assertEqual(tables.file_format, "pei-i386")
                runtime = [d for d in tables.imports if MINGW_RUNTIME.match(d)]
                self.assertEqual(runtime, [])


DWARF_UNIT = re.compile(r"DW_TAG_compile_unit(.*?)(?=DW_TAG_compile_unit|\Z)",
                        re.DOTALL)
DWARF_ATTRIBUTE = r"DW_AT_%s\s*:\s*(?:\([^)]*\):\s*)?(.*)"
REALIGNMENT = re.compile(r"\band\s+\$0xfffffff[08],%esp")
# The export a host calls, and the frame that holds one download's
# WorkerContext and its 64-bit atomics (inlined into the export in some
# builds, so looked for only where it stands on its own).
DOWNLOAD_ENTRY = "DownloadFileW@24"  # as objdump -C names it
CONTEXT_FRAME = "ostrel::(anonymous namespace)::Download("
PROLOGUE_INSTRUCTIONS = 8


class StackAlignmentTest(unittest.TestCase):
    """A 32-bit Windows caller aligns the stack to 4 bytes only, yet the
    workers' shared 64-bit counters live on DownloadFileW's stack and must
    be 8-byte aligned to be read and written whole. The build debug
    information shows how each file was compiled and where frames are
    realigned."""

    @classmethod
    def setUpClass(cls):
        cls.dll = str(wine.exe("ostrel.dll"))

    def engine_units(self):
        units = {}
        source = str(wine.SOURCE_DIR / "src") + os.sep
        info = run_objdump("--dwarf=info", self.dll)
        for unit in DWARF_UNIT.finditer(info):
            name = re.search(DWARF_ATTRIBUTE % "name", unit.group(1))
            producer = re.search(DWARF_ATTRIBUTE % "producer", unit.group(1))
            if name and producer and name.group(1).startswith(source):
                units[name.group(1).strip()] = producer.group(1)
        return units

    def test_library_code_assumes_a_four_byte_aligned_stack(self):
        units = self.engine_units()
        self.assertTrue(units, "no debug information for src/ in the DLL")
        for name, producer in sorted(units.items()):
            with self.subTest(unit=name):
                self.assertIn("-mincoming-stack-boundary=2", producer)

    def test_the_download_realigns_the_stack_on_entry(self):
        code = run_objdump("-d", "-C", "--no-show-raw-insn", self.dll)
        self.assertTrue("<%s>:" % DOWNLOAD_ENTRY in code,
                        DOWNLOAD_ENTRY + " not found")
        for function in (DOWNLOAD_ENTRY, CONTEXT_FRAME):
            start = code.find("<" + function)
            if start == -1:
                continue
            with self.subTest(function=function):
                body = code[start:].split("\n\n", 1)[0].splitlines()[1:]
                prologue = "\n".join(body[:PROLOGUE_INSTRUCTIONS])
                self.assertRegex(prologue, REALIGNMENT)


class DefinitionParserTest(unittest.TestCase):
    """The parser must reject what it cannot read, not skip it."""

    def parse(self, text: str):
        path = Path(self.tmp) / "x.def"
        path.write_text(text)
        return read_definition(path)

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.tmp = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_cases(self):
        good = ("LIBRARY ostrel.dll\nEXPORTS\n  ; comment\n  A @1\n"
                "  B = B@8 @3 ; bound to the stdcall symbol\n")
        self.assertEqual(self.parse(good), ("ostrel.dll", {"A": 1, "B": 3},
                                            {"A": "A", "B": "B@8"}))
        for text in ("LIBRARY x\nEXPORTS\n A\n",
                     "LIBRARY x\nEXPORTS\n A @1 NONAME\n",
                     "LIBRARY x\nEXPORTS\n A = @1\n",
                     "LIBRARY x\nEXPORTS\n A @1\n A @2\n",
                     "LIBRARY x\nEXPORTS\n A @1\n B @1\n",
                     "LIBRARY x\nA @1\n"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    self.parse(text)


if __name__ == "__main__":
    unittest.main()
