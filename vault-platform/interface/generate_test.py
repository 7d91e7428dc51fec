#!/usr/bin/python3
"""Checks the interface definition's shape, that it still matches the
committed golden file of the boundary, and that the checksums catch a drift:
a reordered, retyped or renamed field changes the checksum of exactly the
functions that carry its record."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import generate  # noqa: E402

IFACE = os.path.join(HERE, "vault_platform.iface")
GOLDEN = os.path.join(HERE, "vault_platform.golden")


def parse_text(text):
    with tempfile.NamedTemporaryFile("w", suffix=".iface", delete=False, encoding="utf-8") as f:
        f.write(text)
    try:
        return generate.parse(f.name)
    finally:
        os.unlink(f.name)


def sums(iface):
    return {fn.c_name(): generate.checksum(iface, fn) for fn in generate.all_functions(iface)}


def golden_report(committed_text, built):
    """None when the committed golden file holds exactly the built lines;
    otherwise a message naming each changed function and how to accept it."""
    committed = [line for line in committed_text.splitlines() if not line.startswith("#")]
    if committed == built:
        return None

    def by_name(lines):
        return {line.split(" ", 1)[0]: line for line in lines}

    old, new = by_name(committed), by_name(built)
    report = ["the boundary differs from vault-platform/interface/vault_platform.golden:"]
    report += ["  changed: %s" % n for n in new if n in old and old[n] != new[n]]
    report += ["  added: %s" % n for n in new if n not in old]
    report += ["  removed: %s" % n for n in old if n not in new]
    if len(report) == 1:
        report.append("  the order of the functions changed")
    report += ["If the change is deliberate, rewrite the golden file from the repository root with",
               "  " + generate.GOLDEN_COMMAND,
               "and commit it with the change, reviewed line by line."]
    return "\n".join(report)


def carries(iface, fn, name):
    return ("%s{" % name) in generate.canonical(iface, fn)


class Definition(unittest.TestCase):
    def setUp(self):
        self.text = open(IFACE, encoding="utf-8").read()
        self.iface = generate.parse(IFACE)

    def test_shape(self):
        i = self.iface
        self.assertEqual(i.contract, 30)
        self.assertEqual([f.kind for f in i.functions].count("constructor"), 1)
        self.assertEqual(len([f for f in i.functions if f.kind == "fn"]), 79)
        self.assertEqual({k: len(v) for k, v in i.callbacks.items()},
                         {"PlatformStore": 15, "NativeRecoveryScreen": 4, "NativeClipboard": 1, "NativeInviteShare": 1})
        self.assertEqual(len(generate.all_functions(i)), 101)
        self.assertEqual(len(i.records), 60)
        self.assertEqual(sorted(n for n in i.enums if n != "PlatformError"),
                         sorted(["SessionState", "RotationReasonOut", "RecoveryConfirmOutcome", "RoleOut",
                                 "ProfileKindOut", "PendingPersonaAction", "CachedDocState"]))
        names = [f.name for f in i.functions]
        self.assertEqual(names[:4], ["new", "prepared_abort", "prepared_commit", "session_info"])
        self.assertEqual(names[-1], "trip_part_update")
        cannot_fail = sorted(f.name for f in i.functions if not f.throws)
        self.assertEqual(cannot_fail, ["invitation_forget_link", "new_uuid", "recovery_abort_activation"])

    def test_host_checks_in_start_up_order(self):
        order = [(f.owner, f.name) for f in generate.contract_check_order(self.iface)]
        self.assertEqual(len(order), 101)
        self.assertEqual(order[0], ("VaultPlatform", "prepared_abort"))
        self.assertEqual(order[78], ("VaultPlatform", "trip_part_update"))
        self.assertEqual([o for o, _ in order[79:100]],
                         ["NativeClipboard", "NativeInviteShare"] + ["NativeRecoveryScreen"] * 4 + ["PlatformStore"] * 15)
        self.assertEqual(order[100], ("VaultPlatform", "new"))

    def test_proxy_signatures_follow_the_host_spelling(self):
        fns = {f.name: f for f in self.iface.functions}
        self.assertEqual(generate.proto_signature(self.iface, fns["device_register_reveal"]),
                         "DeviceRevealOut deviceRegisterReveal(std::string_view userId, std::string_view deviceId, "
                         "const Bytes& nA)")
        self.assertEqual(generate.proto_signature(self.iface, fns["recovery_unlock"]),
                         "SessionOpened recoveryUnlock(const RecoveryUnlockRequest& req, "
                         "std::shared_ptr<NativeRecoveryScreen> screen)")

    def test_boundary_matches_the_golden_file(self):
        with open(GOLDEN, encoding="utf-8") as f:
            committed = f.read()
        report = golden_report(committed, generate.golden_lines(self.iface))
        if report:
            self.fail(report)

    def test_a_drift_from_the_golden_file_is_named(self):
        # A golden file written before DocBlob.size was retyped: every
        # function carrying DocBlob is named, and the way to accept it.
        changed = parse_text(self.text.replace("record DocBlob\n  blob_id: string\n  size: u64",
                                               "record DocBlob\n  blob_id: string\n  size: u32", 1))
        report = golden_report(generate.golden_text(self.iface), generate.golden_lines(changed))
        self.assertIn("changed: vault_platform_checksum_method_vaultplatform_document_prepare_create", report)
        self.assertNotIn("new_uuid", report)
        self.assertIn(generate.GOLDEN_COMMAND, report)
        self.assertIsNone(golden_report(generate.golden_text(changed), generate.golden_lines(changed)))

    def check_drift(self, old, new, record):
        changed = parse_text(self.text.replace(old, new, 1))
        before, after = sums(self.iface), sums(changed)
        for fn in generate.all_functions(self.iface):
            name = fn.c_name()
            if carries(self.iface, fn, record):
                self.assertNotEqual(before[name], after[name], name)
            else:
                self.assertEqual(before[name], after[name], name)

    def test_reordered_field_changes_every_carrier(self):
        # PublicKeysRow's two keys swapped: unlock, grants, caches... change.
        self.check_drift("  ik_pub: bytes\n  sk_pub: bytes\n  keys_created_at",
                         "  sk_pub: bytes\n  ik_pub: bytes\n  keys_created_at", "PublicKeysRow")

    def test_retyped_field_changes_every_carrier(self):
        self.check_drift("record DocBlob\n  blob_id: string\n  size: u64", "record DocBlob\n  blob_id: string\n  size: u32",
                         "DocBlob")

    def test_renamed_field_changes_every_carrier(self):
        self.check_drift("record CacheTrimmed\n  removed_files: u32", "record CacheTrimmed\n  removed: u32",
                         "CacheTrimmed")

    def test_entries_follow_the_definition(self):
        with tempfile.TemporaryDirectory() as d:
            h, cpp = os.path.join(d, "entries.h"), os.path.join(d, "entries.gen.cpp")
            generate.emit_entries_h(self.iface, h)
            generate.emit_entries_cpp(self.iface, cpp)
            header, source = open(h, encoding="utf-8").read(), open(cpp, encoding="utf-8").read()
        for fn in self.iface.functions[1:]:
            name = generate.entry_name(fn) + "("
            self.assertEqual(header.count(name), 1, name)
            self.assertEqual(source.count(name), 1, name)
        # Top-level forms: a boolean as int8_t, u64 directly, text and
        # compound values as buffers, callback objects as handles.
        self.assertIn("CallBuffer vault_platform_fn_method_vaultplatform_document_prepare_update(uint64_t handle, "
                      "uint64_t session, CallBuffer family_id, CallBuffer op_id, CallBuffer row, "
                      "int8_t dek_rotate_required, uint64_t row_version, CallBuffer header_json, CallBuffer blobs, "
                      "CallStatus* status)", header)
        self.assertIn("CallBuffer vault_platform_fn_method_vaultplatform_bootstrap_confirm_recovery(uint64_t handle, "
                      "uint64_t bootstrap, uint64_t screen, CallStatus* status)", header)
        self.assertIn("int8_t vault_platform_fn_method_platformstore_has_cc(", header)
        self.assertIn("void (*load_cc)(uint64_t handle, CallBuffer user_id, CallBuffer reason, CallBuffer* result, "
                      "CallStatus* status);", header)
        # Keys read into wiping buffers; callback objects resolved by handle.
        self.assertIn('SecretBytes{"cc", cc}', source)
        self.assertIn('Object<NativeInviteShare>{"share", share}', source)
        self.assertIn('Boolean{"dek_rotate_required", dek_rotate_required}', source)

    def test_bad_definitions_are_refused(self):
        for bad in ("record A\n  x: NoSuchType\n", "record A\n  x: u16\n", "contract 30\nrecord A\nrecord A\n",
                    "record A\n  x u8\n"):
            with self.assertRaises(generate.Fail, msg=bad):
                parse_text("contract 30\n" + bad)


if __name__ == "__main__":
    unittest.main()
