/*
 * Checks the AEAD envelope layer: sealing and opening per record kind, their in-place forms,
 * `check_header`, and `open_with_aad_bytes`. An envelope is six header bytes (magic "TKLT",
 * version 1, a type byte), a 24-byte nonce, the ciphertext and a 16-byte tag, so it is always 46
 * bytes longer than its plaintext. The table from `kind_cases` drives most tests with per-kind
 * plaintext bounds and the errors each bound yields. The last test runs a Python script through
 * PyNaCl's XChaCha20-Poly1305 to check the wire format in both directions.
 */
#include "vault-core/src/envelope/aead.hpp"

#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core::envelope::aead {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Byte i is seed*17+i, truncated to eight bits. Seeds 1 to 7 give distinct ids, so an id moved
// into the wrong associated-data field changes the bytes authenticated.
Id id(std::uint8_t seed) {
    Id a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed * 17 + i);
    return a;
}

const Id kDoc = id(1), kPersona = id(2), kBlob = id(3), kUser = id(4), kDevice = id(5), kTrip = id(6),
         kOther = id(7);

// Deterministic filler: byte i is seed+7i modulo 256, reproducible when a plaintext is compared
// after a round trip.
Bytes pattern(std::size_t n, std::uint8_t seed = 0x5a) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// One representative `Aad` per kind, with the smallest plaintext it takes.
struct KindCase {
    // Label shown by SCOPED_TRACE and used as the key in the Python exchange.
    const char* name;
    Aad aad;
    // Smallest plaintext the kind accepts. The three fixed-size wraps have min equal to max.
    std::size_t min;
    std::size_t max;
    // Error for one byte over max; it differs per kind, for example `ProfileSchema` for profiles.
    VaultError too_large;
    // Error for one byte under min when sealing; a document blob reports `NoBlobs` rather than
    // `EnvLength`.
    VaultError too_small_on_seal;
};

// Built fresh each call so every test gets its own copies of the Aad values.
std::vector<KindCase> kind_cases() {
    return {
        {"document_header", Aad::DocumentHeader{kDoc, kPersona, 3, 9}, 1, 65536, VaultError::HeaderTooLarge,
         VaultError::EnvLength},
        {"document_blob", Aad::DocumentBlob{kDoc, kBlob, 3}, 1, 26214400, VaultError::BlobTooLarge,
         VaultError::NoBlobs},
        {"dek_wrap", Aad::DekWrap{kDoc, kPersona, 4, 3}, 32, 32, VaultError::EnvLength, VaultError::EnvLength},
        {"cc_recovery_wrap", Aad::CcRecoveryWrap{kUser, 2}, 32, 32, VaultError::EnvLength, VaultError::EnvLength},
        {"private_bundle", Aad::PrivateBundle{kUser, 5}, 64, 64, VaultError::EnvLength, VaultError::EnvLength},
        {"profile", Aad::Profile{kPersona, 4, 7}, 1, 16384, VaultError::ProfileSchema, VaultError::EnvLength},
        {"export_manifest", Aad::ExportManifest{kUser, kOther, 1, 2}, 1, 67108864, VaultError::ExportManifestLen,
         VaultError::EnvLength},
        {"local_state", Aad::LocalState{kUser, kDevice, 6}, 1, 1048576, VaultError::EnvTooLarge,
         VaultError::EnvLength},
        {"trip_part", Aad::TripPart{kTrip, kPersona, 2, 8}, 1, 16384, VaultError::TripTooLarge,
         VaultError::EnvLength},
    };
}

// An envelope-shaped buffer of `total` bytes with a valid header, for the
// checks that come before decryption.
Bytes shaped(std::uint8_t type, std::size_t total) {
    // Filled with 0xAB, which passes header checks but never authenticates. The header is written
    // only when there is room for its six bytes.
    Bytes b(total, 0xAB);
    if (total >= 6) envelope::write_header(b, type);
    return b;
}

TEST(AeadEnvelope, SealedSizeIsPlaintextPlus46AndRoundTrips) {
    const Key32 key = Key32::random();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        // Tries min and min+100, clamped to max, so the fixed-size kinds seal the same size twice.
        for (std::size_t n : {c.min, std::min<std::size_t>(c.min + 100, c.max)}) {
            const Bytes pt = pattern(n);
            auto env = seal(key, pt, c.aad);
            ASSERT_TRUE(env.has_value()) << env.error();
            EXPECT_EQ(env->size(), n + 46);
            EXPECT_EQ(Bytes(env->begin(), env->begin() + 6),
                      (Bytes{'T', 'K', 'L', 'T', 1, c.aad.envelope_type()}));
            auto opened = open(*env, key, c.aad);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), pt);
        }
    }
    // The sizes other records rely on.
    EXPECT_EQ(seal(key, pattern(32), Aad::DekWrap{kDoc, kPersona, 1, 1})->size(), 78u);
    // 32-byte keys wrap to 32+46 = 78 bytes, and the 64-byte bundle to 64+46 = 110.
    EXPECT_EQ(seal(key, pattern(32), Aad::CcRecoveryWrap{kUser, 1})->size(), 78u);
    EXPECT_EQ(seal(key, pattern(64), Aad::PrivateBundle{kUser, 1})->size(), 110u);
}

// Sealing and opening where the bytes lie make and take the same envelopes
// as the buffered forms, for every kind.
TEST(AeadEnvelope, InPlaceFormsMeetTheBufferedOnes) {
    const Key32 key = Key32::random();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t n : {c.min, std::min<std::size_t>(c.min + 100, c.max)}) {
            const Bytes pt = pattern(n);
            // `framed_for_sealing` supplies the buffer that `seal_in_place` works on. Once sealed
            // it is a whole envelope that the buffered `open` accepts.
            Bytes framed = vault_test::framed_for_sealing(pt);
            ASSERT_TRUE(seal_in_place(key, framed, c.aad).has_value());
            auto opened = open(framed, key, c.aad);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), pt);

            Bytes sealed = *seal(key, pt, c.aad);
            auto plain = open_in_place(sealed, key, c.aad);
            ASSERT_TRUE(plain.has_value()) << plain.error();
            // The plaintext is a view into the envelope's own buffer at the ciphertext offset, not
            // a copy.
            EXPECT_EQ(plain->data(), sealed.data() + kCiphertextOffset);
            EXPECT_EQ(Bytes(plain->begin(), plain->end()), pt);
        }
        // The bounds are checked before anything is written.
        Bytes too_big(c.max + 1 + kOverheadBytes, 0x33);
        const Bytes before = too_big;
        EXPECT_EQ(seal_in_place(key, too_big, c.aad).error(), c.too_large);
        EXPECT_EQ(too_big, before);
        Bytes too_small(c.min - 1 + kOverheadBytes, 0x33);
        EXPECT_EQ(seal_in_place(key, too_small, c.aad).error(), c.too_small_on_seal);
    }
    // A buffer smaller than the overhead cannot hold an envelope at all and reports `Internal`,
    // not a size error for the kind.
    Bytes no_room(kOverheadBytes - 1, 0);
    EXPECT_EQ(seal_in_place(key, no_room, Aad::DocumentBlob{kDoc, kBlob, 3}).error(), VaultError::Internal);
}

TEST(AeadEnvelope, SealRefusesPlaintextOutsideTheTypeBounds) {
    const Key32 key = Key32::random();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        // With min 1 this seals an empty plaintext, which is still refused.
        const auto small = seal(key, pattern(c.min - 1), c.aad);
        ASSERT_FALSE(small.has_value());
        EXPECT_EQ(small.error(), c.too_small_on_seal);
        const auto large = seal(key, pattern(c.max + 1), c.aad);
        ASSERT_FALSE(large.has_value());
        EXPECT_EQ(large.error(), c.too_large);
    }
    // Fixed-size wraps refuse a byte either way.
    for (std::size_t n : {31u, 33u}) {
        EXPECT_EQ(seal(key, pattern(n), Aad::DekWrap{kDoc, kPersona, 1, 1}).error(), VaultError::EnvLength);
        EXPECT_EQ(seal(key, pattern(n), Aad::CcRecoveryWrap{kUser, 1}).error(), VaultError::EnvLength);
    }
    for (std::size_t n : {63u, 65u}) {
        EXPECT_EQ(seal(key, pattern(n), Aad::PrivateBundle{kUser, 1}).error(), VaultError::EnvLength);
    }
}

TEST(AeadEnvelope, LargestPlaintextOfEachVariableTypeSeals) {
    const Key32 key = Key32::random();
    for (const auto& c : kind_cases()) {
        // Skips only the export manifest, whose max exceeds the document blob's; the blob's
        // largest size still runs.
        if (c.max > 26214400) continue;  // the 64 MiB manifest adds time, not coverage
        SCOPED_TRACE(c.name);
        auto env = seal(key, pattern(c.max), c.aad);
        ASSERT_TRUE(env.has_value()) << env.error();
        EXPECT_EQ(env->size(), c.max + 46);
        auto opened = open(*env, key, c.aad);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(opened->size(), c.max);
    }
}

TEST(AeadEnvelope, OpenReportsTooLargeOrTooSmallBeforeDecrypting) {
    const Key32 key = Key32::random();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        // Not a valid ciphertext: a size error must come before authentication.
        EXPECT_EQ(open(shaped(c.aad.envelope_type(), c.max + 47), key, c.aad).error(), c.too_large);
        // 46 bytes means an empty plaintext, refused by every kind.
        EXPECT_EQ(open(shaped(c.aad.envelope_type(), 46), key, c.aad).error(), VaultError::EnvLength);
        if (c.min > 1) {
            // One byte under min plus the overhead; this runs only where min is above 1, since
            // that case is covered above.
            EXPECT_EQ(open(shaped(c.aad.envelope_type(), c.min + 45), key, c.aad).error(), VaultError::EnvLength);
        }
    }
}

// Each row changes one thing about a good DEK-wrap envelope (or opens it
// with another key or context); the first failing check decides.
TEST(AeadEnvelope, OpenChecksInOrder) {
    const Key32 key = Key32::random();
    const Key32 other_key = Key32::random();
    const Aad dek = Aad::DekWrap{kDoc, kPersona, 4, 3};
    const Bytes good = *seal(key, pattern(32), dek);
    const Bytes local = *seal(key, pattern(10), Aad::LocalState{kUser, kDevice, 6});
    const Bytes header = *seal(key, pattern(10), Aad::DocumentHeader{kDoc, kPersona, 3, 9});
    const Bytes blob = *seal(key, pattern(10), Aad::DocumentBlob{kDoc, kBlob, 3});

    // Each row gets its own changed copy; `good` stays intact for the final check.
    auto with = [&](const Bytes& base, std::function<void(Bytes&)> change) {
        Bytes b = base;
        change(b);
        return b;
    };
    struct Row {
        const char* name;
        Bytes envelope;
        Aad aad;
        const Key32* key;
        VaultError expected;
    };
    // The rows show the order of checks: length before magic, magic before version, version
    // (EnvVersion for 0, EnvVersionFuture for 2) before type, type range and match with the Aad,
    // then the kind's length, then authentication. Nonce, ciphertext, tag, key and every
    // associated-data field fail authentication alike.
    const std::vector<Row> rows = {
        {"45 bytes with a wrong magic", with(good, [](Bytes& b) { b.resize(45); b[0] = 'X'; }), dek, &key,
         VaultError::EnvLength},
        {"empty", Bytes{}, dek, &key, VaultError::EnvLength},
        {"wrong magic and future version", with(good, [](Bytes& b) { b[3] = 'X'; b[4] = 2; }), dek, &key,
         VaultError::EnvMagic},
        {"version 0 before a wrong type", with(good, [](Bytes& b) { b[4] = 0; b[5] = 99; }), dek, &key,
         VaultError::EnvVersion},
        {"version 2 before a wrong type", with(good, [](Bytes& b) { b[4] = 2; b[5] = 99; }), dek, &key,
         VaultError::EnvVersionFuture},
        {"type 0", with(good, [](Bytes& b) { b[5] = 0; }), dek, &key, VaultError::EnvType},
        {"type 21", with(good, [](Bytes& b) { b[5] = 21; }), dek, &key, VaultError::EnvType},
        {"blob opened as a header", blob, Aad::DocumentHeader{kDoc, kPersona, 3, 9}, &key, VaultError::EnvType},
        {"79-byte DEK wrap", with(good, [](Bytes& b) { b.push_back(0); }), dek, &key, VaultError::EnvLength},
        {"77-byte DEK wrap", with(good, [](Bytes& b) { b.pop_back(); }), dek, &key, VaultError::EnvLength},
        {"changed nonce", with(good, [](Bytes& b) { b[6] ^= 1; }), dek, &key, VaultError::AeadAuth},
        {"changed ciphertext", with(good, [](Bytes& b) { b[40] ^= 0x80; }), dek, &key, VaultError::AeadAuth},
        {"changed tag", with(good, [](Bytes& b) { b.back() ^= 1; }), dek, &key, VaultError::AeadAuth},
        {"wrong key", good, dek, &other_key, VaultError::AeadAuth},
        {"other dek_version", good, Aad::DekWrap{kDoc, kPersona, 4, 4}, &key, VaultError::AeadAuth},
        {"other cp_version", good, Aad::DekWrap{kDoc, kPersona, 5, 3}, &key, VaultError::AeadAuth},
        {"other document", good, Aad::DekWrap{kOther, kPersona, 4, 3}, &key, VaultError::AeadAuth},
        {"local state of another kind", local, Aad::LocalState{kUser, kDevice, 1}, &key, VaultError::AeadAuth},
        {"local state of another user", local, Aad::LocalState{kOther, kDevice, 6}, &key, VaultError::AeadAuth},
        {"local state of another device", local, Aad::LocalState{kUser, kOther, 6}, &key, VaultError::AeadAuth},
        {"header of another header_version", header, Aad::DocumentHeader{kDoc, kPersona, 3, 10}, &key,
         VaultError::AeadAuth},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = open(row.envelope, *row.key, row.aad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
        // Opening where the envelope lies checks the same things in the same
        // order, and a forgery leaves nothing of the plaintext behind.
        Bytes in_place = row.envelope;
        auto p = open_in_place(in_place, *row.key, row.aad);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), row.expected);
        // After failed authentication the plaintext region, everything between the ciphertext
        // offset and the 16-byte tag, must be all zeros.
        if (row.expected == VaultError::AeadAuth) {
            EXPECT_EQ(Bytes(in_place.begin() + kCiphertextOffset, in_place.end() - 16),
                      Bytes(row.envelope.size() - kOverheadBytes, 0));
        }
        // The header-only check agrees on everything before decryption.
        const auto h = check_header(row.envelope, row.aad.envelope_type());
        // `check_header` is given only the type, so for whole-length envelopes the per-kind length
        // rows (77 and 79 bytes) pass it.
        if (row.expected == VaultError::EnvLength && row.envelope.size() >= 46) {
            EXPECT_TRUE(h.has_value());
        } else if (row.expected != VaultError::AeadAuth) {
            EXPECT_EQ(h.error(), row.expected);
        } else {
            EXPECT_TRUE(h.has_value());
        }
    }
    // The untouched envelope still opens, so each row failed only because of its own change.
    ASSERT_TRUE(open(good, key, dek).has_value());
}

TEST(AeadEnvelope, OpenWithAadBytesRefusesNonAeadTypes) {
    const Key32 key = Key32::random();
    // None of these types appears among the kinds sealed here. A 100-byte buffer is refused on
    // type, while a 45-byte buffer is refused on length first.
    for (std::uint8_t type : {4, 5, 10, 16}) {
        SCOPED_TRACE(int{type});
        const Bytes env = shaped(type, 100);
        EXPECT_EQ(open_with_aad_bytes(env, key, Bytes{1, 2}, type).error(), VaultError::EnvType);
        EXPECT_EQ(open_with_aad_bytes(Bytes(45), key, Bytes{1, 2}, type).error(), VaultError::EnvLength);
    }
    // The bytes given are the associated data actually used.
    const Aad aad = Aad::Profile{kPersona, 1, 1};
    const Bytes env = *seal(key, pattern(20), aad);
    // `encode(1, 8)` yields bytes that authenticate the profile envelope, type 8. Changing the
    // second argument to 2 gives other bytes, and authentication fails.
    const Bytes ad = *aad.encode(1, 8);
    EXPECT_TRUE(open_with_aad_bytes(env, key, ad, 8).has_value());
    EXPECT_EQ(open_with_aad_bytes(env, key, *aad.encode(1, 2), 8).error(), VaultError::AeadAuth);
}

TEST(AeadEnvelope, FreshNonceEverySealing) {
    const Key32 key = Key32::random();
    const Aad aad = Aad::TripPart{kTrip, kPersona, 1, 1};
    const Bytes pt = pattern(40);
    const Bytes a = *seal(key, pt, aad);
    const Bytes b = *seal(key, pt, aad);
    EXPECT_NE(a, b);
    // Bytes 6 to 29 hold the nonce; two sealings of the same input must differ there.
    EXPECT_NE(Bytes(a.begin() + 6, a.begin() + 30), Bytes(b.begin() + 6, b.begin() + 30));
    EXPECT_TRUE(open(a, key, aad).has_value());
    EXPECT_TRUE(open(b, key, aad).has_value());
}

// PyNaCl opens what the project seals and seals what the project opens, the
// associated data laid out by hand from the byte tables, so a field out of
// place, a wrong domain or a header byte fed to the cipher shows.
constexpr const char* kInterop = R"PY(
import sys
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt as dec,
                           crypto_aead_xchacha20poly1305_ietf_encrypt as enc)
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def u32(n): return n.to_bytes(4, 'big')
def ad(domain, etype, fields):
    d = domain.encode('ascii')
    return len(d).to_bytes(2, 'big') + d + b'\x01' + b'\x01' + bytes([etype]) + fields
doc, per, blob, user, dev, trip, oth = v['doc'], v['per'], v['blob'], v['user'], v['dev'], v['trip'], v['oth']
kinds = {
  'document_header': (1, ad('tk1/aad/document-header', 1, doc + per + u32(3) + u32(9))),
  'document_blob': (2, ad('tk1/aad/document-blob', 2, doc + blob + u32(3))),
  'dek_wrap': (3, ad('tk1/aad/dek-wrap', 3, doc + per + u32(4) + u32(3))),
  'cc_recovery_wrap': (6, ad('tk1/aad/cc-recovery-wrap', 6, user + u32(2))),
  'private_bundle': (7, ad('tk1/aad/private-bundle', 7, user + u32(5))),
  'profile': (8, ad('tk1/aad/profile', 8, per + u32(4) + u32(7))),
  'export_manifest': (9, ad('tk1/aad/export-manifest', 9, user + oth + u32(1) + u32(2))),
  'local_state': (17, ad('tk1/aad/local-state', 17, user + dev + b'\x06')),
  'trip_part': (20, ad('tk1/aad/trip-part', 20, trip + per + u32(2) + u32(8))),
}
assert len(kinds['document_blob'][1]) == 62
key = v['key']
for name, (etype, a) in kinds.items():
    env = v['env_' + name]
    assert env[:6] == b'TKLT\x01' + bytes([etype]), name
    pt = dec(env[30:], a, env[6:30], key)
    assert len(env) == len(pt) + 46
    print('pt_' + name + '=' + pt.hex())
    nonce = bytes(range(24))
    mine = b'TKLT\x01' + bytes([etype]) + nonce + enc(b'from python ' + name.encode(), a, nonce, key)
    print('py_' + name + '=' + mine.hex())
)PY";

// The test sends the key, ids and one envelope per kind as name=hex lines on the script's stdin.
// The script rebuilds each associated-data block by hand: two-byte big-endian domain length,
// domain text, two bytes of 1, the type byte, then the fields. It decrypts the bytes from offset
// 30 with the nonce at 6 to 29. It prints each plaintext and its own envelope, sealed with nonce
// bytes 0 to 23.
TEST(AeadEnvelope, InteropWithPyNaCl) {
    const Key32 key = Key32::random();
    std::ostringstream in;
    in << "key=" << to_hex(key.span()) << "\ndoc=" << to_hex(kDoc) << "\nper=" << to_hex(kPersona)
       << "\nblob=" << to_hex(kBlob) << "\nuser=" << to_hex(kUser) << "\ndev=" << to_hex(kDevice)
       << "\ntrip=" << to_hex(kTrip) << "\noth=" << to_hex(kOther) << "\n";
    const auto cases = kind_cases();
    std::map<std::string, Bytes> plaintexts;
    for (const auto& c : cases) {
        // Seeding with the type gives each kind a different plaintext, so crossed outputs would
        // show.
        const Bytes pt = pattern(c.min, static_cast<std::uint8_t>(c.aad.envelope_type()));
        plaintexts[c.name] = pt;
        in << "env_" << c.name << "=" << to_hex(*seal(key, pt, c.aad)) << "\n";
    }
    const auto out = vault_test::parse_lines(vault_test::run_python(kInterop, in.str()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(out.at(std::string("pt_") + c.name), to_hex(plaintexts[c.name]));
        const Bytes theirs = from_hex(out.at(std::string("py_") + c.name));
        // Only the variable-size kinds take the text Python sealed.
        if (c.min != c.max) {
            auto opened = open(theirs, key, c.aad);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            const std::string text(opened->span().begin(), opened->span().end());
            EXPECT_EQ(text, std::string("from python ") + c.name);
        } else {
            EXPECT_EQ(open(theirs, key, c.aad).error(), VaultError::EnvLength);
        }
    }
}

}  // namespace
}  // namespace vault_core::envelope::aead
