// Identity records read from outside: a published public-keys record, the
// sealed private bundle, the bundle's plaintext, and a chain of identity
// rotations. The first byte picks which. Keys that verify must be exactly
// the payload's; a chain that verifies must keep its own invariants.

#include "vault-core/fuzz/support/keys.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;
using vault_fuzz::kUserId;

// These are the selector values for the four input forms. FormCount is the modulus, and Chain
// doubles as the default branch.
enum Form : std::uint8_t { KeysRecord, SealedBundle, BundlePlain, Chain, FormCount };

// This bundle version is used by the seed records, by the sealed-bundle AAD, and by the current
// identity when the chain is empty.
constexpr std::uint32_t kBundleVersion = 1;

// A public-keys record: two format bytes, the 64-byte signature, the payload.
std::optional<PublicKeysRecord> read_keys_record(std::span<const std::uint8_t> bytes) {
    // Two format bytes plus a 64-byte signature come to 66 bytes. The payload is whatever follows,
    // even if empty, and PublicKeys::decode judges it.
    if (bytes.size() < 66) return std::nullopt;
    auto payload = PublicKeys::decode(bytes.subspan(66));
    if (!payload) return std::nullopt;
    // The record is built from the payload, an empty signature filled just below, and the two
    // format bytes.
    PublicKeysRecord record{*payload, {}, bytes[0], bytes[1]};
    std::copy_n(bytes.begin() + 2, 64, record.keys_sig.begin());
    return record;
}

// Writes the layout that read_keys_record reads, so an accepted record can be compared byte for
// byte with its input.
Bytes write_keys_record(const PublicKeysRecord& r) {
    Bytes out{r.format_version, r.params_version};
    out.insert(out.end(), r.keys_sig.begin(), r.keys_sig.end());
    auto payload = vault_fuzz::must(r.payload.encode());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Rotations: a count, then per rotation a 16-bit payload length, the
// payload and both signatures.
std::vector<RotationRecord> read_chain(vault_fuzz::Input& in) {
    std::vector<RotationRecord> out;
    // One byte gives 0 to 4 rotations. For example, 0x07 gives 2.
    const std::size_t count = in.byte() % 5;
    for (std::size_t i = 0; i < count; ++i) {
        const auto len_bytes = in.take(2);
        // A truncated length ends the chain and keeps the rotations read so far.
        if (len_bytes.size() < 2) break;
        // The length is big-endian: 0x01 0x2C asks for 300 bytes. take may return fewer, and
        // decode then judges the short payload.
        auto payload = IdentityRotation::decode(in.take(static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1])));
        const auto sigs = in.take(128);
        // If the payload fails to decode or the signatures are short, that rotation is dropped and
        // reading stops. The first 64 bytes are sig_old and the next 64 are sig_new.
        if (!payload || sigs.size() < 128) break;
        RotationRecord r{*payload, {}, {}};
        std::copy_n(sigs.begin(), 64, r.sig_old.begin());
        std::copy_n(sigs.begin() + 64, 64, r.sig_new.begin());
        out.push_back(r);
    }
    return out;
}

// Writes one rotation in read_chain's layout. The leading count byte is written by the caller.
void write_rotation(Bytes& out, const RotationRecord& r) {
    auto payload = vault_fuzz::must(r.payload.encode());
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), r.sig_old.begin(), r.sig_old.end());
    out.insert(out.end(), r.sig_new.begin(), r.sig_new.end());
}

// The fingerprint is computed from the user id and both public keys. The user id is copied in
// after construction.
VerifiedIdentity identity_of(std::span<const std::uint8_t, 16> user, std::uint32_t version,
                             const std::array<std::uint8_t, 32>& ik, const std::array<std::uint8_t, 32>& sk) {
    VerifiedIdentity v{ik, sk, hashes::fingerprint(user, ik, sk), {}, version};
    std::copy(user.begin(), user.end(), v.user_id.begin());
    return v;
}

std::vector<Bytes> seeds() {
    const auto ik = vault_fuzz::fixed_box_pair();
    const auto sk = vault_fuzz::fixed_sign_pair();
    const auto cc = vault_fuzz::fixed_key(0x3C);
    std::vector<Bytes> out;

    auto record = vault_fuzz::must(PublicKeysRecord::sign(kUserId, kBundleVersion, ik.public_key(), sk, 1700000000));
    Bytes keys{KeysRecord};
    auto keys_bytes = write_keys_record(record);
    keys.insert(keys.end(), keys_bytes.begin(), keys_bytes.end());
    out.push_back(std::move(keys));

    // The bundle is sealed under the 0x3C key, the same key sealed_bundle opens with, so this seed
    // can be opened.
    auto bundle = vault_fuzz::must(identity::private_bundle(cc, kUserId, kBundleVersion, ik, sk));
    Bytes sealed{SealedBundle};
    sealed.insert(sealed.end(), bundle.begin(), bundle.end());
    out.push_back(std::move(sealed));

    // The plaintext seed is the fixed box secret key followed by the fixed signing seed.
    Bytes plain{BundlePlain};
    plain.insert(plain.end(), ik.secret_key().span().begin(), ik.secret_key().span().end());
    plain.insert(plain.end(), sk.seed().span().begin(), sk.seed().span().end());
    out.push_back(std::move(plain));

    // Two rotations, the second a compromise, signed by the keys they name.
    Bytes chain{Chain, 2};
    // These are the key pairs that the rotations to versions 2 and 3 move to.
    const auto sk2 = vault_fuzz::fixed_sign_pair(0x7D);
    const auto sk3 = vault_fuzz::fixed_sign_pair(0x7E);
    const auto ik2 = vault_fuzz::fixed_box_pair(0x6C);
    const auto ik3 = vault_fuzz::fixed_box_pair(0x6D);
    IdentityRotation first{kUserId, 1, 2, ik.public_key(), sk.public_key(), ik2.public_key(), sk2.public_key(),
                           RotationReason::Routine, 1700000100};
    IdentityRotation second{kUserId, 2, 3, ik2.public_key(), sk2.public_key(), ik3.public_key(), sk3.public_key(),
                            RotationReason::Compromise, 1700000200};
    // Each rotation is signed by both the key it leaves and the key it names.
    const std::vector<RotationRecord> rotations{vault_fuzz::must(RotationRecord::sign(first, sk, sk2)),
                                                vault_fuzz::must(RotationRecord::sign(second, sk2, sk3))};
    // The current identity is version 3 with ik3 and sk3, where the second rotation ends.
    const auto current = identity_of(kUserId, 3, ik3.public_key(), sk3.public_key());
    // The seed chain and keys record must themselves verify before they are offered to the fuzzer.
    FUZZ_CHECK(IdentityChain::verify(rotations, current).has_value());
    FUZZ_CHECK(record.verify(kUserId).has_value());
    for (const auto& r : rotations) write_rotation(chain, r);
    // These eight bytes are read by the chain branch as the big-endian query time t.
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x50}) chain.push_back(b);
    out.push_back(std::move(chain));
    return out;
}

void keys_record(std::span<const std::uint8_t> bytes) {
    auto record = read_keys_record(bytes);
    if (!record) return;
    // An accepted record must write back to exactly its input.
    FUZZ_CHECK(write_keys_record(*record) == Bytes(bytes.begin(), bytes.end()));
    auto verified = record->verify(kUserId);
    if (!verified) return;
    FUZZ_CHECK(verified->ik_pub == record->payload.ik_pub && verified->sk_pub == record->payload.sk_pub);
    // Verification must pass the payload's version through and must never yield version 0.
    FUZZ_CHECK(verified->bundle_version == record->payload.bundle_version && verified->bundle_version != 0);
    FUZZ_CHECK(verified->fingerprint == hashes::fingerprint(kUserId, verified->ik_pub, verified->sk_pub));
}

void sealed_bundle(std::span<const std::uint8_t> bytes) {
    static const auto cc = vault_fuzz::fixed_key(0x3C);
    static const auto ik = vault_fuzz::fixed_box_pair();
    static const auto sk = vault_fuzz::fixed_sign_pair();
    auto plain = envelope::aead::open(bytes, cc, Aad::PrivateBundle{kUserId, kBundleVersion});
    if (!plain) return;
    FUZZ_CHECK(bytes.size() == identity::kPrivateBundleBytes);
    auto keys = identity::open_identity(plain->span(), ik.public_key(), sk.public_key());
    // The opened bundle's keys count only if they belong to the fixed pairs the opener was given.
    if (keys) FUZZ_CHECK(keys->sk.public_key() == sk.public_key() && keys->ik.public_key() == ik.public_key());
}

void bundle_plain(std::span<const std::uint8_t> bytes) {
    static const auto ik = vault_fuzz::fixed_box_pair();
    static const auto sk = vault_fuzz::fixed_sign_pair();
    auto keys = identity::open_identity(bytes, ik.public_key(), sk.public_key());
    if (!keys) return;
    // Accepted plaintext must be exactly the bundle plaintext size.
    FUZZ_CHECK(bytes.size() == identity::kBundlePlaintextBytes);
    FUZZ_CHECK(keys->sk.public_key() == sk.public_key() && keys->ik.public_key() == ik.public_key());
}

void chain(vault_fuzz::Input& in) {
    const auto rotations = read_chain(in);
    // Each rotation's own verify runs for coverage; its result is ignored.
    for (const auto& r : rotations) (void)r.verify();
    // The current identity is where the last rotation ends, so that a
    // well-signed chain can verify.
    static const auto ik = vault_fuzz::fixed_box_pair();
    static const auto sk = vault_fuzz::fixed_sign_pair();
    const VerifiedIdentity current =
        rotations.empty() ? identity_of(kUserId, kBundleVersion, ik.public_key(), sk.public_key())
                          : identity_of(kUserId, rotations.back().payload.new_bundle_version,
                                        rotations.back().payload.new_ik_pub, rotations.back().payload.new_sk_pub);
    auto verified = IdentityChain::verify(rotations, current);
    if (!verified) return;
    std::uint64_t t = 0;
    // t is built from up to eight bytes, big-endian. Fewer bytes give a smaller value, and none
    // gives 0.
    for (std::uint8_t b : in.take(8)) t = t << 8 | b;
    const KeyVersion at_t = verified->key_in_force(t);
    // No key in force at any time can be newer than the current identity.
    FUZZ_CHECK(at_t.bundle_version <= current.bundle_version);
    const KeyVersion latest = verified->key_in_force(UINT64_MAX);
    // At the largest time, the key in force must be the current one.
    FUZZ_CHECK(latest.bundle_version == current.bundle_version && latest.sk_pub == current.sk_pub);
    FUZZ_CHECK(!verified->is_revoked(current.bundle_version));
    const bool any_compromise = verified->has_compromise();
    // has_compromise must agree with searching for a compromise from time 0.
    FUZZ_CHECK(any_compromise == verified->first_compromise_since(0).has_value());
    // Up to 64 bytes become the signature and the rest the message. The result is not checked.
    const auto signature = in.take(64);
    (void)verified->verify_signature_at(in.rest(), signature, t, 1700000000);
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    switch (in.byte() % FormCount) {
        case KeysRecord:
            keys_record(in.rest());
            break;
        case SealedBundle:
            sealed_bundle(in.rest());
            break;
        case BundlePlain:
            bundle_plain(in.rest());
            break;
        default:
            chain(in);
            break;
    }
    return 0;
}
