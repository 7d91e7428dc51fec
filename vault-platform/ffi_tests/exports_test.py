#!/usr/bin/python3
"""The shared library exports exactly the C interface: every entry derived
from the interface definition, the buffer and version functions, and no other
symbol (no C++ name, no library the core links statically)."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "interface"))
import generate  # noqa: E402

LIBRARY, IFACE = sys.argv[1], sys.argv[2]

BUFFER_AND_VERSION = {
    "vault_platform_buffer_alloc",
    "vault_platform_buffer_from_bytes",
    "vault_platform_buffer_free",
    "vault_platform_buffer_reserve",
    "vault_platform_contract_version",
}


def expected(iface):
    names = set(BUFFER_AND_VERSION)
    obj = iface.object_name.lower()
    names |= {"vault_platform_fn_clone_%s" % obj, "vault_platform_fn_free_%s" % obj}
    names |= {generate.entry_name(fn) for fn in iface.functions}
    for name, fns in iface.callbacks.items():
        n = name.lower()
        names |= {"vault_platform_fn_init_callback_vtable_%s" % n, "vault_platform_fn_clone_%s" % n,
                  "vault_platform_fn_free_%s" % n}
        names |= {"vault_platform_fn_method_%s_%s" % (n, fn.name) for fn in fns}
    names |= {fn.c_name() for fn in generate.all_functions(iface)}
    return names


def exported():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            found[parts[2]] = parts[1]
    return found


class Exports(unittest.TestCase):
    def test_exactly_the_interface(self):
        want = expected(generate.parse(IFACE))
        # 3 of the object, 79 operations, 5 buffer and version functions,
        # 101 checksums, and per callback interface a registration, clone,
        # free and one entry per operation (4 + 8 + 21).
        self.assertEqual(len(want), 3 + 79 + 5 + 101 + 4 + 8 + 21)
        found = exported()
        self.assertEqual(sorted(set(found) - want), [], "exported beyond the interface")
        self.assertEqual(sorted(want - set(found)), [], "missing from the library")
        self.assertEqual({n for n, kind in found.items() if kind != "T"}, set(), "not a function")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
