// Signed records: the envelope (header, payload length, payload, trailer)
// and the nine payload codecs. The first byte picks the record type and
// whether the rest is a whole envelope or a bare payload. A payload that
// decodes must encode to the same bytes, and a parsed envelope must be
// rebuilt byte for byte from its payload and trailer.

#include "vault-core/fuzz/support/keys.hpp"
#include "vault-core/src/envelope/signed.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;
using vault_fuzz::kDeviceId;
using vault_fuzz::kOtherId;
using vault_fuzz::kUserId;

// These are the nine record type codes. The first input byte carries an index into this array, not
// the code itself.
constexpr std::array<std::uint8_t, 9> kTypes = {10, 11, 12, 13, 14, 15, 16, 18, 19};

// A payload the codec rejects returns false. One it accepts must encode back to exactly the input
// bytes and decode again to an equal record, so each accepted payload has one byte form.
template <typename Record>
bool round_trips(std::span<const std::uint8_t> payload) {
    auto decoded = Record::decode(payload);
    if (!decoded) return false;
    auto again = decoded->encode();
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::equal(again->begin(), again->end(), payload.begin(), payload.end()));
    auto twice = Record::decode(*again);
    FUZZ_CHECK(twice && *twice == *decoded);
    return true;
}

// Dispatches on the type code to its codec. The default branch decodes as DeviceSessionRebind, so
// any code not matched above goes there. Callers ignore the result.
bool decode_payload(std::uint8_t type, std::span<const std::uint8_t> payload) {
    switch (type) {
        case InvitationProof::kType:
            return round_trips<InvitationProof>(payload);
        case DeviceAuthorization::kType:
            return round_trips<DeviceAuthorization>(payload);
        case IdentityRotation::kType:
            return round_trips<IdentityRotation>(payload);
        case ConsentRecord::kType:
            return round_trips<ConsentRecord>(payload);
        case CpRotation::kType:
            return round_trips<CpRotation>(payload);
        case PublicKeys::kType:
            return round_trips<PublicKeys>(payload);
        case GrantRecord::kType:
            return round_trips<GrantRecord>(payload);
        case DeviceRecovery::kType:
            return round_trips<DeviceRecovery>(payload);
        default:
            return round_trips<DeviceSessionRebind>(payload);
    }
}

// A 32-byte value filled with one byte, used for the key and hash fields of the seed records.
envelope::signed_::Bytes32 b32(std::uint8_t fill) {
    envelope::signed_::Bytes32 b;
    b.fill(fill);
    return b;
}

// One payload of each codec, as the signing rules would write it.
std::vector<std::pair<std::uint8_t, Bytes>> payloads() {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    // The record's own type, deduced from the argument, supplies kType for the pair. `must` stops
    // the run if encoding fails.
    auto add = [&](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        out.emplace_back(R::kType, vault_fuzz::must(record.encode()));
    };
    add(InvitationProof{kOtherId, kUserId, kDeviceId, kUserId, b32(1), b32(2), 3});
    // The same invitation again with the optional field absent, so both encodings of that field
    // are seeded.
    add(InvitationProof{kOtherId, kUserId, std::nullopt, kUserId, b32(1), b32(2), 3});
    add(DeviceAuthorization{kUserId, kDeviceId, b32(3), kOtherId, b32(4), b32(5), 1700000000, 1700000600,
                            Bytes(139, 0xC5)});
    add(IdentityRotation{kUserId, 1, 2, b32(6), b32(7), b32(8), b32(9), RotationReason::Compromise, 1700000000});
    add(ConsentRecord{kUserId, kDeviceId, kOtherId, kUserId, Role::Viewer, 513, 1700000000});
    add(CpRotation{kUserId, kOtherId, kUserId, 1, 2, RotationMode::Reinforced, {kUserId, kDeviceId, kOtherId},
                   b32(10), 1700000000});
    add(PublicKeys{kUserId, 1, b32(11), b32(12), 1700000000});
    add(GrantRecord{kUserId, kOtherId, kUserId, kDeviceId, b32(13), b32(14), Role::Owner, 4, 1700000000,
                    Bytes(143, 0xA4)});
    add(DeviceRecovery{kUserId, kDeviceId, b32(15), kOtherId, b32(16), 2, 3, 1700000000, 1700000600});
    add(DeviceSessionRebind{kUserId, kDeviceId, b32(17), kOtherId, kUserId, b32(18), 2, 1700000000, 1700000600});
    return out;
}

// Returns the index of type in kTypes, with 0x80 set for the envelope form. For example, type 18
// sits at index 7, giving 0x07 bare or 0x87 as an envelope.
std::uint8_t selector(std::uint8_t type, bool envelope) {
    const auto at = std::find(kTypes.begin(), kTypes.end(), type) - kTypes.begin();
    return static_cast<std::uint8_t>(at | (envelope ? 0x80 : 0));
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (auto& [type, payload] : payloads()) {
        Bytes bare{selector(type, false)};
        bare.insert(bare.end(), payload.begin(), payload.end());
        out.push_back(std::move(bare));
        // The trailer length comes from trailer_bytes for the type; its content is filler.
        const Bytes trailer(*envelope::signed_::trailer_bytes(type), 0x5E);
        auto env = vault_fuzz::must(envelope::signed_::encode_record(type, payload, trailer));
        Bytes whole{selector(type, true)};
        whole.insert(whole.end(), env.begin(), env.end());
        out.push_back(std::move(whole));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    // For example, mode 0x8B gives 0x0B % 9 = 2, so type 12 in envelope form.
    const std::uint8_t type = kTypes[(mode & 0x7F) % kTypes.size()];
    const auto rest = in.rest();

    if ((mode & 0x80) == 0) {
        // The bare-payload form exercises only the codec round trip.
        decode_payload(type, rest);
        return 0;
    }
    // parse_record is told the expected type, and an accepted result must carry that type and a
    // trailer of that type's length.
    auto parsed = envelope::signed_::parse_record(rest, type);
    if (!parsed) return 0;
    FUZZ_CHECK(parsed->type == type);
    FUZZ_CHECK(parsed->trailer.size() == *envelope::signed_::trailer_bytes(type));
    auto rebuilt = envelope::signed_::encode_record(type, parsed->payload, parsed->trailer);
    FUZZ_CHECK(rebuilt.has_value());
    // The rebuilt envelope must equal the whole input, so no accepted envelope may hold extra
    // bytes or a second length encoding.
    FUZZ_CHECK(std::equal(rebuilt->begin(), rebuilt->end(), rest.begin(), rest.end()));
    // A payload cut from a parsed envelope also goes through its codec.
    decode_payload(type, parsed->payload);
    return 0;
}
