/*
 * Tests the canonical binary encoder, decoder and field reader by exact byte form and by which
 * error each malformed input gives. Encoder calls chain; the first failed write is recorded and
 * later writes leave the buffer alone, so finish or finish_secret report only that first error.
 * Decoder reads fields in order from a span, and each read returns its own Result. Reader keeps
 * the first error, gives default values from every later read, and turns it into the result at
 * finish. Most tests are tables that compare one string holding either the expected hex or the
 * error code.
 */
#include "vault-core/src/canon/canon.hpp"

#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vault_core::canon {

// A two-case enumeration for the reader's code check.
enum class Mode : std::uint8_t { First = 1, Second = 2 };
// Lets Decoder::enum_<Mode> map a read byte to Mode; only codes 1 and 2 map, so bytes 00 and 03
// give CanonEnum in FieldRefusalTable.
template <>
struct EnumCodes<Mode> {
    static std::optional<Mode> from_code(std::uint8_t c) {
        if (c == 1 || c == 2) return static_cast<Mode>(c);
        return std::nullopt;
    }
};

namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Hex of the text's raw bytes, used to spell a domain inside expected header hex.
std::string hex_of(std::string_view text) { return to_hex(vault_test::bytes_of(text)); }

// Returns either the hex of the finished message or the error's code text such as "E_ARG", so one
// string column can hold both outcomes; a headerless encoder with no fields gives "" rather than
// an error.
std::string finished_hex(Encoder& e) {
    auto out = e.finish();
    if (!out) return std::string(out.error().code());
    return to_hex(*out);
}

// Array element for the round-trip test; key is also its sort key, so the three items must be
// given in ascending key order.
struct Item {
    std::string key;
    std::uint32_t value;
};

TEST(CanonEncoder, EveryFieldHasItsExactByteFormAndReadsBack) {
    Id id{};
    std::array<std::uint8_t, 32> b32{};
    std::array<std::uint8_t, 64> b64{};
    // Distinct fill patterns, so a field written at the wrong offset or with the wrong width
    // changes the expected hex.
    for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (int i = 0; i < 32; ++i) b32[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 64; ++i) b64[i] = static_cast<std::uint8_t>(0xFF - i);
    const Bytes blob = from_hex("deadbeef00");
    const std::vector<Item> items = {{"a", 1}, {"ab", 2}, {"b", 3}};

    // message_v1 starts with the header: a u16 domain length, the domain bytes, then version byte
    // 01.
    auto enc = Encoder::message_v1("tk1/x/y");
    enc.u8(0x7F)
        .bool_(true)
        .bool_(false)
        .u16(0x1234)
        .u32(0x89ABCDEF)
        .u64(0x0102030405060708ull)
        .ts(1700000000)
        .uuid(id)
        .bytes(b32)
        .bytes(b64)
        .str("ñu")
        .vbytes(blob)
        .enum_(Mode::Second)
        .opt(std::optional<std::uint16_t>(), [](Encoder& e, std::uint16_t v) { e.u16(v); })
        .opt(std::optional<std::uint16_t>(7), [](Encoder& e, std::uint16_t v) { e.u16(v); })
        .arr(
            items, [](const Item& i) { return std::string_view(i.key); },
            [](Encoder& e, const Item& i) { e.str(i.key).u32(i.value); });
    auto bytes = enc.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();

    // Worked form: "tk1/x/y" is 7 bytes, giving 0007; ts takes 8 bytes big-endian; "ñu" is c3 b1
    // 75, hence length 0003; vbytes carries a 4-byte length 00000005; the absent option is the
    // single tag 00 and the present one is 01 then 0007; the array is a u16 count 0003 followed by
    // each key string and u32 value.
    std::string expected = "0007" + hex_of("tk1/x/y") + "01" + "7f" + "01" + "00" + "1234" + "89abcdef" +
                           "0102030405060708" + "000000006553f100" + to_hex(id) + to_hex(b32) + to_hex(b64) +
                           "0003" + "c3b175" + "00000005deadbeef00" + "02" + "00" + "010007" + "0003" +
                           "000161" + "00000001" + "00026162" + "00000002" + "000162" + "00000003";
    EXPECT_EQ(to_hex(*bytes), expected);

    Decoder d(*bytes);
    EXPECT_EQ(d.header("tk1/x/y").value(), "tk1/x/y");
    EXPECT_EQ(d.u8().value(), 0x7F);
    EXPECT_TRUE(d.bool_().value());
    EXPECT_FALSE(d.bool_().value());
    EXPECT_EQ(d.u16().value(), 0x1234);
    EXPECT_EQ(d.u32().value(), 0x89ABCDEFu);
    EXPECT_EQ(d.u64().value(), 0x0102030405060708ull);
    EXPECT_EQ(d.ts().value(), 1700000000u);
    EXPECT_EQ(d.uuid().value(), id);
    EXPECT_EQ(d.bytes<32>().value(), b32);
    EXPECT_EQ(d.bytes<64>().value(), b64);
    EXPECT_EQ(d.str().value(), "ñu");
    // The vbytes body begins after its 4-byte length prefix, which lets the check below confirm
    // that the returned span points into the input buffer instead of a copy.
    const std::size_t blob_at = d.position() + 4;
    auto v = d.vbytes().value();
    EXPECT_EQ(Bytes(v.begin(), v.end()), blob);
    EXPECT_EQ(v.data(), bytes->data() + blob_at) << "vbytes must be a view into the input";
    EXPECT_EQ(d.enum_<Mode>().value(), Mode::Second);
    auto read_u16 = [](Decoder& dd) { return dd.u16(); };
    // Tag 00 reads as an empty optional without consuming any value bytes.
    EXPECT_EQ(d.opt(read_u16).value(), std::nullopt);
    EXPECT_EQ(d.opt(read_u16).value(), std::optional<std::uint16_t>(7));
    // Each step returns at the first failure, so an item never holds a partly read key.
    auto read_item = [](Decoder& dd) -> Result<Item> {
        auto k = dd.str();
        if (!k) return fail(k.error());
        auto val = dd.u32();
        if (!val) return fail(val.error());
        return Item{*k, *val};
    };
    // The key function lets arr check the items arrive in ascending key order, the same rule the
    // encoder enforced when writing.
    auto got = d.arr(read_item, [](const Item& i) { return std::string_view(i.key); }).value();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].key, "ab");
    EXPECT_EQ(got[2].value, 3u);
    // finish succeeds only when the whole input was consumed; the "one extra byte" case below
    // shows CanonTrailing otherwise.
    EXPECT_TRUE(d.finish().has_value());
}

TEST(CanonEncoder, HeaderAndRawForms) {
    // "tk1/hash/notif-id" is 17 bytes, hence the length 0011 before it.
    auto notif = Encoder::message_v1("tk1/hash/notif-id");
    EXPECT_EQ(finished_hex(notif), "0011" + hex_of("tk1/hash/notif-id") + "01");
    // message takes the version byte explicitly, so 7 appears as 07 after the domain.
    auto v7 = Encoder::message("tk1/a/b", 7);
    EXPECT_EQ(finished_hex(v7), "0007" + hex_of("tk1/a/b") + "07");
    // message_raw writes no header at all, so a raw encoder holds only the fields written into it.
    auto raw = Encoder::message_raw();
    EXPECT_EQ(finished_hex(raw), "");
}

TEST(CanonEncoder, KeyBytesReadIntoGuardedKey) {
    std::array<std::uint8_t, 32> k{};
    k[0] = 9;
    k[31] = 200;
    auto enc = Encoder::message_raw();
    auto bytes = enc.bytes(k).finish().value();
    Decoder d(bytes);
    // key32 reads the same 32 bytes that bytes(k) wrote, placing them into a Key32 that is
    // compared with ct_eq instead of ==.
    Key32 key = d.key32().value();
    EXPECT_TRUE(key.ct_eq(k));
    EXPECT_TRUE(d.finish().has_value());
}

// Text writing: NFC first, then the BOM / zero byte / length checks on the
// normalised form. The expected value is the field's hex or the error code.
TEST(CanonEncoder, StringWriterTable) {
    const std::string a65535(65535, 'a');
    const std::string a65536(65536, 'a');
    // 65536 bytes before NFC, 65535 after: the limit applies to the NFC form.
    const std::string shrinks = std::string(65533, 'a') + "e\xCC\x81";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The first seven rows show NFC applied before the length prefix; the rest show each refused
    // form, and every error comes out as E_ARG.
    const std::vector<Case> cases = {
        {"empty", "", "0000"},
        {"ascii", "abc", "0003616263"},
        {"e + combining acute composes", "e\xCC\x81", "0002c3a9"},
        {"angstrom sign (quick check no)", "\xE2\x84\xAB", "0002c385"},
        {"A + diaeresis (quick check maybe, composes)", "A\xCC\x88", "0002c384"},
        {"b + diaeresis (quick check maybe, already NFC)", "b\xCC\x88", "000362cc88"},
        {"hangul jamo compose", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "0003eab081"},
        {"leading BOM", "\xEF\xBB\xBF" "abc", "E_ARG"},
        {"BOM later is fine", "a\xEF\xBB\xBF", "000461efbbbf"},
        {"zero byte", std::string("a\0b", 3), "E_ARG"},
        {"only a zero byte", std::string("\0", 1), "E_ARG"},
        {"overlong slash", "\xC0\xAF", "E_ARG"},
        {"overlong three-byte", "\xE0\x80\xAF", "E_ARG"},
        {"surrogate", "\xED\xA0\x80", "E_ARG"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "E_ARG"},
        {"truncated sequence", "a\xE2\x82", "E_ARG"},
        {"stray continuation", "\x80", "E_ARG"},
        {"65536 bytes", a65536, "E_ARG"},
    };
    for (const auto& c : cases) {
        auto enc = Encoder::message_raw();
        // The result of str is ignored here because a refused string is recorded in the encoder
        // and only surfaces at finish.
        enc.str(c.text);
        EXPECT_EQ(finished_hex(enc), c.expected) << c.name;
    }
    auto max = Encoder::message_raw();
    auto out = max.str(a65535).finish().value();
    // 65535 text bytes plus the 2-byte length prefix make 65537, and the prefix is at its largest
    // value, ffff.
    EXPECT_EQ(out.size(), 65537u);
    EXPECT_EQ(to_hex(std::span(out).first(2)), "ffff");
    auto shrunk = Encoder::message_raw();
    out = shrunk.str(shrinks).finish().value();
    EXPECT_EQ(out.size(), 65537u);
    // The trailing c3a9 shows the composed form was stored, and the size shows the limit was
    // checked after NFC.
    EXPECT_EQ(to_hex(std::span(out).last(2)), "c3a9");
}

// Text reading never normalises: every byte form a conforming writer would
// not produce is refused.
TEST(CanonDecoder, StringReaderTable) {
    struct Case {
        const char* name;
        std::string input_hex;
        std::string expected;  // text read, or the error code
    };
    // Unlike the writer, the reader refuses non-NFC text such as the decomposed e-acute with
    // E_CANON_UTF8; a short length or a short body gives E_CANON_TRUNCATED instead.
    const std::vector<Case> cases = {
        {"empty", "0000", ""},
        {"composed e-acute", "0002c3a9", "\xC3\xA9"},
        {"maybe but NFC", "000362cc88", "b\xCC\x88"},
        {"BOM later", "000461efbbbf", "a\xEF\xBB\xBF"},
        {"decomposed e-acute", "000365cc81", "E_CANON_UTF8"},
        {"angstrom sign", "0003e284ab", "E_CANON_UTF8"},
        {"hangul jamo", "0009e18480e185a1e186a8", "E_CANON_UTF8"},
        {"leading BOM", "0003efbbbf", "E_CANON_UTF8"},
        {"zero byte", "0003610062", "E_CANON_UTF8"},
        {"overlong NUL", "0002c080", "E_CANON_UTF8"},
        {"overlong three-byte", "0003e080af", "E_CANON_UTF8"},
        {"overlong four-byte", "0004f08082af", "E_CANON_UTF8"},
        {"surrogate", "0003eda080", "E_CANON_UTF8"},
        {"above U+10FFFF", "0004f4908080", "E_CANON_UTF8"},
        {"F5 lead", "0004f5808080", "E_CANON_UTF8"},
        {"five-byte form", "0005f888808080", "E_CANON_UTF8"},
        {"truncated sequence", "000261e2", "E_CANON_UTF8"},
        {"stray continuation", "000180", "E_CANON_UTF8"},
        {"largest scalar", "0004f48fbfbf", "\xF4\x8F\xBF\xBF"},
        {"length short", "00", "E_CANON_TRUNCATED"},
        {"bytes short", "000561", "E_CANON_TRUNCATED"},
    };
    for (const auto& c : cases) {
        const Bytes input = from_hex(c.input_hex);
        Decoder d(input);
        auto s = d.str();
        // A successful read is compared as raw text; a failure is compared by its code string.
        EXPECT_EQ(s ? *s : std::string(s.error().code()), c.expected) << c.name;
    }
}

TEST(CanonDecoder, FieldRefusalTable) {
    using Read = std::function<Status(Decoder&)>;
    // Drops the value and keeps only the error, so reads returning different types can share the
    // one Status signature of Read.
    auto drop = [](auto r) -> Status {
        if (!r) return fail(r.error());
        return {};
    };
    struct Case {
        const char* name;
        std::string input_hex;
        Read read;
        VaultError expected;
    };
    // Hex lengths are twice the byte counts: 30 characters give 15 bytes for a 16-byte uuid, and
    // 62 give 31 bytes for a 32-byte field. The huge vbytes length ffffffff over a single byte is
    // refused as truncated.
    const std::vector<Case> cases = {
        {"bool 2", "02", [&](Decoder& d) { return drop(d.bool_()); }, VaultError::CanonBool},
        {"bool FF", "ff", [&](Decoder& d) { return drop(d.bool_()); }, VaultError::CanonBool},
        {"opt tag 2", "020000", [&](Decoder& d) { return drop(d.opt([](Decoder& x) { return x.u16(); })); },
         VaultError::CanonOpt},
        {"opt value short", "0100", [&](Decoder& d) { return drop(d.opt([](Decoder& x) { return x.u16(); })); },
         VaultError::CanonTruncated},
        {"enum 0", "00", [&](Decoder& d) { return drop(d.enum_<Mode>()); }, VaultError::CanonEnum},
        {"enum 3", "03", [&](Decoder& d) { return drop(d.enum_<Mode>()); }, VaultError::CanonEnum},
        {"role 4", "04", [&](Decoder& d) { return drop(d.enum_<Role>()); }, VaultError::CanonEnum},
        {"u8 empty", "", [&](Decoder& d) { return drop(d.u8()); }, VaultError::CanonTruncated},
        {"u16 short", "01", [&](Decoder& d) { return drop(d.u16()); }, VaultError::CanonTruncated},
        {"u32 short", "010203", [&](Decoder& d) { return drop(d.u32()); }, VaultError::CanonTruncated},
        {"u64 short", "01020304050607", [&](Decoder& d) { return drop(d.u64()); }, VaultError::CanonTruncated},
        {"uuid short", std::string(30, 'a'), [&](Decoder& d) { return drop(d.uuid()); },
         VaultError::CanonTruncated},
        {"bytes32 short", std::string(62, 'a'), [&](Decoder& d) { return drop(d.bytes<32>()); },
         VaultError::CanonTruncated},
        {"key32 short", std::string(62, 'a'), [&](Decoder& d) { return drop(d.key32()); },
         VaultError::CanonTruncated},
        {"vbytes length short", "000000", [&](Decoder& d) { return drop(d.vbytes()); },
         VaultError::CanonTruncated},
        {"vbytes body short", "00000003aabb", [&](Decoder& d) { return drop(d.vbytes()); },
         VaultError::CanonTruncated},
        {"vbytes huge length", "ffffffffaa", [&](Decoder& d) { return drop(d.vbytes()); },
         VaultError::CanonTruncated},
        {"take beyond size_t", "aa",
         [&](Decoder& d) {
             (void)d.u8();
             // After the u8 no bytes remain, so a request of SIZE_MAX, which does not fit even
             // when added to the position, must be reported as truncated.
             return drop(d.take(SIZE_MAX));
         },
         VaultError::CanonTruncated},
        {"one extra byte", "0100",
         [&](Decoder& d) {
             (void)d.u8();
             // One byte of 0100 is still unread, so finish reports trailing data.
             return d.finish();
         },
         VaultError::CanonTrailing},
    };
    for (const auto& c : cases) {
        const Bytes input = from_hex(c.input_hex);
        Decoder d(input);
        auto r = c.read(d);
        // ASSERT stops the loop here, because calling error() on a read that unexpectedly
        // succeeded would not be valid.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
}

// The cases show the order of checks: a wrong domain is reported even when the version byte is
// missing, and a missing byte after the right domain is reported as truncated.
TEST(CanonDecoder, HeaderChecksDomainBeforeVersion) {
    const std::string dom = "0011" + hex_of("tk1/hash/notif-id");
    const std::string other = "0011" + hex_of("tk1/hash/notif-ix");
    struct Case {
        const char* name;
        std::string input_hex;
        // nullopt means any domain is accepted, and header returns whichever domain it read.
        std::optional<std::string_view> expected_domain;
        std::string expected;  // domain read, or the error code
    };
    // "domain prefix only" has length 0010, so 16 bytes, and fails as a wrong domain rather than a
    // short read.
    const std::vector<Case> cases = {
        {"right domain, version 1", dom + "01", "tk1/hash/notif-id", "tk1/hash/notif-id"},
        {"any domain accepted", other + "01", std::nullopt, "tk1/hash/notif-ix"},
        {"version 2", dom + "02", "tk1/hash/notif-id", "E_CANON_VERSION"},
        {"version 0, no expected domain", other + "00", std::nullopt, "E_CANON_VERSION"},
        {"other domain, no version byte", other, "tk1/hash/notif-id", "E_CANON_DOMAIN"},
        {"domain prefix only", "0010" + hex_of("tk1/hash/notif-i") + "01", "tk1/hash/notif-id", "E_CANON_DOMAIN"},
        {"no version byte", dom, "tk1/hash/notif-id", "E_CANON_TRUNCATED"},
    };
    for (const auto& c : cases) {
        const Bytes input = from_hex(c.input_hex);
        Decoder d(input);
        auto h = d.header(c.expected_domain);
        EXPECT_EQ(h ? *h : std::string(h.error().code()), c.expected) << c.name;
    }
}

// Keys compare as unsigned byte strings; the shorter of two keys with an
// equal common part is the smaller.
TEST(CanonArrays, WriterOrderTable) {
    using Keys = std::vector<Bytes>;
    struct Case {
        const char* name;
        Keys keys;
        std::string expected;  // hex of count and keys, or the error code
    };
    // "signed compare would pass": as a signed byte 0x80 is -128 and would sort before 0x7F, but
    // unsigned 128 > 127, so the writer refuses that order. Equal keys are refused too, so keys
    // must be strictly ascending.
    const std::vector<Case> cases = {
        {"empty", {}, "0000"},
        {"one", {{0x05}}, "000105"},
        {"ascending", {{0x01}, {0x02}}, "00020102"},
        {"unsigned compare", {{0x7F}, {0x80}}, "00027f80"},
        {"prefix first", {{0x61}, {0x61, 0x00}, {0x62}}, "0003616100" "62"},
        {"equal keys", {{0x01}, {0x01}}, "E_CANON_ORDER"},
        {"descending", {{0x02}, {0x01}}, "E_CANON_ORDER"},
        {"longer before prefix", {{0x61, 0x00}, {0x61}}, "E_CANON_ORDER"},
        {"signed compare would pass", {{0x80}, {0x7F}}, "E_CANON_ORDER"},
        {"late duplicate", {{0x01}, {0x02}, {0x03}, {0x03}}, "E_CANON_ORDER"},
    };
    for (const auto& c : cases) {
        auto enc = Encoder::message_raw();
        enc.arr(
            c.keys, [](const Bytes& k) { return std::span<const std::uint8_t>(k); },
            [](Encoder& e, const Bytes& k) {
                // Keys are written as bare bytes with no length prefix, so the expected hex after
                // the count is just the keys one after another.
                for (auto b : k) e.u8(b);
            });
        EXPECT_EQ(finished_hex(enc), c.expected) << c.name;
    }
}

TEST(CanonArrays, RefusedArrayWritesNothing) {
    // Id{2} sorts after Id{1}, so this list is descending and must be refused.
    const std::vector<Id> ids = {Id{2}, Id{1}};
    auto enc = Encoder::message_raw();
    enc.u8(9);
    enc.arr(ids, [](const auto& id) { return id; }, [](Encoder& e, const auto& id) { e.uuid(id); });
    EXPECT_TRUE(enc.failed());
    // Only the u8 before the array remains, so a refused array leaves neither its count nor any
    // items in the buffer.
    EXPECT_EQ(enc.size(), 1u);
    EXPECT_EQ(enc.finish().error(), VaultError::CanonOrder);
}

TEST(CanonArrays, ItemCountLimit) {
    auto write_u8 = [](Encoder& e, std::uint32_t i) { e.u8(static_cast<std::uint8_t>(i)); };
    // Big-endian keys make byte order match numeric order, so 0..65535 are strictly ascending even
    // though write_u8 writes only the low byte.
    auto key_be = [](std::uint32_t i) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                           static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    };
    std::vector<std::uint32_t> items(65535);
    for (std::uint32_t i = 0; i < items.size(); ++i) items[i] = i;
    auto ok = Encoder::message_raw();
    auto bytes = ok.arr(items, key_be, write_u8).finish().value();
    // A 2-byte count ffff plus one byte for each of the 65535 items.
    EXPECT_EQ(bytes.size(), 2u + 65535u);
    EXPECT_EQ(to_hex(std::span(bytes).first(2)), "ffff");
    items.push_back(65535);
    auto too_many = Encoder::message_raw();
    // 65536 items no longer fit the u16 count, and that is refused as E_ARG rather than as an
    // order error.
    EXPECT_EQ(too_many.arr(items, key_be, write_u8).finish().error(), VaultError::Arg);
}

TEST(CanonArrays, ReaderRefusesOrderAndShortInput) {
    auto read_u8 = [](Decoder& d) { return d.u8(); };
    auto key_u8 = [](std::uint8_t v) { return std::array<std::uint8_t, 1>{v}; };
    struct Case {
        const char* name;
        std::string input_hex;
        std::string expected;  // hex of the items read, or the error code
    };
    // "forged count" claims ffff items over two bytes and must fail as truncated; "0003017f80"
    // passes because 01 < 7f < 80 when compared unsigned.
    const std::vector<Case> cases = {
        {"empty", "0000", ""},
        {"ascending", "0003017f80", "017f80"},
        {"equal", "00020505", "E_CANON_ORDER"},
        {"descending", "00020605", "E_CANON_ORDER"},
        {"unsigned order", "0002807f", "E_CANON_ORDER"},
        {"forged count", "ffff0102", "E_CANON_TRUNCATED"},
        {"count short", "00", "E_CANON_TRUNCATED"},
    };
    for (const auto& c : cases) {
        const Bytes input = from_hex(c.input_hex);
        Decoder d(input);
        auto got = d.arr(read_u8, key_u8);
        EXPECT_EQ(got ? to_hex(*got) : std::string(got.error().code()), c.expected) << c.name;
    }
}

// A record read field by field: a domain, then a u8 code (1 or 2), an
// optional u32, an array of ascending u8 and a byte string.
struct Sample {
    std::uint8_t code;
    std::optional<std::uint32_t> extra;
    std::vector<std::uint8_t> items;
    std::vector<std::uint8_t> blob;
};

// Reads without checking each step: after the first error every read gives a default value and
// require records nothing new, so finish returns either s or that first error.
Result<Sample> read_sample(std::span<const std::uint8_t> input) {
    auto r = Reader::message(input, "tk1/a/b");
    // Designated initializers must follow the field order of Sample.
    Sample s{.code = r.u8(), .extra = std::nullopt, .items = {}, .blob = {}};
    r.require(s.code == 1 || s.code == 2, VaultError::CanonEnum);
    s.extra = r.opt([](Reader& in) { return in.u32(); });
    s.items = r.arr([](Reader& in) { return in.u8(); },
                    [](std::uint8_t v) { return std::array<std::uint8_t, 1>{v}; });
    // The byte string is stored in an owned vector in the record, unlike Decoder::vbytes, which
    // gives a view into the input.
    s.blob = r.vbytes_copy();
    return r.finish(std::move(s));
}

TEST(CanonReader, FirstErrorStaysAndLaterReadsDoNothing) {
    const std::string head = "0007" + hex_of("tk1/a/b") + "01";
    struct Case {
        const char* name;
        std::string input_hex;
        std::string expected;  // the fields as "code/extra/items/blob", or the error code
    };
    // "whole" traces as code 02, option tag 01 with value 00000009, count 0002 with items 01 05,
    // and length 00000002 with abcd. In "bad code" the code 03 fails require before the missing
    // option tag is read, so E_CANON_ENUM is kept over truncation.
    const std::vector<Case> cases = {
        {"whole", head + "02" + "0100000009" + "00020105" + "00000002abcd", "2/9/0105/abcd"},
        {"no extra, empty", head + "01" + "00" + "0000" + "00000000", "1/-//"},
        {"other domain", "0007" + hex_of("tk1/a/c") + "01" + "01", "E_CANON_DOMAIN"},
        {"version 2", "0007" + hex_of("tk1/a/b") + "02" + "01", "E_CANON_VERSION"},
        // The rule on the code is reported before the short input after it.
        {"bad code", head + "03", "E_CANON_ENUM"},
        {"truncated code", head, "E_CANON_TRUNCATED"},
        {"bad option tag", head + "01" + "02", "E_CANON_OPT"},
        {"order", head + "01" + "00" + "00020505" + "00000000", "E_CANON_ORDER"},
        {"forged count", head + "01" + "00" + "ffff01", "E_CANON_TRUNCATED"},
        {"trailing", head + "01" + "00" + "0000" + "00000000" + "00", "E_CANON_TRAILING"},
    };
    for (const auto& c : cases) {
        const Bytes input = from_hex(c.input_hex);
        auto got = read_sample(input);
        std::string text;
        if (!got) {
            text = std::string(got.error().code());
        } else {
            text = std::to_string(got->code) + "/" + (got->extra ? std::to_string(*got->extra) : "-") + "/" +
                   to_hex(got->items) + "/" + to_hex(got->blob);
        }
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(CanonReader, KeyIntoGuardedMemoryAndEmptyAfterAnError) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Reader whole(key);
    EXPECT_TRUE(whole.key32().ct_eq(key));
    EXPECT_TRUE(whole.finish().has_value());

    Reader cut(std::span<const std::uint8_t>(key).first(31));
    // With 31 bytes the key read fails; the Reader gives an all-zero Key32 instead of a partial
    // key, and the following uuid gives Id{}.
    EXPECT_TRUE(cut.key32().ct_eq(Bytes(32, 0)));
    EXPECT_EQ(cut.uuid(), Id{});
    EXPECT_EQ(cut.finish().error(), VaultError::CanonTruncated);
}

TEST(CanonEncoder, FirstErrorWins) {
    const std::vector<Bytes> descending = {{2}, {1}};
    auto key = [](const Bytes& k) { return std::span<const std::uint8_t>(k); };
    auto write = [](Encoder& e, const Bytes& k) { e.vbytes(k); };

    auto enc = Encoder::message_v1("tk1/a/b");
    // The 65536-byte string fails first with E_ARG, so the later order error and the u8 change
    // nothing.
    enc.str(std::string(65536, 'x')).arr(descending, key, write).u8(1);
    EXPECT_EQ(enc.finish().error(), VaultError::Arg);

    auto enc2 = Encoder::message_v1("tk1/a/b");
    // In the reverse order the array's order error comes first and wins, on the finish_secret path
    // as well.
    enc2.arr(descending, key, write).str(std::string(65536, 'x'));
    EXPECT_EQ(enc2.finish_secret().error(), VaultError::CanonOrder);

    // An error inside an item writer surfaces too.
    const std::vector<std::string> texts = {"a", std::string("b\0", 2)};
    auto enc3 = Encoder::message_raw();
    enc3.arr(texts, [](const std::string& s) { return std::string_view(s); },
             [](Encoder& e, const std::string& s) { e.str(s); });
    EXPECT_EQ(enc3.finish().error(), VaultError::Arg);
}

TEST(CanonEncoder, ByteStringOfFourGibibytesIsRefused) {
    // Reserved but inaccessible address space: the length check must refuse
    // the span before a single byte is touched.
    constexpr std::size_t kLen = std::size_t{1} << 32;
    // PROT_NONE makes any access fault and MAP_NORESERVE avoids committing memory; 2^32 bytes is
    // one more than a u32 length can hold, so vbytes has to refuse by length alone without reading
    // the span.
    void* region = mmap(nullptr, kLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto enc = Encoder::message_raw();
    enc.vbytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(region), kLen));
    EXPECT_EQ(enc.size(), 0u);
    EXPECT_EQ(enc.finish().error(), VaultError::Arg);
    munmap(region, kLen);
}

TEST(CanonEncoder, FinishSecretGivesTheSameBytesInGuardedMemory) {
    // Builds a fresh encoder for each call, so the plain and guarded outputs come from identical
    // writes.
    auto build = [] {
        auto e = Encoder::message_v1("tk1/seal/cc-device");
        e.vbytes(from_hex("00112233445566778899")).u32(5);
        return e;
    };
    auto plain = build().finish().value();
    auto secret = build().finish_secret().value();
    EXPECT_TRUE(secret.ct_eq(plain));
    // A raw encoder with no fields gives an empty secret rather than an error.
    auto empty = Encoder::message_raw().finish_secret().value();
    EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace vault_core::canon
