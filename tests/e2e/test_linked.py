"""A C host compiled against include/ostrel.h and linked with the import
library (lib/ostrel.dll.a of the Windows build) instead of loading the
library at run time: the import library holds the header's stdcall symbols,
the host imports the plain names that the DLL exports, and it downloads a
file byte-identical under Wine."""

import re
import unittest

import wine
from harness import EMPTY_ARGUMENT, JOB_PENDING, MiB, OK, Output, ServerTestCase
from test_exports import FINAL_EXPORTS, run_objdump

SIZE = 40 * MiB + 12345
# "[  7](sec  1)(fl 0x00)(ty    0)(scl   2) (nx 0) 0x00000000 _Name@8"
SYMBOL = re.compile(r"^\[\s*\d+\]\(sec\s+[1-9]\d*\).*\s(\S+)$", re.M)
# "\te568\t    1  CancelDownload": hint and name of one imported function
IMPORTED = re.compile(r"^\s+[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$")


def imported_functions(program, dll):
    """{name: hint} that program imports from dll, read with objdump -p."""
    names = {}
    inside = False
    for line in run_objdump("-p", str(program)).splitlines():
        if line.strip().startswith("DLL Name:"):
            inside = line.split(":", 1)[1].strip().lower() == dll
            continue
        if inside:
            match = IMPORTED.match(line)
            if match:
                names[match.group(2)] = int(match.group(1))
            elif not line.strip():
                inside = False
    return names


class ImportLibraryTest(unittest.TestCase):
    def test_defines_the_stdcall_symbols_of_the_header(self):
        library = wine.WIN32_DIR / "lib" / "ostrel.dll.a"
        defined = set(SYMBOL.findall(run_objdump("-t", str(library))))
        for name, (_, argument_bytes) in FINAL_EXPORTS.items():
            with self.subTest(name=name):
                symbol = "_%s@%d" % (name, argument_bytes)
                self.assertIn(symbol, defined)
                self.assertIn("__imp_" + symbol, defined)
                self.assertNotIn("_" + name, defined)

    def test_linked_host_imports_the_plain_names(self):
        imported = imported_functions(wine.exe("ostrel_linked.exe"),
                                      "ostrel.dll")
        self.assertEqual(imported, {name: ordinal for name, (ordinal, _)
                                    in FINAL_EXPORTS.items()})


class LinkedHostTest(ServerTestCase):
    FILES = {"f.bin": (SIZE, 31)}

    def test_downloads_a_file_byte_identical(self):
        out = self.path("f.bin")
        result = wine.run(wine.exe("ostrel_linked.exe"), self.url("/f.bin"),
                          wine.windows_path(out),
                          timeout=self.WINE_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = Output(result)
        self.assertEqual(lines.int("size_result"), OK)
        self.assertEqual(lines.int("size"), SIZE)
        self.assertEqual(lines.int("result"), OK)
        self.assertGreater(lines.int("callbacks"), 0)
        # No job was started: the job exports report the state before any.
        self.assertEqual(lines.int("start_empty"), EMPTY_ARGUMENT)
        self.assertEqual(lines.int("status"), JOB_PENDING)
        self.assertEqual(lines["progress"], "0 0")
        self.assertSameFile("f.bin", out)


if __name__ == "__main__":
    unittest.main()
