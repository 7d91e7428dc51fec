/*
 * Tests device pairing from both sides. A new device starts a PendingDeviceRegistration and, once
 * it has the authorizer's nonce, reveals a six-digit code. The authorizer checks that code against
 * the pending row and signs a DeviceAuthorizationRecord carrying CC sealed to the new device's
 * key. The new device accepts the record to recover CC, the identity keys and a TOFU pin. The
 * Pairing fixture holds one account with its sealed bundle, a registration and a nonce, and
 * rebuilds the row, code and authorization on demand. The CheckOrder tests stack faults so the
 * returned error shows which check runs first.
 */
#include "vault-core/src/device.hpp"

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::TestIdentity;
using vault_test::to_hex;

// Fixed clock for the tests: rows expire at kNow + 900, and authorizations built here at issued_at
// + 600.
constexpr std::uint64_t kNow = 50'000;
// The largest uint64, used to push issued_at + 600 past overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One account with its CC and private bundle, a pending registration of a
// new device on N, and A's nonce in the row.
struct Pairing {
    TestIdentity account = make_identity(make_id(0x11), 1);
    Key32 cc = Key32::random();
    // Seals the account's identity keys under cc as bundle version 1, the form that accept opens.
    Bytes bundle = identity::private_bundle(cc, account.user_id, 1, account.ik, account.sk).value();
    // A made-up id for the authorizing device; acceptance succeeds only when it is listed among
    // the active device ids.
    Id authorizer = make_id(0xA1);
    PendingDeviceRegistration registration = PendingDeviceRegistration::begin(account.user_id).value();
    // A fresh nonce for each Pairing, so each fixture yields its own code.
    device::Bytes32 n_a = device::authoriser_nonce();

    PendingDeviceRow row() const {
        return PendingDeviceRow{
            .user_id = registration.user_id(),
            .device_id = registration.device_id(),
            .device_pk = registration.dk_pk(),
            .commit = registration.commit(),
            .n_n = registration.reveal(n_a).value().n_n,
            .n_a = n_a,
            .expires_at = kNow + 900,
        };
    }
    // The code as text, so leading zeros are kept.
    std::string code() const { return std::string(registration.reveal(n_a).value().code.text()); }

    // Signs with the account's sk as the authorizer at time kNow; only issued_at may be moved, to
    // test the lifetime rules.
    DeviceAuthorizationRecord authorize(std::uint64_t issued_at = kNow) const {
        return device::authorize(row(), code(), cc, account.sk, authorizer, issued_at, kNow).value();
    }
};

// Re-signs the re-encoded payload, so a changed field still carries a valid signature under sk and
// only the field check can fail; passing another key instead gives a signature that does not match
// the account's key.
DeviceAuthorizationRecord resigned(DeviceAuthorizationRecord record, const SignKeyPair& sk) {
    record.sig = envelope::signed_::sign_message(record.payload.encode().value(), sk);
    return record;
}

TEST(DeviceRegistration, BeginMakesVersionFourIdsAndCommitsToTheNonce) {
    const auto user = make_id(0x11);
    for (int i = 0; i < 32; ++i) {
        const auto r = PendingDeviceRegistration::begin(user).value();
        // A high nibble of 4 in byte 6 and top bits 10 in byte 8 are the version and variant marks
        // of a random UUID.
        EXPECT_EQ(r.device_id()[6] & 0xF0, 0x40);
        EXPECT_EQ(r.device_id()[8] & 0xC0, 0x80);
        EXPECT_EQ(r.user_id(), user);
        // The commit binds user, device id, public key and n_n, so n_n is fixed before A's nonce
        // is known.
        EXPECT_EQ(r.commit(), hashes::device_commit(user, r.device_id(), r.dk_pk(), r.n_n().as_array()));
        // DK is a working pair: a box sealed to its public key opens with it.
        const Bytes probe{1, 2, 3};
        const auto sealed = crypto::primitives::box_seal(r.dk_pk(), probe).value();
        // Sealing to dk_pk and opening with dk shows that the key pair belongs together.
        EXPECT_TRUE(crypto::primitives::box_seal_open(sealed, r.dk()).has_value());
    }
    const auto a = PendingDeviceRegistration::begin(user).value();
    const auto b = PendingDeviceRegistration::begin(user).value();
    EXPECT_NE(a.device_id(), b.device_id());
    EXPECT_NE(a.dk_pk(), b.dk_pk());
    EXPECT_FALSE(a.n_n().ct_eq(b.n_n().span()));
}

TEST(DeviceRegistration, DebugTextsShowNoSecret) {
    Pairing p;
    std::ostringstream reg;
    reg << p.registration;
    // Streaming the registration gives only its type name.
    EXPECT_EQ(reg.str(), "PendingDeviceRegistration");

    TofuPins pins;
    const auto accepted = device::accept({.registration = p.registration,
                                          .n_a = p.n_a,
                                          .authorization = p.authorize(),
                                          .own_keys = p.account.record,
                                          .private_bundle = p.bundle,
                                          .bundle_version = 1,
                                          .active_device_ids = std::span(&p.authorizer, 1),
                                          .now = kNow},
                                         pins)
                              .value();
    std::ostringstream out;
    out << accepted;
    // The accepted result prints only its bundle version.
    EXPECT_EQ(out.str(), "DeviceAuthorizationAccepted(bundle_version=1)");
}

// The code N shows and the code A expects come from the same bytes; both
// are checked against BLAKE2b and the digit rule computed by hashlib.
TEST(DeviceRegistration, PairingCodeIsTheSameOnBothSidesAndMatchesHashlib) {
    // The script hashes a two-byte big-endian length of the label, the label, a 0x01 byte and the
    // five fields in order; it then reads the first four digest bytes as a big-endian number
    // modulo 1000000 and pads to six digits, so 12345 shows as 012345.
    constexpr const char* kScript = R"PY(
import sys, hashlib
v = dict(line.split('=') for line in sys.stdin.read().split())
d = b'tk1/hash/device-code'
msg = len(d).to_bytes(2, 'big') + d + b'\x01'
for k in ('user', 'device', 'pk', 'nn', 'na'):
    msg += bytes.fromhex(v[k])
h = hashlib.blake2b(msg, digest_size=32).digest()
print('code=%06d' % (int.from_bytes(h[:4], 'big') % 1000000))
)PY";
    for (int i = 0; i < 4; ++i) {
        Pairing p;
        const auto revealed = p.registration.reveal(p.n_a).value();
        const auto expected = device::expected_code(p.row()).value();
        EXPECT_TRUE(DeviceCode::ct_eq(revealed.code, expected));
        EXPECT_EQ(revealed.code.text(), expected.text());
        // reveal must return the registration's own n_n, the value the row carries.
        EXPECT_TRUE(p.registration.n_n().ct_eq(revealed.n_n));

        std::ostringstream in;
        in << "user=" << to_hex(p.registration.user_id()) << "\ndevice=" << to_hex(p.registration.device_id())
           << "\npk=" << to_hex(p.registration.dk_pk()) << "\nnn=" << to_hex(revealed.n_n)
           << "\nna=" << to_hex(p.n_a) << "\n";
        // parse_lines turns the script's name=value output into a map.
        const auto out = vault_test::parse_lines(vault_test::run_python(kScript, in.str()));
        EXPECT_EQ(out.at("code"), std::string(revealed.code.text()));
    }
}

TEST(DeviceRegistration, RevealNeedsA32ByteNonce) {
    Pairing p;
    const Bytes short_nonce(31, 7), long_nonce(33, 7);
    // Both 31 and 33 bytes fail with Arg, so only a 32-byte nonce is accepted.
    EXPECT_EQ(p.registration.reveal(short_nonce).error(), VaultError::Arg);
    EXPECT_EQ(p.registration.reveal(long_nonce).error(), VaultError::Arg);
}

TEST(DeviceRegistration, HandoffRestoreRebuildsTheSameRegistration) {
    Pairing p;
    const auto& r = p.registration;
    // Rebuilt from its ids, its public key and copies of the two secrets, the registration must
    // give the same commit and the same code.
    const auto restored =
        PendingDeviceRegistration::handoff_restore(r.user_id(), r.device_id(), r.dk_pk(),
                                                   SecretBytes::from_slice(r.dk().secret_key().span()),
                                                   SecretBytes::from_slice(r.n_n().span()))
            .value();
    EXPECT_EQ(restored.commit(), r.commit());
    EXPECT_EQ(restored.reveal(p.n_a)->code.text(), r.reveal(p.n_a)->code.text());
    // The restored key still opens what A seals to the device.
    TofuPins pins;
    EXPECT_TRUE(device::accept({.registration = restored,
                                .n_a = p.n_a,
                                .authorization = p.authorize(),
                                .own_keys = p.account.record,
                                .private_bundle = p.bundle,
                                .bundle_version = 1,
                                .active_device_ids = std::span(&p.authorizer, 1),
                                .now = kNow},
                               pins)
                    .has_value());

    // A DK secret or n_n of any length other than 32 fails with Arg; the 0 case covers an empty DK
    // secret.
    for (const auto& [sk_len, nn_len] : std::vector<std::pair<std::size_t, std::size_t>>{{31, 32}, {33, 32}, {32, 31}, {32, 33}, {0, 32}}) {
        const auto bad = PendingDeviceRegistration::handoff_restore(r.user_id(), r.device_id(), r.dk_pk(),
                                                                    SecretBytes::random(sk_len),
                                                                    SecretBytes::random(nn_len));
        ASSERT_FALSE(bad.has_value()) << sk_len << "/" << nn_len;
        EXPECT_EQ(bad.error(), VaultError::Arg);
    }
}

TEST(DeviceCode, ParseAcceptsExactlySixDigits) {
    EXPECT_EQ(DeviceCode::parse("012345")->text(), "012345");
    EXPECT_EQ(DeviceCode::parse("999999")->text(), "999999");
    // Too short, too long, a letter, spaces inside or at either end, and non-ASCII digits all fail
    // with DevauthCode.
    for (const std::string_view bad :
         {"", "12345", "0123456", "01234a", "01 345", " 12345", "12345 ", "٠١٢٣٤٥"}) {
        EXPECT_EQ(DeviceCode::parse(bad).error(), VaultError::DevauthCode) << bad;
    }
    // A NUL inside the six characters also fails, so parsing goes on past the NUL.
    EXPECT_EQ(DeviceCode::parse(std::string_view("0123\0" "5", 6)).error(), VaultError::DevauthCode);
    EXPECT_TRUE(DeviceCode::ct_eq(*DeviceCode::parse("000001"), *DeviceCode::parse("000001")));
    // ct_eq compares digit by digit in position: 000001 and 100000 hold the same digits but are
    // unequal.
    EXPECT_FALSE(DeviceCode::ct_eq(*DeviceCode::parse("000001"), *DeviceCode::parse("100000")));
}

// A code with a leading zero is accepted only with all six characters.
TEST(DeviceAuthorize, LeadingZerosCount) {
    Pairing p;
    while (p.code()[0] != '0') p.n_a = device::authoriser_nonce();
    const std::string code = p.code();
    // Dropping the zero leaves five characters and adding a zero makes seven; both fail, so the
    // code is not compared as a number.
    EXPECT_EQ(device::authorize(p.row(), code.substr(1), p.cc, p.account.sk, p.authorizer, kNow, kNow).error(),
              VaultError::DevauthCode);
    EXPECT_EQ(device::authorize(p.row(), code + "0", p.cc, p.account.sk, p.authorizer, kNow, kNow).error(),
              VaultError::DevauthCode);
    EXPECT_TRUE(device::authorize(p.row(), code, p.cc, p.account.sk, p.authorizer, kNow, kNow).has_value());
}

TEST(DeviceAuthorize, BuildsASignedAuthorizationForTheRow) {
    Pairing p;
    const auto row = p.row();
    // Issued 5 s before now; expires_at is issued_at + 600, so 49995 + 600 = 50595, which is kNow
    // + 595.
    const auto record = device::authorize(row, p.code(), p.cc, p.account.sk, p.authorizer, kNow - 5, kNow).value();
    const auto& a = record.payload;
    EXPECT_EQ(a.user_id, row.user_id);
    EXPECT_EQ(a.device_id, row.device_id);
    EXPECT_EQ(a.device_pk, row.device_pk);
    EXPECT_EQ(a.authorizing_device_id, p.authorizer);
    EXPECT_EQ(a.n_n, row.n_n);
    EXPECT_EQ(a.n_a, row.n_a);
    EXPECT_EQ(a.issued_at, kNow - 5);
    EXPECT_EQ(a.expires_at, kNow + 595);
    EXPECT_EQ(a.cc_device_wrap.size(), envelope::sealed::kCcDeviceBytes);
    EXPECT_TRUE(envelope::signed_::verify_signature(a.encode().value(), record.sig, p.account.sk.public_key()).has_value());
    // Only the registration's DK opens the wrap, and only with the matching user and device ids as
    // context.
    const auto cc = envelope::sealed::open_cc_device(a.cc_device_wrap, p.registration.dk(), {row.user_id, row.device_id});
    ASSERT_TRUE(cc.has_value());
    EXPECT_TRUE(cc->ct_eq(p.cc.span()));

    // The envelope round-trips: parsing it by type gives back the same payload, with the signature
    // as the trailer.
    const auto envelope = record.envelope().value();
    const auto parsed = envelope::signed_::parse_record(envelope, DeviceAuthorization::kType).value();
    EXPECT_EQ(DeviceAuthorization::decode(parsed.payload).value(), a);
    EXPECT_EQ(Bytes(parsed.trailer.begin(), parsed.trailer.end()), Bytes(record.sig.begin(), record.sig.end()));
}

// Each case breaks one more thing than the one after it, so the expected
// code shows which check runs first.
TEST(DeviceAuthorize, CheckOrder) {
    Pairing p;
    const std::string good = p.code();
    // wrong is a valid six-digit code that differs from good.
    const std::string wrong = good == "000000" ? "000001" : "000000";
    struct Case {
        const char* name;
        std::function<void(PendingDeviceRow&)> change;
        std::string code;
        std::uint64_t issued_at;
        std::optional<VaultError> expected;
    };
    // Flipping one byte of n_n leaves the row's commit unchanged but no longer matching.
    const auto stale_commit = [](PendingDeviceRow& r) { r.n_n[0] ^= 1; };
    // The stacked cases show the order: expiry first, then the commit, then the code, then
    // issued_at overflow, so a row that expired a second ago reports DevauthExpired despite its
    // bad commit and code. Issued_at 18446744073709551015 + 600 reaches the uint64 maximum exactly
    // and passes, one more gives Arg, and a row whose expires_at equals now still passes.
    const std::vector<Case> cases = {
        {"expired a second ago, bad commit, bad code", [&](PendingDeviceRow& r) { r.expires_at = kNow - 1; stale_commit(r); }, wrong, kNow, VaultError::DevauthExpired},
        {"n_n not the committed one, right code", stale_commit, good, kNow, VaultError::DevauthCommit},
        {"commit changed", [](PendingDeviceRow& r) { r.commit[31] ^= 1; }, good, kNow, VaultError::DevauthCommit},
        {"wrong code, issued_at too late", [](PendingDeviceRow&) {}, wrong, kMax, VaultError::DevauthCode},
        {"letters in the code", [](PendingDeviceRow&) {}, "12a456", kNow, VaultError::DevauthCode},
        {"expiry would not fit", [](PendingDeviceRow&) {}, good, 18446744073709551016ull, VaultError::Arg},
        {"latest issued_at that fits", [](PendingDeviceRow&) {}, good, 18446744073709551015ull, std::nullopt},
        {"row expires exactly now", [](PendingDeviceRow& r) { r.expires_at = kNow; }, good, kNow, std::nullopt},
    };
    for (const auto& c : cases) {
        auto row = p.row();
        // Each case starts from a fresh good row and changes only what its lambda touches.
        c.change(row);
        const auto result = device::authorize(row, c.code, p.cc, p.account.sk, p.authorizer, c.issued_at, kNow);
        if (c.expected) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
        } else {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
            // Every successful case has a lifetime of exactly 600 s.
            EXPECT_EQ(result->payload.expires_at, c.issued_at + 600) << c.name;
        }
    }
}

TEST(DeviceAccept, OpensTheAccountKeyAndIdentityAndPinsTheOwnKeys) {
    Pairing p;
    TofuPins pins;
    const Id other_device = make_id(0xB0);
    // The authorizer is the second of two active ids, so it does not have to be first in the list.
    const std::vector<Id> active = {other_device, p.authorizer};
    auto accepted = device::accept({.registration = p.registration,
                                    .n_a = p.n_a,
                                    .authorization = p.authorize(),
                                    .own_keys = p.account.record,
                                    .private_bundle = p.bundle,
                                    .bundle_version = 1,
                                    .active_device_ids = active,
                                    .now = kNow},
                                   pins)
                        .value();
    EXPECT_TRUE(accepted.cc.ct_eq(p.cc.span()));
    EXPECT_EQ(accepted.identity.ik.public_key(), p.account.ik.public_key());
    EXPECT_TRUE(accepted.identity.ik.secret_key().ct_eq(p.account.ik.secret_key().span()));
    EXPECT_EQ(accepted.identity.sk.public_key(), p.account.sk.public_key());
    EXPECT_EQ(accepted.user_id, p.account.user_id);
    EXPECT_EQ(accepted.device_id, p.registration.device_id());
    EXPECT_EQ(accepted.bundle_version, 1u);

    // The new pin for the account user comes from the invitation, is timed at now, and starts
    // unverified.
    const auto pin = pins.get(p.account.user_id);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->fingerprint, p.account.verified.fingerprint);
    EXPECT_EQ(pin->source, PinSource::Invitation);
    EXPECT_EQ(pin->pinned_at, kNow);
    EXPECT_FALSE(pin->verified);
}

// One change per case against a good acceptance; where a case breaks two
// checks, the code it expects shows which runs first. A failure leaves the
// pin list untouched.
TEST(DeviceAccept, CheckOrder) {
    Pairing p;
    const TestIdentity stranger = make_identity(p.account.user_id, 1);  // same user, other keys
    const TestIdentity other_user = make_identity(make_id(0x22), 1);
    const Key32 other_cc = Key32::random();
    // One bundle seals the right keys under another CC and the other seals another identity's keys
    // under the right CC, so the CC check and the key check fail separately.
    const Bytes bundle_under_other_cc =
        identity::private_bundle(other_cc, p.account.user_id, 1, p.account.ik, p.account.sk).value();
    const Bytes bundle_of_other_keys =
        identity::private_bundle(p.cc, p.account.user_id, 1, stranger.ik, stranger.sk).value();
    const auto other_dk = BoxKeyPair::generate();
    const auto& sk = p.account.sk;

    // Every value a case may change, set before each case to the values of a good acceptance.
    struct Input {
        DeviceAuthorizationRecord authorization;
        PublicKeysRecord own_keys;
        Bytes bundle;
        std::vector<Id> active;
        device::Bytes32 n_a;
        std::uint64_t now;
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::optional<VaultError> expected;
    };
    // Edits payload fields and then re-signs with the account key, so the signature stays valid
    // and only the edited field is tested.
    const auto payload = [&](Input& in, const std::function<void(DeviceAuthorization&)>& f) {
        f(in.authorization.payload);
        in.authorization = resigned(in.authorization, sk);
    };
    // Cases that break two things show the order: own-keys context before the record signature,
    // the signature before the nonce check, authorizer membership before expiry, and expiry before
    // the CC check. The rest change one thing each. Acceptance allows issue up to 300 s ahead,
    // needs a lifetime of exactly 600 s, and still accepts at issued_at + 600.
    const std::vector<Case> cases = {
        {"own keys of another user, bad signature",
         [&](Input& in) { in.own_keys = other_user.record; in.authorization.sig[0] ^= 1; }, VaultError::IdContext},
        {"own keys with a broken self-signature", [&](Input& in) { in.own_keys.keys_sig[5] ^= 1; }, VaultError::IdSelfsig},
        {"signature by another key, wrong nonce",
         [&](Input& in) { in.authorization.payload.n_a[0] ^= 1; in.authorization = resigned(in.authorization, stranger.sk); },
         VaultError::DevauthSig},
        {"payload changed after signing", [&](Input& in) { in.authorization.payload.issued_at += 1; }, VaultError::DevauthSig},
        {"another device key", [&](Input& in) { payload(in, [&](auto& a) { a.device_pk = other_dk.public_key(); }); }, VaultError::DevauthContext},
        {"another device id", [&](Input& in) { payload(in, [&](auto& a) { a.device_id[3] ^= 1; }); }, VaultError::DevauthContext},
        {"another user", [&](Input& in) { payload(in, [&](auto& a) { a.user_id = other_user.user_id; }); }, VaultError::DevauthContext},
        {"another n_n", [&](Input& in) { payload(in, [&](auto& a) { a.n_n[9] ^= 1; }); }, VaultError::DevauthContext},
        {"row's n_a differs", [&](Input& in) { in.n_a[0] ^= 1; }, VaultError::DevauthContext},
        {"authorizer not active, expired", [&](Input& in) { in.active = {make_id(0xB0)}; in.now = kNow + 700; }, VaultError::DevauthContext},
        {"no active devices", [&](Input& in) { in.active.clear(); }, VaultError::DevauthContext},
        {"issued 301 s ahead", [&](Input& in) { payload(in, [&](auto& a) { a.issued_at = kNow + 301; a.expires_at = kNow + 901; }); }, VaultError::DevauthContext},
        {"issued 300 s ahead", [&](Input& in) { payload(in, [&](auto& a) { a.issued_at = kNow + 300; a.expires_at = kNow + 900; }); }, std::nullopt},
        {"lifetime not 600 s", [&](Input& in) { payload(in, [&](auto& a) { a.expires_at += 1; }); }, VaultError::DevauthContext},
        {"expiry would overflow", [&](Input& in) { payload(in, [&](auto& a) { a.issued_at = kMax - 599; a.expires_at = kMax; }); in.now = kMax - 599; }, VaultError::DevauthContext},
        {"accepted at the expiry second", [&](Input& in) { in.now = kNow + 600; }, std::nullopt},
        {"a second after expiry, CC of another account", [&](Input& in) { in.now = kNow + 601; in.bundle = bundle_under_other_cc; }, VaultError::DevauthExpired},
        {"CC sealed to another device key",
         [&](Input& in) { payload(in, [&](auto& a) { a.cc_device_wrap = envelope::sealed::seal_cc_device(other_dk.public_key(), {a.user_id, a.device_id}, p.cc).value(); }); },
         VaultError::DevauthContext},
        {"CC sealed for another device id",
         [&](Input& in) { payload(in, [&](auto& a) { auto d = a.device_id; d[0] ^= 1; a.cc_device_wrap = envelope::sealed::seal_cc_device(a.device_pk, {a.user_id, d}, p.cc).value(); }); },
         VaultError::DevauthContext},
        {"wrap with a bad magic", [&](Input& in) { payload(in, [&](auto& a) { a.cc_device_wrap[0] = 'X'; }); }, VaultError::EnvMagic},
        {"wrap of another type", [&](Input& in) { payload(in, [&](auto& a) { a.cc_device_wrap[5] = 4; }); }, VaultError::EnvType},
        {"wrap of a future version", [&](Input& in) { payload(in, [&](auto& a) { a.cc_device_wrap[4] = 2; }); }, VaultError::EnvVersionFuture},
        {"CC of another account", [&](Input& in) { in.bundle = bundle_under_other_cc; }, VaultError::DevauthCcInvalid},
        {"bundle truncated", [&](Input& in) { in.bundle.resize(20); }, VaultError::EnvLength},
        {"bundle holds other keys", [&](Input& in) { in.bundle = bundle_of_other_keys; }, VaultError::SelfKeyChanged},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh Input and an empty pin list, so no case sees another's changes.
        Input in{p.authorize(), p.account.record, p.bundle, {p.authorizer}, p.n_a, kNow};
        c.change(in);
        TofuPins pins;
        const auto result = device::accept({.registration = p.registration,
                                            .n_a = in.n_a,
                                            .authorization = in.authorization,
                                            .own_keys = in.own_keys,
                                            .private_bundle = in.bundle,
                                            .bundle_version = 1,
                                            .active_device_ids = in.active,
                                            .now = in.now},
                                           pins);
        if (c.expected) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
            // A failed acceptance must not add any pin.
            EXPECT_TRUE(pins.empty()) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
            // A successful acceptance adds a pin for the account.
            EXPECT_FALSE(pins.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace vault_core
