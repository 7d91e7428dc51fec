/*
 * Tests the Watermarks map, which keeps the highest value seen for each version counter of each
 * persona, document and user id and refuses lower values as rollbacks. Checking is separate from
 * storing: check and check_row return the raises to make without touching the map, and apply or
 * apply_all store them later, keeping only increases. The map seals into a local-state envelope
 * bound to one user and device, whose payload is a two-byte count followed by fixed-size rows
 * sorted by object kind, counter and id. open refuses any other key, context, order or encoding.
 * An embedded Python script rebuilds the same format with PyNaCl and hashlib and exchanges
 * envelopes with the project.
 */
#include "vault-core/src/watermarks.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

using CV = Watermarks::CounterValue;

// Ids that differ in their first byte, so their order is plain to see.
Id id(std::uint8_t first) {
    // Bytes after the first are fixed at 0xA0 plus their index, which gives the a1 to af tail seen
    // in the expected hex.
    Id a{};
    a[0] = first;
    for (std::size_t i = 1; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xA0 + i);
    return a;
}

// Each counter belongs to one of these three kinds, so tests build objects of each kind from the
// same id pattern.
WatermarkObject persona(std::uint8_t first) { return {WatermarkKind::Persona, id(first)}; }
WatermarkObject document(std::uint8_t first) { return {WatermarkKind::Document, id(first)}; }
WatermarkObject user(std::uint8_t first) { return {WatermarkKind::User, id(first)}; }

// The user and device every sealed envelope is bound to unless a case changes them.
const Id kUser = id(0x55), kDevice = id(0x66);

// Builds a map by applying each update in order; each update must be one check could produce,
// since apply ends the process otherwise.
Watermarks with(std::initializer_list<PreparedWatermarkUpdate> updates) {
    Watermarks w;
    for (const auto& u : updates) w.apply(u);
    return w;
}

// One row of the sealed payload, laid out by hand.
Bytes row(const Id& id, std::uint8_t object_code, std::uint8_t counter_code, std::uint32_t value) {
    // Id bytes first, then object code and counter code, then the value as four big-endian bytes,
    // so 0x01020304 becomes 01 02 03 04.
    Bytes b(id.begin(), id.end());
    b.push_back(object_code);
    b.push_back(counter_code);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(value >> shift));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Associated data for a local-state envelope; the watermark envelopes here use kind 6, and
// envelopes sealed with other kinds must not open as watermarks.
Aad local_state(std::uint8_t kind, const Id& u = kUser, const Id& d = kDevice) {
    return Aad::LocalState{u, d, kind};
}

// Opens an envelope directly with kind 6 for the fixed user and device, bypassing Watermarks::open
// so the raw payload can be compared byte for byte.
Bytes payload_of(const Bytes& envelope, const Key32& key) {
    auto plain = envelope::aead::open(envelope, key, local_state(6));
    EXPECT_TRUE(plain.has_value());
    if (!plain) return {};
    return Bytes(plain->span().begin(), plain->span().end());
}

// What a check answers: an error, no raise, or a raise to a value.
struct Outcome {
    // The alternatives match check's three results: failure, success with no raise, and success
    // with a raise to the held value.
    std::variant<VaultError, std::monostate, std::uint32_t> v;
};
const Outcome kNone{std::monostate{}};
Outcome raise(std::uint32_t value) { return {value}; }
Outcome error(VaultError e) { return {e}; }

// Each case checks one value against a map holding at most one watermark and expects an error, no
// raise, or a raise to exactly the checked value; the stored value must be the same afterwards.
TEST(Watermarks, CheckAgainstTheStoredWatermark) {
    struct Case {
        const char* name;
        Watermarks map;
        WatermarkObject object;
        Counter counter;
        std::uint32_t value;
        Outcome want;
    };
    // Builds a fresh map holding CpVersion 5 for persona 1 for each case that uses it.
    const auto p5 = [] { return with({{5, persona(1), Counter::CpVersion}}); };
    // Zero is refused with or without a watermark, any value from 1 up is accepted on an empty
    // slot, and a watermark is kept per object kind, id and counter, so a different kind, id or
    // counter sees nothing stored.
    const Case cases[] = {
        {"first version is trusted", {}, persona(1), Counter::CpVersion, 1, raise(1)},
        {"zero with nothing stored", {}, persona(1), Counter::CpVersion, 0, error(VaultError::Arg)},
        {"equal raises nothing", p5(), persona(1), Counter::CpVersion, 5, kNone},
        {"higher raises", p5(), persona(1), Counter::CpVersion, 6, raise(6)},
        {"lower is a rollback", p5(), persona(1), Counter::CpVersion, 4, error(VaultError::Rollback)},
        {"zero below a watermark", p5(), persona(1), Counter::CpVersion, 0, error(VaultError::Arg)},
        // DekVersion shares wire code 1 with CpVersion: still refused, never
        // compared with CpVersion's watermark.
        {"foreign counter", p5(), persona(1), Counter::DekVersion, 3, error(VaultError::Arg)},
        {"foreign counter on empty", {}, user(1), Counter::HeaderVersion, 1, error(VaultError::Arg)},
        {"other counter of the object", p5(), persona(1), Counter::ProfileVersion, 1, raise(1)},
        {"other id", p5(), persona(2), Counter::CpVersion, 1, raise(1)},
        {"other kind, same id and code", p5(), document(1), Counter::DekVersion, 1, raise(1)},
        {"highest version", with({{0xFFFFFFFF, user(1), Counter::CrVersion}}), user(1), Counter::CrVersion,
         0xFFFFFFFF, kNone},
        {"below the highest", with({{0xFFFFFFFF, user(1), Counter::CrVersion}}), user(1), Counter::CrVersion,
         0xFFFFFFFE, error(VaultError::Rollback)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the check, to show check does not store the raise it returns.
        const auto before = c.map.get(c.object, c.counter);
        const auto got = c.map.check(c.object, c.counter, c.value);
        if (const auto* e = std::get_if<VaultError>(&c.want.v)) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *e);
        } else if (std::holds_alternative<std::monostate>(c.want.v)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_FALSE(got->has_value());
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            ASSERT_TRUE(got->has_value());
            // The raise carries the checked value, object and counter, ready to pass to apply.
            EXPECT_EQ(**got, (PreparedWatermarkUpdate{std::get<std::uint32_t>(c.want.v), c.object, c.counter}));
        }
        EXPECT_EQ(c.map.get(c.object, c.counter), before);
    }
}

// Of the 18 pairs of kind and counter, only the six in the owner table are valid; the rest return
// Arg from check and nothing from get, even though every counter is stored under the same id.
TEST(Watermarks, CountersBelongToOneKind) {
    const WatermarkKind kinds[] = {WatermarkKind::Persona, WatermarkKind::Document, WatermarkKind::User};
    const Counter counters[] = {Counter::CpVersion,  Counter::ProfileVersion, Counter::DekVersion,
                                Counter::HeaderVersion, Counter::BundleVersion, Counter::CrVersion};
    const std::map<Counter, WatermarkKind> owner = {
        {Counter::CpVersion, WatermarkKind::Persona},  {Counter::ProfileVersion, WatermarkKind::Persona},
        {Counter::DekVersion, WatermarkKind::Document}, {Counter::HeaderVersion, WatermarkKind::Document},
        {Counter::BundleVersion, WatermarkKind::User},  {Counter::CrVersion, WatermarkKind::User},
    };
    // Every valid pair stored under one id, each with its own value.
    Watermarks map;
    std::uint32_t value = 10;
    // Values run from 10 to 15 in the array's order, one per counter, each under id 7 with the
    // counter's own kind.
    for (Counter c : counters) map.apply({value++, {owner.at(c), id(7)}, c});
    for (WatermarkKind k : kinds) {
        for (Counter c : counters) {
            SCOPED_TRACE(testing::Message() << "kind " << int(wire_code(k)) << " counter "
                                            << static_cast<int>(c));
            const WatermarkObject object{k, id(7)};
            const bool valid = owner.at(c) == k;
            EXPECT_EQ(counter_kind(c) == k, valid);
            // An empty map accepts 1 for any valid pair, so success here tells valid pairs from
            // foreign ones.
            EXPECT_EQ(Watermarks().check(object, c, 1).has_value(), valid);
            if (valid) {
                // This expectation holds only if the Counter enumerators, taken in the array's
                // order, have the values 0 to 5.
                EXPECT_EQ(map.get(object, c), 10 + static_cast<std::uint32_t>(c));
            } else {
                // A foreign pair under the same id does not reach the watermark stored for the
                // counter's own kind.
                EXPECT_EQ(map.get(object, c), std::nullopt);
                EXPECT_EQ(map.check(object, c, 1).error(), VaultError::Arg);
            }
        }
    }
}

// Persona, document and user codes are 1, 2 and 3, with counter codes 1 and 2 within each kind;
// document(0xFF) with DekVersion gives 02 01 then ff, so even the highest first id byte sorts
// after every persona and before every user.
TEST(Watermarks, SortKeyIsObjectCodeCounterCodeThenId) {
    const struct {
        WatermarkObject object;
        Counter counter;
        const char* hex;
    } cases[] = {
        {persona(0x01), Counter::CpVersion, "0101" "01a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {persona(0x02), Counter::ProfileVersion, "0102" "02a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {document(0xFF), Counter::DekVersion, "0201" "ffa1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {document(0x00), Counter::HeaderVersion, "0202" "00a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {user(0x80), Counter::BundleVersion, "0301" "80a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {user(0x00), Counter::CrVersion, "0302" "00a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(Watermarks::sort_key(c.object, c.counter)), c.hex);
}

// check_row judges every pair against the map as it stands and returns all raises in input order,
// or the first error and no raises at all.
TEST(Watermarks, CheckRowIsAllOrNothingAgainstTheUnchangedMap) {
    const WatermarkObject p = persona(3);
    // Persona 3 holds CpVersion 3 and ProfileVersion 7 through every case.
    const Watermarks map = with({{3, p, Counter::CpVersion}, {7, p, Counter::ProfileVersion}});
    struct Case {
        const char* name;
        std::vector<CV> pairs;
        std::variant<VaultError, std::vector<PreparedWatermarkUpdate>> want;
    };
    using U = std::vector<PreparedWatermarkUpdate>;
    // DekVersion is foreign to a persona and gives Arg, but in the first-failure case the earlier
    // ProfileVersion 6 is below 7, so Rollback is what is reported.
    const Case cases[] = {
        {"nothing to check", {}, U{}},
        {"both equal", {{Counter::CpVersion, 3}, {Counter::ProfileVersion, 7}}, U{}},
        {"one raise", {{Counter::CpVersion, 4}, {Counter::ProfileVersion, 7}}, U{{4, p, Counter::CpVersion}}},
        {"two raises in order",
         {{Counter::ProfileVersion, 9}, {Counter::CpVersion, 4}},
         U{{9, p, Counter::ProfileVersion}, {4, p, Counter::CpVersion}}},
        {"valid then rolled back", {{Counter::CpVersion, 4}, {Counter::ProfileVersion, 6}}, VaultError::Rollback},
        {"valid then zero", {{Counter::CpVersion, 4}, {Counter::ProfileVersion, 0}}, VaultError::Arg},
        {"valid then foreign", {{Counter::CpVersion, 4}, {Counter::DekVersion, 9}}, VaultError::Arg},
        {"first failure decides", {{Counter::ProfileVersion, 6}, {Counter::DekVersion, 9}}, VaultError::Rollback},
        // Earlier pairs are not applied first: both are raises over 3.
        {"same counter twice",
         {{Counter::CpVersion, 5}, {Counter::CpVersion, 4}},
         U{{5, p, Counter::CpVersion}, {4, p, Counter::CpVersion}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = map.check_row(p, c.pairs);
        if (const auto* e = std::get_if<VaultError>(&c.want)) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *e);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::get<U>(c.want));
        }
        // check_row is const, and both watermarks must be unchanged after every case, failing ones
        // included.
        EXPECT_EQ(map.get(p, Counter::CpVersion), 3u);
        EXPECT_EQ(map.get(p, Counter::ProfileVersion), 7u);
    }
}

// apply keeps the higher of the stored and given values, so an update gathered before a later
// raise cannot lower it.
TEST(Watermarks, ApplyOnlyRaises) {
    const WatermarkObject d = document(4);
    Watermarks map;
    // A raise to 6 on an empty slot, held back while a raise to 8 is applied.
    const auto raise_to_6 = map.check(d, Counter::HeaderVersion, 6).value().value();
    map.apply({8, d, Counter::HeaderVersion});
    map.apply(raise_to_6);  // gathered before the raise to 8
    EXPECT_EQ(map.get(d, Counter::HeaderVersion), 8u);
    // Applying the stored value again changes nothing.
    map.apply({8, d, Counter::HeaderVersion});
    EXPECT_EQ(map.get(d, Counter::HeaderVersion), 8u);
    map.apply({9, d, Counter::HeaderVersion});
    EXPECT_EQ(map.get(d, Counter::HeaderVersion), 9u);

    // A list from one check_row, same counter twice: the higher one holds.
    auto updates = map.check_row(d, std::vector<CV>{{Counter::DekVersion, 12}, {Counter::DekVersion, 10},
                                                    {Counter::HeaderVersion, 11}})
                       .value();
    // Both DekVersion pairs are raises over an empty slot, so check_row returns all three without
    // merging them.
    ASSERT_EQ(updates.size(), 3u);
    // apply_all applies them in order, and 10 after 12 is ignored because it is lower.
    map.apply_all(std::move(updates));
    EXPECT_EQ(map.get(d, Counter::DekVersion), 12u);
    EXPECT_EQ(map.get(d, Counter::HeaderVersion), 11u);
    // A different id stays empty.
    EXPECT_EQ(map.get(document(5), Counter::DekVersion), std::nullopt);
}

// apply checks its input itself: version 0 and a counter of another kind each end the process with
// a message containing the given text.
TEST(WatermarksDeathTest, ApplyOfAnUpdateCheckCouldNotMakeEndsTheProcess) {
    Watermarks map;
    EXPECT_DEATH(map.apply({0, persona(1), Counter::CpVersion}), "version 0");
    EXPECT_DEATH(map.apply({3, persona(1), Counter::BundleVersion}), "foreign counter");
}

TEST(Watermarks, SealedRowsRunInSortKeyOrder) {
    const Key32 k = Key32::random();
    // Persona A below B, but (B, CpVersion) comes first: the counter orders
    // before the id. User rows follow every other row, even with the
    // lowest id.
    const Watermarks map = with({
        {6, user(0x00), Counter::CrVersion},
        {2, persona(0x0A), Counter::ProfileVersion},
        {1, user(0x00), Counter::BundleVersion},
        {4, document(0x01), Counter::HeaderVersion},
        {3, persona(0x0B), Counter::CpVersion},
        {0x01020304, document(0x01), Counter::DekVersion},
    });
    // Count 6, then persona rows with object code 1, document rows with 2, user rows with 3, each
    // group ordered by counter code before id, although each row's bytes start with the id.
    const Bytes want = concat({
        from_hex("0006"),
        row(id(0x0B), 1, 1, 3),
        row(id(0x0A), 1, 2, 2),
        row(id(0x01), 2, 1, 0x01020304),
        row(id(0x01), 2, 2, 4),
        row(id(0x00), 3, 1, 1),
        row(id(0x00), 3, 2, 6),
    });
    // The envelope adds 46 bytes to the payload; an empty map still writes its two-byte count,
    // giving 48.
    const Bytes envelope = map.seal(k, kUser, kDevice).value();
    EXPECT_EQ(envelope.size(), want.size() + 46);
    EXPECT_EQ(to_hex(payload_of(envelope, k)), to_hex(want));

    const Bytes empty = Watermarks().seal(k, kUser, kDevice).value();
    EXPECT_EQ(empty.size(), 48u);
    EXPECT_EQ(to_hex(payload_of(empty, k)), "0000");
}

// Forty personas, forty documents, one more document and two user rows round-trip through seal and
// open under a key derived with k_local.
TEST(Watermarks, SealOpenRoundTrip) {
    const Key32 k = derive::k_local(Key32::random());
    Watermarks map;
    for (std::uint8_t i = 0; i < 40; ++i) {
        // i % 3 is zero for i = 0, 3, 6 and so on, which picks ProfileVersion; persona 0 therefore
        // holds no CpVersion, and that slot is checked as empty below.
        map.apply({i + 1u, persona(i), i % 3 ? Counter::CpVersion : Counter::ProfileVersion});
        // Document values count down from the 32-bit maximum, filling the top byte of the value
        // field, while their first id byte counts down from 0xFF.
        map.apply({0xFFFFFFFF - i, document(static_cast<std::uint8_t>(255 - i)), Counter::DekVersion});
    }
    map.apply({7, document(9), Counter::HeaderVersion});
    map.apply({2, user(0x55), Counter::BundleVersion});
    map.apply({5, user(0x55), Counter::CrVersion});
    const Bytes envelope = map.seal(k, kUser, kDevice).value();

    const Watermarks back = Watermarks::open(k, envelope, kUser, kDevice).value();
    for (std::uint8_t i = 0; i < 40; ++i) {
        const Counter c = i % 3 ? Counter::CpVersion : Counter::ProfileVersion;
        EXPECT_EQ(back.get(persona(i), c), i + 1u);
        EXPECT_EQ(back.get(document(static_cast<std::uint8_t>(255 - i)), Counter::DekVersion), 0xFFFFFFFF - i);
    }
    EXPECT_EQ(back.get(document(9), Counter::HeaderVersion), 7u);
    EXPECT_EQ(back.get(user(0x55), Counter::BundleVersion), 2u);
    EXPECT_EQ(back.get(user(0x55), Counter::CrVersion), 5u);
    EXPECT_EQ(back.get(persona(0), Counter::CpVersion), std::nullopt);
    // Nothing more came back than went in.
    EXPECT_EQ(payload_of(back.seal(k, kUser, kDevice).value(), k), payload_of(envelope, k));

    // An empty map also survives a seal and open.
    const Watermarks none = Watermarks::open(k, Watermarks().seal(k, kUser, kDevice).value(), kUser, kDevice).value();
    EXPECT_EQ(none.get(user(0x55), Counter::CrVersion), std::nullopt);
}

// Each case changes one input to open: a change of key, user, device or local-state kind, a swap
// of user and device, or a changed byte fails authentication; another envelope type is refused by
// type, and a short envelope by length.
TEST(Watermarks, OpenRefusesAnotherContext) {
    const Key32 k = Key32::random();
    const Watermarks map = with({{3, persona(1), Counter::CpVersion}});
    const Bytes good = map.seal(k, kUser, kDevice).value();
    const Bytes payload = payload_of(good, k);
    Bytes flipped = good;
    // Offset 40 is past the 30 bytes of header and nonce the interop script reads, so the flip
    // changes encrypted bytes.
    flipped[40] ^= 0x01;
    struct Case {
        const char* name;
        Bytes envelope;
        Id user;
        Id device;
        bool other_key;
        VaultError want;
    };
    // Cut to 45 bytes the envelope is shorter than its 46 bytes of overhead, so length is refused
    // before authentication is tried.
    const Case cases[] = {
        {"other key", good, kUser, kDevice, true, VaultError::AeadAuth},
        {"other user", good, id(0x56), kDevice, false, VaultError::AeadAuth},
        {"other device", good, kUser, id(0x67), false, VaultError::AeadAuth},
        {"user and device swapped", good, kDevice, kUser, false, VaultError::AeadAuth},
        {"peer pin kind", envelope::aead::seal(k, payload, local_state(1)).value(), kUser, kDevice, false,
         VaultError::AeadAuth},
        {"pending persona grants kind", envelope::aead::seal(k, payload, local_state(8)).value(), kUser, kDevice, false,
         VaultError::AeadAuth},
        {"changed ciphertext", flipped, kUser, kDevice, false, VaultError::AeadAuth},
        {"another envelope type", envelope::aead::seal(k, payload, Aad::Profile{kUser, 1, 1}).value(), kUser, kDevice, false,
         VaultError::EnvType},
        {"cut short", Bytes(good.begin(), good.begin() + 45), kUser, kDevice, false, VaultError::EnvLength},
    };
    const Key32 other = Key32::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Watermarks::open(c.other_key ? other : k, c.envelope, c.user, c.device);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
    // The unchanged envelope still opens, so each failure comes from its case's change.
    ASSERT_TRUE(Watermarks::open(k, good, kUser, kDevice).has_value());
}

// Payloads are sealed by hand under the right key and context, so authentication passes and only
// open's reading of the rows is tested.
TEST(Watermarks, OpenRefusesMalformedRows) {
    const Key32 k = Key32::random();
    const Bytes a = row(id(0x0A), 1, 2, 2);  // (A, ProfileVersion)
    const Bytes b = row(id(0x0B), 1, 1, 3);  // (B, CpVersion)
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<VaultError> want;
    };
    // Rows must strictly increase by sort key, so a repeated row, a second value for one key or a
    // user row before a persona row gives CanonOrder; object codes outside 1 to 3 and counter
    // codes outside 1 to 2 give CanonEnum; a count larger than the rows present, as with ffff
    // asking for 65535, gives CanonTruncated; and bytes left after the counted rows give
    // CanonTrailing.
    const Case cases[] = {
        {"counter before id", concat({from_hex("0002"), b, a}), std::nullopt},
        {"id before counter", concat({from_hex("0002"), a, b}), VaultError::CanonOrder},
        {"same row twice", concat({from_hex("0002"), b, b}), VaultError::CanonOrder},
        {"same key, other value", concat({from_hex("0002"), b, row(id(0x0B), 1, 1, 4)}), VaultError::CanonOrder},
        {"user before persona", concat({from_hex("0002"), row(id(0), 3, 1, 1), b}), VaultError::CanonOrder},
        {"watermark 0", concat({from_hex("0001"), row(id(1), 2, 1, 0)}), VaultError::Arg},
        {"counter code 3", concat({from_hex("0001"), row(id(1), 1, 3, 1)}), VaultError::CanonEnum},
        {"counter code 0", concat({from_hex("0001"), row(id(1), 1, 0, 1)}), VaultError::CanonEnum},
        {"object code 0", concat({from_hex("0001"), row(id(1), 0, 1, 1)}), VaultError::CanonEnum},
        {"object code 4", concat({from_hex("0001"), row(id(1), 4, 1, 1)}), VaultError::CanonEnum},
        {"row cut short", concat({from_hex("0001"), Bytes(b.begin(), b.end() - 1)}), VaultError::CanonTruncated},
        {"count above rows", concat({from_hex("0002"), b}), VaultError::CanonTruncated},
        {"forged count", concat({from_hex("ffff"), b}), VaultError::CanonTruncated},
        {"count cut short", from_hex("00"), VaultError::CanonTruncated},
        {"count below rows", concat({from_hex("0001"), b, a}), VaultError::CanonTrailing},
        {"byte after the rows", concat({from_hex("0001"), b, from_hex("00")}), VaultError::CanonTrailing},
        {"byte after no rows", from_hex("000000"), VaultError::CanonTrailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes envelope = envelope::aead::seal(k, c.payload, local_state(6)).value();
        const auto got = Watermarks::open(k, envelope, kUser, kDevice);
        if (c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->get(persona(0x0A), Counter::ProfileVersion), 2u);
            EXPECT_EQ(got->get(persona(0x0B), Counter::CpVersion), 3u);
        }
    }
}

// A two-byte count holds at most 65535 rows, so a map with 65536 distinct document ids refuses to
// seal and returns Arg.
TEST(Watermarks, MoreRowsThanTheCountHoldsDoNotSeal) {
    Watermarks map;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        Id object_id{};
        // The loop index spread over the first two id bytes gives each of the 65536 rows a
        // distinct id.
        object_id[0] = static_cast<std::uint8_t>(i >> 8);
        object_id[1] = static_cast<std::uint8_t>(i);
        map.apply({1, {WatermarkKind::Document, object_id}, Counter::DekVersion});
    }
    EXPECT_EQ(map.seal(Key32::random(), kUser, kDevice).error(), VaultError::Arg);
}

// K_local derived with hashlib (libsodium's subkey derivation is keyed
// BLAKE2b with the subkey id as salt and the context as personalisation),
// the associated data and the rows laid out by hand from the byte tables,
// the rows ordered by Python's own tuple sort, and PyNaCl for the cipher.
// Python also seals the rows it built, for the project to open.
constexpr const char* kInterop = R"PY(
import sys, os, hashlib
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt as dec,
                           crypto_aead_xchacha20poly1305_ietf_encrypt as enc)
KINDS = {'Persona': 1, 'Document': 2, 'User': 3}
COUNTERS = {'CpVersion': ('Persona', 1), 'ProfileVersion': ('Persona', 2),
            'DekVersion': ('Document', 1), 'HeaderVersion': ('Document', 2),
            'BundleVersion': ('User', 1), 'CrVersion': ('User', 2)}
v, rows = {}, []
for line in sys.stdin.read().split():
    k, x = line.split('=')
    if k == 'row':
        ident, kind, counter, value = x.split(',')
        owner, code = COUNTERS[counter]
        assert owner == kind
        rows.append((KINDS[kind], code, bytes.fromhex(ident), int(value)))
    else:
        v[k] = bytes.fromhex(x)
k_local = hashlib.blake2b(b'', digest_size=32, key=v['cc'],
                          salt=(1).to_bytes(8, 'little') + bytes(8), person=b'tklocal1' + bytes(8)).digest()
d = b'tk1/aad/local-state'
ad = len(d).to_bytes(2, 'big') + d + b'\x01' + b'\x01' + bytes([17]) + v['user'] + v['dev'] + b'\x06'
assert len(ad) == 57
env = v['env']
assert env[:6] == b'TKLT\x01\x11'
pt = dec(env[30:], ad, env[6:30], k_local)
print('payload=' + pt.hex())
rows.sort()
mine = len(rows).to_bytes(2, 'big') + b''.join(
    ident + bytes([kind, code]) + value.to_bytes(4, 'big') for kind, code, ident, value in rows)
print('expected=' + mine.hex())
nonce = os.urandom(24)
print('py_env=' + (b'TKLT\x01\x11' + nonce + enc(mine, ad, nonce, k_local)).hex())
)PY";

// The project and the Python script each seal the same rows and open the other's envelope; the
// plaintext the script decrypts must also equal the payload it lays out with its own tuple sort.
TEST(Watermarks, InteropWithPyNaClAndHashlib) {
    // Fixed 32-byte input passed to both sides in hex, so each derives the same K_local.
    const Bytes cc = from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
    const Key32 k_local = derive::k_local(Key32::from_slice(cc).value());
    struct Entry {
        WatermarkObject object;
        const char* kind;
        Counter counter;
        const char* counter_name;
        std::uint32_t value;
    };
    // Given out of order; ids chosen so that id order and counter order
    // disagree.
    const Entry entries[] = {
        {user(0x01), "User", Counter::CrVersion, "CrVersion", 4},
        {persona(0x20), "Persona", Counter::ProfileVersion, "ProfileVersion", 9},
        {document(0xF0), "Document", Counter::DekVersion, "DekVersion", 0xFFFFFFFF},
        {persona(0x30), "Persona", Counter::CpVersion, "CpVersion", 2},
        {document(0x10), "Document", Counter::HeaderVersion, "HeaderVersion", 0x80000001},
        {persona(0x20), "Persona", Counter::CpVersion, "CpVersion", 5},
        {user(0x01), "User", Counter::BundleVersion, "BundleVersion", 1},
        {document(0x10), "Document", Counter::DekVersion, "DekVersion", 300},
    };
    Watermarks map;
    std::ostringstream in;
    in << "cc=" << to_hex(cc) << "\nuser=" << to_hex(kUser) << "\ndev=" << to_hex(kDevice) << "\n";
    // Each entry is applied to the map and written as one row line the script parses; values
    // include the 32-bit maximum and 0x80000001, reaching both ends of the four-byte field.
    for (const auto& e : entries) {
        map.apply({e.value, e.object, e.counter});
        in << "row=" << to_hex(e.object.id) << "," << e.kind << "," << e.counter_name << "," << e.value << "\n";
    }
    in << "env=" << to_hex(map.seal(k_local, kUser, kDevice).value()) << "\n";

    // parse_lines turns the script's key=value output into a map, and the decrypted payload must
    // appear exactly once.
    const auto out = vault_test::parse_lines(vault_test::run_python(kInterop, in.str()));
    ASSERT_EQ(out.count("payload"), 1u);
    // The project's payload equals the script's hand-laid one, so both agree on row order and
    // encoding.
    EXPECT_EQ(out.at("payload"), out.at("expected"));

    // The script's envelope uses its own random nonce, so opening it shows the project reads an
    // encryption it did not make.
    const auto theirs = Watermarks::open(k_local, from_hex(out.at("py_env")), kUser, kDevice);
    ASSERT_TRUE(theirs.has_value()) << theirs.error();
    // Every value sent to the script comes back unchanged from its envelope.
    for (const auto& e : entries) EXPECT_EQ(theirs->get(e.object, e.counter), e.value) << e.counter_name;
}

}  // namespace
}  // namespace vault_core
