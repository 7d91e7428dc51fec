// The host's codec runtime: primitive encodings against Python's struct, UTF-8
// repair against Python's decoder, the four lift failures, the enums and the
// error record, and the stops on broken invariants.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TolvekHelper/bridge/records.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace tolvek {
namespace {

using vault_test::from_hex;
using vault_test::to_hex;

template <typename T>
std::string hex_of(const T& v) {
    ByteWriter w;
    Codec<T>::write(v, w);
    return to_hex(w.bytes());
}

// A lift from a buffer the core allocated, as the bridge does it.
template <typename T>
T lift_hex(std::string_view h) {
    return Codec<T>::lift(make_call_buffer(from_hex(h)));
}

template <typename T>
BridgeInternalError::Kind lift_failure(std::string_view h) {
    try {
        lift_hex<T>(h);
    } catch (const BridgeInternalError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "lifted " << h;
    return BridgeInternalError::corePanic;
}

// A rotation with every list empty.
PersonaRotationIn empty_rotation() {
    PersonaRotationIn r;
    r.personaId = "p";
    r.cpVersion = 1;
    r.profileVersion = 1;
    r.hasOwner = true;
    r.mode = "standard";
    return r;
}

constexpr const char* kPrimitives = R"PY(
import struct
def text(t): b = t.encode('utf-8'); return struct.pack('>i', len(b)) + b
v = {
  'u8': struct.pack('>B', 200),
  'u32_1': struct.pack('>I', 1),
  'u32_max': struct.pack('>I', 4294967295),
  'u64_1': struct.pack('>Q', 1),
  'u64_big': struct.pack('>Q', 0x0102030405060708),
  'bool_true': struct.pack('>B', 1),
  'bool_false': struct.pack('>B', 0),
  'empty_text': text(''),
  'abc': text('abc'),
  'accented': text('sesión'),
  'bytes3': struct.pack('>i', 3) + b'\x01\x02\x03',
  'absent': b'\x00',
  'present_empty': b'\x01' + text(''),
  'list_u32': struct.pack('>i', 2) + struct.pack('>I', 7) + struct.pack('>I', 9),
  'list_text': struct.pack('>i', 2) + text('a') + text('bc'),
  'empty_list': struct.pack('>i', 0),
  'opt_list': b'\x01' + struct.pack('>i', 0),
  'session_opened': struct.pack('>Q', 1) + text('u' * 36) + text('d' * 36) + struct.pack('>II', 1, 1),
  'grant_accept': struct.pack('>Q', 5) + text('p') + struct.pack('>iI', 1, 2),
  'keep_min': text('u') + struct.pack('>i', 3) + b'\x00' + struct.pack('>i', 0),
  'rot_doc': text('d') + struct.pack('>II', 1, 2) + struct.pack('>i', 0),
  'rotation_in': (text('p') + struct.pack('>I', 1) + struct.pack('>i', 0) + struct.pack('>I', 1) + b'\x01'
                  + struct.pack('>iiiii', 0, 0, 0, 0, 0) + text('standard') + struct.pack('>Q', 0)),
  'doc_blob': text('abc') + struct.pack('>Q', 46),
  'summary': text('visa') + text('') + b'\x00',
  'trimmed': struct.pack('>IQQ', 2, 1024, 0),
  'retry3': struct.pack('>iB', 2, 3),
  'error': struct.pack('>i', 1) + text('E_ARG') + text('map'),
}
for k, b in v.items():
    print('%s=%s' % (k, b.hex()))
)PY";

TEST(BridgeCodec, EncodingsMatchPythonStruct) {
    const auto want = vault_test::parse_lines(vault_test::run_python(kPrimitives));
    struct Case {
        const char* name;
        std::string got;
    };
    const Case cases[] = {
        {"u8", hex_of(std::uint8_t{200})},
        {"u32_1", hex_of(std::uint32_t{1})},
        {"u32_max", hex_of(std::uint32_t{4294967295u})},
        {"u64_1", hex_of(std::uint64_t{1})},
        {"u64_big", hex_of(std::uint64_t{0x0102030405060708ull})},
        {"bool_true", hex_of(true)},
        {"bool_false", hex_of(false)},
        {"empty_text", hex_of(std::string())},
        {"abc", hex_of(std::string("abc"))},
        {"accented", hex_of(std::string("sesión"))},
        {"bytes3", hex_of(Bytes{1, 2, 3})},
        {"absent", hex_of(std::optional<std::string>())},
        {"present_empty", hex_of(std::optional<std::string>(""))},
        {"list_u32", hex_of(std::vector<std::uint32_t>{7, 9})},
        {"list_text", hex_of(std::vector<std::string>{"a", "bc"})},
        {"empty_list", hex_of(std::vector<DocBlob>{})},
        {"opt_list", hex_of(std::optional<std::vector<CachedMembership>>(std::vector<CachedMembership>{}))},
        {"session_opened", hex_of(SessionOpened{1, std::string(36, 'u'), std::string(36, 'd'), 1, 1})},
        {"grant_accept", hex_of(GrantAcceptPrepared{5, "p", RoleOut::owner, 2})},
        {"keep_min", hex_of(KeepGrantIn{"u", RoleOut::viewer, std::nullopt, {}})},
        {"rot_doc", hex_of(RotDocIn{"d", 1, 2, {}})},
        {"rot_doc", hex_of(RotTripPartIn{"d", 1, 2, {}})},
        {"rotation_in", hex_of(empty_rotation())},
        {"doc_blob", hex_of(DocBlob{"abc", 46})},
        {"summary", hex_of(DocumentSummarySensitive{"visa", "", std::nullopt})},
        {"trimmed", hex_of(CacheTrimmed{2, 1024, 0})},
        {"retry3", hex_of(RecoveryConfirmOutcome{RecoveryConfirmOutcome::retry{3}})},
        {"error", hex_of(PlatformError::Vault("E_ARG", "map"))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, want.at(c.name)) << c.name;

    // Whole-value sizes the records state.
    EXPECT_EQ(hex_of(SessionOpened{1, std::string(36, 'u'), std::string(36, 'd'), 1, 1}).size() / 2, 96u);
    EXPECT_EQ(hex_of(GrantAcceptPrepared{5, "p", RoleOut::owner, 2}).size() / 2, 21u);
    EXPECT_EQ(hex_of(empty_rotation()).size() / 2, 58u);
    const PublicKeysRow keys{std::string(36, 'k'), 1, Bytes(32), Bytes(32), 0, Bytes(64), 1, 1};
    EXPECT_EQ(hex_of(keys).size() / 2, 194u);
    EXPECT_EQ(hex_of(KeepGrantIn{std::string(36, 'u'), RoleOut::viewer, std::nullopt, {}}).size() / 2, 49u);
    EXPECT_EQ(hex_of(KeepGrantIn{std::string(36, 'u'), RoleOut::viewer, keys, {}}).size() / 2, 243u);
    EXPECT_EQ(hex_of(EmergencyGrantOut{std::string(36, 'p'), Bytes(32), Bytes(32), 1, 2, Bytes(143), Bytes(64)})
                      .size() / 2,
              339u);
    EXPECT_EQ(hex_of(EmergencyRegrantOut{std::string(36, 'c'), Bytes(32), Bytes(32), 2, Bytes(143), Bytes(64)})
                      .size() / 2,
              335u);
    EXPECT_EQ(hex_of(InvitationLinkOpened{std::string(36, 'i'), Bytes(32)}).size() / 2, 44u + 32u);
    EXPECT_EQ(hex_of(DeviceRevealOut{Bytes(32), "123456"}).size() / 2, 46u);

    // What is written lifts back; a whole string travels raw.
    EXPECT_EQ(lift_hex<std::vector<std::string>>("00000001" "00000000").at(0), "");
    EXPECT_EQ(StringCodec::lift(make_call_buffer(vault_test::bytes_of("abc"))), "abc");
    EXPECT_EQ(StringCodec::lift(CallBuffer{0, 0, nullptr}), "");
    const CallBuffer raw = StringCodec::lower("abc");
    EXPECT_EQ(to_hex({raw.data, raw.len}), "616263");
    free_call_buffer(raw);
    EXPECT_EQ(lift_hex<Bytes>("00000003010203"), (Bytes{1, 2, 3}));
    EXPECT_EQ(lift_hex<std::vector<std::uint32_t>>(want.at("list_u32")), (std::vector<std::uint32_t>{7, 9}));
}

TEST(BridgeCodec, Utf8RepairMatchesPython) {
    const std::vector<std::string> inputs = {
        "",           "61",         "c328",       "a0a1",       "e228a1",     "e28228",     "f0288cbc",
        "f09028bc",   "f0288c28",   "c0af",       "e080af",     "f0808080af", "eda080",     "edbfbf",
        "f4908080",   "f5808080",   "f8888080",   "fe",         "ff",         "c3",         "e282",
        "f09f94",     "61f09f9462", "e2828261",   "f09f",       "80bf80",     "c3a9c3",     "eda0bdedb2a9",
        "efbbbf41",   "f0908080f4", "e1a0c0",     "6162636465",
    };
    std::ostringstream input;
    for (const auto& h : inputs) input << h << "\n";
    constexpr const char* kDecode = R"PY(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    print('%s=%s' % (line, bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex()))
)PY";
    const std::string out = vault_test::run_python(kDecode, input.str());
    std::istringstream lines(out);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos);
        const std::string in_hex = line.substr(0, eq);
        const Bytes in = from_hex(in_hex);
        const std::string got = decode_utf8_lossy(in);
        EXPECT_EQ(to_hex(vault_test::bytes_of(got)), line.substr(eq + 1)) << in_hex;
        // An opened text, lifted into wiped memory, is repaired alike.
        const WipedString opened = Codec<WipedString>::lift(make_call_buffer(in));
        EXPECT_EQ(std::string_view(opened), std::string_view(got)) << in_hex;
    }
    EXPECT_EQ(n, inputs.size());
    // The same repair inside a record, and never a failure.
    EXPECT_EQ(lift_hex<std::vector<std::string>>("0000000100000002c328").at(0), "\xEF\xBF\xBD(");
}

TEST(BridgeCodec, LiftFailures) {
    using K = BridgeInternalError;
    struct Case {
        const char* what;
        K::Kind got;
        K::Kind want;
    };
    const Case cases[] = {
        {"u64 cut", lift_failure<CacheTrimmed>("0000000200000000000004"), K::bufferOverflow},
        {"short bytes", lift_failure<Bytes>("0000000501"), K::bufferOverflow},
        {"huge count", lift_failure<std::vector<SessionOpened>>("7fffffff"), K::bufferOverflow},
        {"extra byte", lift_failure<SessionState>("0000000300"), K::incompleteData},
        {"tag 2", lift_failure<std::optional<std::string>>("02"), K::unexpectedOptionalTag},
        {"SessionState 4", lift_failure<SessionState>("00000004"), K::unexpectedEnumCase},
        {"SessionState 0", lift_failure<SessionState>("00000000"), K::unexpectedEnumCase},
        {"SessionState -1", lift_failure<SessionState>("ffffffff"), K::unexpectedEnumCase},
        {"PendingPersonaAction 6", lift_failure<PendingPersonaAction>("00000006"), K::unexpectedEnumCase},
        {"Retry without its byte", lift_failure<RecoveryConfirmOutcome>("00000002"), K::bufferOverflow},
        {"Confirmed with a byte", lift_failure<RecoveryConfirmOutcome>("0000000100"), K::incompleteData},
        {"error variant 2", lift_failure<PlatformError>("00000002000000054526415247"), K::unexpectedEnumCase},
        {"role 4 in a grant list", lift_failure<std::vector<GrantAcceptPrepared>>("00000001" "0000000000000005"
                                                                                  "0000000170" "00000004" "00000002"),
         K::unexpectedEnumCase},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    EXPECT_STREQ(BridgeInternalError(K::bufferOverflow).what(),
                 "Reading the requested value would read past the end of the buffer");
    EXPECT_STREQ(BridgeInternalError(K::incompleteData).what(),
                 "The buffer still has data after lifting its containing value");
    EXPECT_STREQ(BridgeInternalError(K::unexpectedOptionalTag).what(), "Unexpected optional tag; should be 0 or 1");
    EXPECT_STREQ(BridgeInternalError(K::unexpectedEnumCase).what(), "Raw enum value doesn't match any cases");
    EXPECT_STREQ(BridgeInternalError::panic("boom").what(), "boom");

    // A failed primitive read leaves the cursor where it was.
    const Bytes three = from_hex("010203");
    ByteCursor cursor(three);
    EXPECT_THROW(cursor.readInt<std::uint32_t>(), BridgeInternalError);
    EXPECT_EQ(cursor.offset(), 0);
    EXPECT_EQ(cursor.readInt<std::uint8_t>(), 1);
    EXPECT_EQ(cursor.offset(), 1);
}

TEST(BridgeCodec, EnumsAndTheErrorRecord) {
    EXPECT_EQ(lift_hex<SessionState>("00000003"), SessionState::unlocked);
    EXPECT_EQ(lift_hex<PendingPersonaAction>("00000005"), PendingPersonaAction::wait);
    EXPECT_EQ(lift_hex<RecoveryConfirmOutcome>("00000001"), RecoveryConfirmOutcome{RecoveryConfirmOutcome::confirmed{}});
    EXPECT_EQ(lift_hex<RecoveryConfirmOutcome>("0000000203"), RecoveryConfirmOutcome{RecoveryConfirmOutcome::retry{3}});
    EXPECT_EQ(hex_of(RoleOut::owner), "00000001");
    EXPECT_EQ(hex_of(RotationReasonOut::compromise), "00000002");
    EXPECT_EQ(hex_of(ProfileKindOut::connected), "00000004");
    EXPECT_EQ(hex_of(CachedDocState::purgeDue), "00000003");
    EXPECT_EQ(hex_of(RecoveryConfirmOutcome{RecoveryConfirmOutcome::retry{2}}), "0000000202");

    const auto err = lift_hex<PlatformError>(hex_of(PlatformError::Vault("E_ARG", "map")));
    EXPECT_EQ(err, PlatformError::Vault("E_ARG", "map"));
    EXPECT_STREQ(err.what(), "PlatformError.Vault(code: \"E_ARG\", detail: \"map\")");
    EXPECT_NE(PlatformError::Vault("E_ARG", "map"), PlatformError::Vault("E_ARG", "arg0"));
    EXPECT_NE((RecoveryConfirmOutcome{RecoveryConfirmOutcome::retry{1}}),
              (RecoveryConfirmOutcome{RecoveryConfirmOutcome::retry{2}}));

    // Equal values hash alike; the case position feeds the hash.
    std::hash<RecoveryConfirmOutcome> h;
    EXPECT_EQ(h({RecoveryConfirmOutcome::retry{2}}), h({RecoveryConfirmOutcome::retry{2}}));
    EXPECT_NE(h({RecoveryConfirmOutcome::retry{2}}), h({RecoveryConfirmOutcome::confirmed{}}));
    EXPECT_EQ(std::hash<PlatformError>{}(err), std::hash<PlatformError>{}(PlatformError::Vault("E_ARG", "map")));
}

TEST(BridgeCodec, BooleansAreLenientOnTheHost) {
    EXPECT_TRUE(lift_hex<std::vector<bool>>("00000001" "02").at(0));
    EXPECT_FALSE(lift_hex<std::vector<bool>>("00000001" "00").at(0));
    EXPECT_EQ(hex_of(std::vector<bool>{true, false}), "000000020100");
}

struct Stopped {
    std::string why;
};
[[noreturn]] void throwing_stop(std::string_view why) { throw Stopped{std::string(why)}; }

TEST(BridgeCodec, BrokenInvariantsStop) {
    set_stop_handler(&throwing_stop);
    EXPECT_THROW(lift_hex<Bytes>("ffffffff"), Stopped);
    EXPECT_THROW(lift_hex<std::vector<DocBlob>>("80000000"), Stopped);
    EXPECT_THROW(lift_hex<std::vector<std::string>>("00000001fffffffe"), Stopped);
    EXPECT_THROW(Codec<Bytes>::lift(CallBuffer{0, 0, nullptr}), Stopped);
    set_stop_handler(nullptr);
    EXPECT_DEATH(lift_hex<Bytes>("ffffffff"), "tolvek-helper: negative length");
}

TEST(BridgeCodec, SecretsTravelInWipedBuffers) {
    const SecretData key(32, 0x42);
    const CallBuffer b = Codec<std::optional<SecretData>>::lower(key);
    EXPECT_EQ(b.len, 1u + 4u + 32u);
    const auto back = Codec<std::optional<SecretData>>::lift(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);
    const CallBuffer none = Codec<std::optional<SecretData>>::lower(std::nullopt);
    EXPECT_EQ(to_hex({none.data, none.len}), "00");
    free_call_buffer(none);
    EXPECT_EQ(SecretDataCodec::lift(make_call_buffer(from_hex("00000002aabb"))), (SecretData{0xAA, 0xBB}));
}

}  // namespace
}  // namespace tolvek
