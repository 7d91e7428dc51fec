/*
 * Builds fixed canonical messages under one domain per use, hashes them with BLAKE2b-256, and
 * derives the display forms: a six-digit pairing code, a 32-character hex notification id and a
 * grouped Crockford fingerprint. The device-code and device-commit messages carry nonces and are
 * wiped after hashing; the other messages are not. The grant-set hash writes grants as an array
 * keyed by grantee, each item being the record followed by its 64-byte signature; `grant_set_hash`
 * first decodes each record to take its grantee.
 */
#include "vault-core/src/hashes.hpp"

#include "vault-core/src/canon/encoder.hpp"
#include "vault-core/src/crockford.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/signed.hpp"

#include <cstring>
#include <vector>

namespace vault_core::hashes {
namespace {

// Fixed-size messages cannot fail to encode.
std::vector<std::uint8_t> finished(canon::Encoder& e) {
    auto bytes = e.finish();
    // Encoding a fixed-size message cannot fail, so a failure is a broken invariant and the
    // process ends.
    if (!bytes) invariant_failure("fixed-size hash message refused by the encoder");
    return std::move(*bytes);
}

// Hashes a message that holds a nonce still secret, then wipes it.
Hash32 hash_and_wipe(std::vector<std::uint8_t>& message) {
    // The hash is taken before the wipe; only the message buffer is cleared, not the returned
    // hash.
    const Hash32 h = crypto::primitives::blake2b_256(message);
    crypto::primitives::memzero(message);
    return h;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string pairing_code(std::span<const std::uint8_t, 32> hash) {
    // Bytes 00 0F 42 41 give n = 1000001, and 1000001 % 1000000 = 1 produces "000001".
    const std::uint32_t n = (std::uint32_t{hash[0]} << 24) | (std::uint32_t{hash[1]} << 16) |
                            (std::uint32_t{hash[2]} << 8) | std::uint32_t{hash[3]};
    std::uint32_t v = n % 1000000;
    std::string code(6, '0');
    // Digits are written from the right, so the leading '0's of the initial string stay: v = 42
    // becomes "000042".
    for (int i = 5; i >= 0; --i) {
        code[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return code;
}

DeviceCode device_code(IdView user_id, IdView device_id, Bytes32 device_public_key, Bytes32 new_nonce,
                       Bytes32 auth_nonce) {
    // The field order is part of the hashed message; reordering it changes every code.
    auto e = canon::Encoder::message_v1(kDomainDeviceCode);
    e.uuid(user_id).uuid(device_id).bytes(device_public_key).bytes(new_nonce).bytes(auth_nonce);
    auto message = finished(e);
    DeviceCode out;
    out.hash = hash_and_wipe(message);
    out.code = pairing_code(out.hash);
    return out;
}

Hash32 device_commit(IdView user_id, IdView device_id, Bytes32 device_public_key, Bytes32 new_nonce) {
    auto e = canon::Encoder::message_v1(kDomainDeviceCommit);
    e.uuid(user_id).uuid(device_id).bytes(device_public_key).bytes(new_nonce);
    auto message = finished(e);
    return hash_and_wipe(message);
}

Hash32 fingerprint(IdView user_id, Bytes32 ik_public_key, Bytes32 sk_public_key) {
    auto e = canon::Encoder::message_v1(kDomainFingerprint);
    e.uuid(user_id).bytes(ik_public_key).bytes(sk_public_key);
    // No wipe here: the message holds only the user id and public keys.
    return crypto::primitives::blake2b_256(finished(e));
}

NotifId notif_id(IdView document_id, std::uint32_t reminder_offset) {
    auto e = canon::Encoder::message_v1(kDomainNotifId);
    e.uuid(document_id).u32(reminder_offset);
    NotifId out;
    out.hash = crypto::primitives::blake2b_256(finished(e));
    // Only the first 16 hash bytes are used, high nibble first: a byte 0xA7 becomes "a7", giving
    // 32 characters.
    out.id.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        out.id += kHex[out.hash[i] >> 4];
        out.id += kHex[out.hash[i] & 0x0F];
    }
    return out;
}

std::string fingerprint_display(std::span<const std::uint8_t, 25> fingerprint_prefix) {
    // 25 bytes are exactly 40 symbols of 5 bits.
    std::array<std::uint8_t, 40> symbols{};
    // Encoding 25 bytes into 40 symbols cannot run out of room, so a failure is a broken
    // invariant.
    if (!crockford::encode_into(fingerprint_prefix, symbols)) {
        invariant_failure("40 symbols do not fit in 25 bytes");
    }
    std::string out;
    out.reserve(47);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // A space goes before symbols 5, 10, ..., 35: seven spaces plus 40 symbols make 47
        // characters.
        if (i > 0 && i % 5 == 0) out += ' ';
        out += static_cast<char>(symbols[i]);
    }
    return out;
}

Result<Hash32> grant_set_hash_of(IdView persona_id, std::uint32_t cp_version, std::span<const GrantSetEntry> grants) {
    // The item callback cannot return an error, so an oversized record is signalled through this
    // flag.
    bool too_long = false;
    auto e = canon::Encoder::message_v1(kDomainGrantSet);
    e.uuid(persona_id).u32(cp_version);
    // The grantee id is the array key, so the encoder judges the order and duplicates of entries
    // by grantee.
    e.arr(
        grants, [](const GrantSetEntry& g) { return g.grantee_user_id; },
        [&too_long](canon::Encoder& enc, const GrantSetEntry& g) {
            // The length field covers the record and its signature.
            if (g.record.size() > 0xFFFFFFFFull - 64) {
                too_long = true;
                return;
            }
            // Each item is the record followed by its 64-byte signature: a 100-byte record gives a
            // 164-byte item.
            std::vector<std::uint8_t> item(g.record.size() + 64);
            // An empty record is not copied, so `memcpy` never gets a possibly null source.
            if (!g.record.empty()) std::memcpy(item.data(), g.record.data(), g.record.size());
            std::memcpy(item.data() + g.record.size(), g.signature.data(), 64);
            enc.vbytes(item);
        });
    // Items are written only once the count and the order were accepted, so
    // a too-long record is never reported over an order error.
    if (too_long && !e.failed()) return fail(VaultError::Arg);
    // `finish` reports encoder failures such as wrong order, a repeated grantee or too many
    // entries.
    auto message = e.finish();
    if (!message) return fail(message.error());
    return crypto::primitives::blake2b_256(*message);
}

Result<Hash32> grant_set_hash(IdView persona_id, std::uint32_t cp_version, std::span<const GrantSetGrant> grants) {
    // Entries borrow the record and signature spans from `grants`, which outlive this call.
    std::vector<GrantSetEntry> entries;
    entries.reserve(grants.size());
    for (const auto& g : grants) {
        // Decoding serves only to take the grantee id; the signature is not checked.
        auto record = GrantRecord::decode(g.record);
        if (!record) return fail(record.error());
        entries.push_back(GrantSetEntry{record->grantee_user_id, g.record, g.signature});
    }
    return grant_set_hash_of(persona_id, cp_version, entries);
}

}  // namespace vault_core::hashes
