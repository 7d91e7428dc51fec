#!/usr/bin/python3
"""The host reaches the core's rules only through the bridge (the C
interface): outside its tests it may include, of the core's own headers, only
the few utilities ARCHITECTURE.md names under "The boundary"."""

import os
import re
import sys
import unittest

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# Keep in step with ARCHITECTURE.md ("The boundary").
ALLOWED = {
    "vault-platform/interface/vault_platform.h",  # the C interface itself
    "vault-core/src/canon/text.hpp",              # the strict UTF-8 check
    "vault-core/src/crypto/primitives.hpp",       # memzero
    "vault-core/src/crypto/random.hpp",           # random ids
    "vault-core/src/crypto/secret.hpp",           # guarded memory
    "vault-core/src/error.hpp",                   # invariant_failure
    "vault-platform/src/secure.hpp",              # wiping holders
    "vault-platform/src/uuid.hpp",                # id text
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:vault-core|vault-platform)/[^"]+)"', re.M)
NOT_THE_PROGRAM = {"tests", "bench", "fuzz"}


def core_includes():
    found = {}
    for root, dirs, files in os.walk(HELPER):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(root, d), HELPER) not in NOT_THE_PROGRAM]
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h", ".inc")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                for header in INCLUDE.findall(f.read()):
                    found.setdefault(header, []).append(os.path.relpath(path, HELPER))
    return found


class CoreIncludes(unittest.TestCase):
    def test_only_the_named_core_utilities(self):
        found = core_includes()
        extra = {h: files for h, files in found.items() if h not in ALLOWED}
        self.assertEqual(extra, {}, "the host includes core headers beyond the named utilities; reach the core "
                         "through the bridge, or name the utility in ARCHITECTURE.md (The boundary) and in "
                         "TolvekHelper/tests/core_includes_test.py")
        self.assertIn("vault-platform/interface/vault_platform.h", found)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
