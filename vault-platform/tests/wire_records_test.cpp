// The core's codecs of the interface records and enums: exact bytes against
// an independent encoder (Python's struct), and for every type a round trip
// with refusal of every cut and of one byte too many.

#include <gtest/gtest.h>

#include <string>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/wire_records.hpp"
#include "vault-platform/tests/support/wire_samples.gen.hpp"

namespace vault_platform::wire {
namespace {

using vault_test::to_hex;

// Both ids are 36 ASCII bytes, so each one encodes as a 4-byte length plus 36 bytes, which is 40
// bytes and the unit used in the size sums below.
const std::string kId1 = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kId2 = "11111111-2222-4333-8444-555555555555";

// Returns two hex characters per encoded byte, which is why the size check halves the string
// length.
template <typename T>
std::string hex_of(const T& v) {
    Writer w;
    write_value(w, v);
    return to_hex(w.view());
}

// The field values match the Python `keys` line field by field: 40 + 4 + 36 + 36 + 8 + 68 + 1 + 1
// = 194 bytes.
PublicKeysRow keys_row() { return {kId1, 7, Bytes(32, 1), Bytes(32, 2), 1'700'000'000, Bytes(64, 3), 1, 1}; }

// Compromise is written as i32(2) in the Python script, so this row's reason field holds 00000002.
RotationRow rotation_row() {
    return {kId1,         3,  4, Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), RotationReasonOut::Compromise,
            99,           Bytes(64, 5), Bytes(64, 6)};
}

// The Viewer role appears as i32(3) in the Python script; the 143-byte blob adds 4 + 143 bytes,
// bringing the row to 463.
GrantRow grant_row() {
    return {kId1, kId2, kId1, kId2, Bytes(32, 8), Bytes(32, 9), RoleOut::Viewer, 5, 1234, Bytes(143, 0xAA),
            Bytes(64, 0xBB)};
}

// The same values, encoded by Python's struct module from the field lists.
constexpr const char* kIndependent = R"PY(
import struct
ID1 = "0123abcd-4567-89ef-0123-456789abcdef"
ID2 = "11111111-2222-4333-8444-555555555555"
def u8(v): return struct.pack('>B', v)
def u32(v): return struct.pack('>I', v)
def u64(v): return struct.pack('>Q', v)
def i32(v): return struct.pack('>i', v)
def text(t): b = t.encode('utf-8'); return i32(len(b)) + b
def data(b): return i32(len(b)) + b
def opt(x): return b'\x00' if x is None else b'\x01' + x
def lst(items): return i32(len(items)) + b''.join(items)

keys = text(ID1) + u32(7) + data(b'\x01' * 32) + data(b'\x02' * 32) + u64(1700000000) + data(b'\x03' * 64) + u8(1) + u8(1)
rot = (text(ID1) + u32(3) + u32(4) + data(b'\x01' * 32) + data(b'\x02' * 32) + data(b'\x03' * 32) + data(b'\x04' * 32)
       + i32(2) + u64(99) + data(b'\x05' * 64) + data(b'\x06' * 64))
grant = (text(ID1) + text(ID2) + text(ID1) + text(ID2) + data(b'\x08' * 32) + data(b'\x09' * 32) + i32(3) + u32(5)
         + u64(1234) + data(b'\xaa' * 143) + data(b'\xbb' * 64))
out = {
  'session_opened': u64(1) + text(ID1) + text(ID2) + u32(1) + u32(1),
  'keys': keys,
  'rotation': rot,
  'grant': grant,
  'doc_blob': text(ID1) + u64(26214446),
  'unlock': text(ID1) + text(ID2) + data(b'\x07' * 10) + u32(2) + u32(1) + keys + lst([rot]) + u64(5),
  'reveal': data(b'\x0c' * 32) + text('123456'),
  'snapshot': opt(text(ID1) + lst([]) + lst([]) + lst([]) + lst([]) + lst([]) + u64(77)),
  'contact': (text(ID1) + text(ID2) + text(ID1) + text(ID2) + text('full') + u8(1) + u32(30) + text('dormant')
              + opt(None) + opt(None) + opt(None) + opt(None) + u64(9) + text('2026-01-01') + text('2026-01-02')),
  'invitation': text(ID1) + text(ID2) + opt(None) + i32(2) + data(b'\x0d' * 32) + u64(259200),
  'keep': text(ID2) + i32(1) + opt(None) + lst([]),
  'persona_no_creator': text(ID1) + text(ID2) + opt(None) + u32(1) + u32(1) + data(b'\x0e' * 3),
  'pending': text(ID1) + text(ID2) + text(ID1) + u32(1) + u32(1) + u32(1) + data(b'\x0f' * 2) + grant,
  'memberships': opt(lst([text(ID1) + text('admin') + text('2025-12-31T10:00:00Z')])),
  'error': i32(1) + text('E_SESSION') + text('session handle inválido'),
}
for k, v in out.items():
    print('%s=%s' % (k, v.hex()))
)PY";

TEST(WireRecords, BytesMatchAnIndependentEncoder) {
    // Maps each printed name to its hex string; `want.at` throws if a case name is missing from
    // the script's output, so a typo fails the test.
    const auto want = vault_test::parse_lines(vault_test::run_python(kIndependent));

    // Gives 40 + 40 + (4 + 10) + 4 + 4 + 194 + (4 + 340) + 8 = 648, written as 298 + 10 + 340 in
    // the case table.
    const UnlockRequest unlock{kId1, kId2, Bytes(10, 7), 2, 1, keys_row(), {rotation_row()}, 5};
    const CachedFamilySnapshot snapshot{CachedFamily{kId1, {}, {}, {}, {}, {}}, 77};
    const CachedEmergencyContact contact{kId1, kId2, kId1, kId2, "full", true, 30, "dormant", std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, 9, "2026-01-01", "2026-01-02"};
    const InvitationCreatedOut invitation{kId1, kId2, std::nullopt, RoleOut::Manager, Bytes(32, 0x0D), 259200};
    const KeepGrantIn keep{kId2, RoleOut::Owner, std::nullopt, {}};
    const CachedPersona persona{kId1, kId2, std::nullopt, 1, 1, Bytes(3, 0x0E)};
    const PendingPersonaOut pending{kId1, kId2, kId1, 1, 1, 1, Bytes(2, 0x0F), grant_row()};
    const std::optional<std::vector<CachedMembership>> memberships =
        std::vector<CachedMembership>{{kId1, "admin", "2025-12-31T10:00:00Z"}};

    struct Case {
        const char* name;
        std::string got;
        // Zero means no size is checked for this case; only the hex comparison runs.
        std::size_t size;  // bytes on the wire, where stated
    };
    // Each worked size follows from the Python layout; session_opened is 8 + 40 + 40 + 4 + 4 = 96.
    const Case cases[] = {
        {"session_opened", hex_of(SessionOpened{1, kId1, kId2, 1, 1}), 96},
        {"keys", hex_of(keys_row()), 194},
        {"rotation", hex_of(rotation_row()), 340},
        {"grant", hex_of(grant_row()), 463},
        {"doc_blob", hex_of(DocBlob{kId1, 26214446}), 48},
        {"unlock", hex_of(unlock), 298 + 10 + 340},
        {"reveal", hex_of(DeviceRevealOut{Bytes(32, 0x0C), "123456"}), 46},
        {"snapshot", hex_of(std::optional<CachedFamilySnapshot>(snapshot)), 1 + 40 + 20 + 8},
        {"contact", hex_of(contact), 0},
        {"invitation", hex_of(invitation), 0},
        {"keep", hex_of(keep), 0},
        {"persona_no_creator", hex_of(persona), 0},
        {"pending", hex_of(pending), 0},
        {"memberships", hex_of(memberships), 0},
        {"error", hex_of(PlatformError("E_SESSION", "session handle inválido")), 4 + 13 + 28},
    };
    // A size is checked only when it is nonzero, so a size check cannot pass while the hex differs
    // unnoticed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, want.at(c.name)) << c.name;
        if (c.size != 0) {
            EXPECT_EQ(c.got.size() / 2, c.size) << c.name;
        }
    }
}

// Reading checks only framing and enum indices, so values that are wrong in meaning still lift
// unchanged.
TEST(WireRecords, ReadsCheckOnlyTheFormat) {
    // A short key, an odd id and an empty rotation list read as they are; the
    // conversions and operations check them.
    PublicKeysRow odd = keys_row();
    // Neither the malformed id nor the 31-byte key is refused here; the encoder writes them as
    // plain text and bytes.
    odd.user_id = "not an id";
    odd.ik_pub = Bytes(31, 1);
    Writer w;
    write_value(w, UnlockRequest{kId1, kId2, {}, 1, 1, odd, {}, 9});
    auto back = lift_bytes<UnlockRequest>(Bytes(w.view().begin(), w.view().end()));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(back->own_rotations.empty());
    EXPECT_EQ(back->own_keys, odd);

    // An enum index out of range inside a nested list fails the whole read.
    Writer bad;
    write_value(bad, CachedPeer{keys_row(), {rotation_row()}});
    Bytes bytes(bad.view().begin(), bad.view().end());
    // Offset of the rotation's reason: the 194-byte keys row, the 4-byte list count, the id's
    // 4-byte length and 36 bytes, two u32 counters, then four 36-byte key fields.
    const std::size_t reason_at = 194 + 4 + 4 + 36 + 4 + 4 + 4 * 36;
    ASSERT_EQ(to_hex(std::span(bytes).subspan(reason_at, 4)), "00000002");
    // The reason is big-endian, so byte +3 is its low byte; changing it from 2 to 3 yields an
    // index the reader rejects.
    bytes[reason_at + 3] = 3;
    // The error from the nested element becomes the whole record's error, with no partial value
    // returned.
    EXPECT_EQ(lift_bytes<CachedPeer>(bytes).error().message, "Invalid RotationReasonOut enum value: 3");
}

// ---- every record and enum ----------------------------------------------------

template <typename T>
class EveryWireType : public ::testing::Test {};
using AllWireTypes = ::testing::Types<VAULT_WIRE_TYPE_LIST>;
// Instantiates the test below once per type in VAULT_WIRE_TYPE_LIST.
TYPED_TEST_SUITE(EveryWireType, AllWireTypes);

TYPED_TEST(EveryWireType, RoundTripsAndRefusesCutsAndExtraBytes) {
    using T = TypeParam;
    // Four seeds spaced 1000 apart give each type four generated samples.
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        vault_test::wire_samples::Seed s{seed * 1000};
        const T value = vault_test::wire_samples::Sample<T>::make(s);
        Writer w;
        write_value(w, value);
        const Bytes bytes(w.view().begin(), w.view().end());

        auto back = lift_bytes<T>(bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Compared with == inside EXPECT_TRUE, so a failure reports only that the values differ,
        // not the values themselves.
        EXPECT_TRUE(*back == value);
        Writer again;
        write_value(again, *back);
        // Encoding the lifted value again must reproduce the exact bytes, so one value has one
        // encoding.
        EXPECT_EQ(to_hex(again.view()), to_hex(bytes));

        // Every strict prefix, including the empty one, must fail with the buffer-underrun message
        // and never produce a value.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            auto part = lift_bytes<T>(std::span(bytes).first(cut));
            ASSERT_FALSE(part.has_value()) << "prefix of " << cut << " bytes read";
            EXPECT_TRUE(part.error().message.starts_with("not enough bytes remaining in buffer"))
                << part.error().message;
        }
        // One extra zero byte must be refused as trailing junk with count 1, even though the
        // record itself reads completely.
        Bytes longer = bytes;
        longer.push_back(0);
        auto extra = lift_bytes<T>(longer);
        ASSERT_FALSE(extra.has_value());
        EXPECT_EQ(extra.error().message, "junk data left in buffer after lifting (count: 1)");

        // Through a core-allocated buffer as a top-level argument.
        auto lifted = lift<T>(w.into_call_buffer());
        ASSERT_TRUE(lifted.has_value());
        EXPECT_TRUE(*lifted == value);
    }
}

}  // namespace
}  // namespace vault_platform::wire
