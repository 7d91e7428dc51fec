// The canonical reader, every field kind and the message header. The input
// is a script and the bytes it reads: a count n, n operation codes, then the
// data. Each read that succeeds is written again with the canonical writer
// and must give back exactly the bytes it consumed, since the reader accepts
// one byte form per value.

#include <optional>
#include <string>

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/canon/decoder.hpp"
#include "vault-core/src/canon/encoder.hpp"

namespace {

using vault_core::Id;
using vault_core::Role;
using vault_core::canon::Decoder;
using vault_core::canon::Encoder;
using vault_fuzz::Bytes;

// Each enumerator's value is its position, from 0 up to 17, and OpCount is the count, 18. Script
// bytes are taken modulo OpCount, so adding or reordering entries changes what stored corpus
// inputs mean.
enum Op : std::uint8_t {
    U8,
    Bool,
    U16,
    U32,
    U64,
    Ts,
    Uuid,
    Bytes32,
    Bytes64,
    Key,
    Str,
    VBytes,
    Take5,
    EnumRole,
    OptU32,
    ArrUuid,
    AnyHeader,
    Header,
    OpCount,
};

// Only the Header op and the first seed use this domain. Header then requires that the decoded
// domain equals it.
constexpr std::string_view kDomain = "tk1/fuzz/canon";

// One read; on success, the same value written again.
std::optional<Bytes> read_and_rewrite(Op op, Decoder& dec) {
    // A raw encoder writes no header, so for a field op the output holds only that field's bytes,
    // ready to compare with what was consumed.
    Encoder enc = Encoder::message_raw();
    switch (op) {
        case U8: {
            auto v = dec.u8();
            if (!v) return std::nullopt;
            enc.u8(*v);
            break;
        }
        case Bool: {
            auto v = dec.bool_();
            if (!v) return std::nullopt;
            enc.bool_(*v);
            break;
        }
        case U16: {
            auto v = dec.u16();
            if (!v) return std::nullopt;
            enc.u16(*v);
            break;
        }
        case U32: {
            auto v = dec.u32();
            if (!v) return std::nullopt;
            enc.u32(*v);
            break;
        }
        case U64: {
            auto v = dec.u64();
            if (!v) return std::nullopt;
            enc.u64(*v);
            break;
        }
        case Ts: {
            auto v = dec.ts();
            if (!v) return std::nullopt;
            enc.ts(*v);
            break;
        }
        case Uuid: {
            auto v = dec.uuid();
            if (!v) return std::nullopt;
            enc.uuid(*v);
            break;
        }
        case Bytes32: {
            auto v = dec.bytes<32>();
            if (!v) return std::nullopt;
            enc.bytes(*v);
            break;
        }
        case Bytes64: {
            auto v = dec.bytes<64>();
            if (!v) return std::nullopt;
            enc.bytes(*v);
            break;
        }
        case Key: {
            auto v = dec.key32();
            if (!v) return std::nullopt;
            // The guarded key is written back as a fixed 32-byte field, so the check below holds
            // only if key32 consumes exactly the bytes that `bytes` writes for 32 bytes.
            enc.bytes(std::span<const std::uint8_t, 32>(v->span().data(), 32));
            break;
        }
        case Str: {
            auto v = dec.str();
            if (!v) return std::nullopt;
            enc.str(*v);
            break;
        }
        case VBytes: {
            auto v = dec.vbytes();
            if (!v) return std::nullopt;
            enc.vbytes(*v);
            break;
        }
        case Take5: {
            auto v = dec.take(5);
            if (!v) return std::nullopt;
            // Take5 consumes five raw bytes, and each is written back with u8. The round trip
            // therefore also checks that u8 writes one byte per value.
            for (auto b : *v) enc.u8(b);
            break;
        }
        case EnumRole: {
            auto v = dec.enum_<Role>();
            if (!v) return std::nullopt;
            enc.enum_(*v);
            break;
        }
        case OptU32: {
            // The lambda reads the inner value when the option is present. The same shape is used
            // to write it back.
            auto v = dec.opt([](Decoder& d) { return d.u32(); });
            if (!v) return std::nullopt;
            enc.opt(*v, [](Encoder& e, std::uint32_t x) { e.u32(x); });
            break;
        }
        case ArrUuid: {
            // The first lambda reads one element. The second gives each element's key, which here
            // is the id itself, and the writer uses the same key function.
            auto v = dec.arr([](Decoder& d) { return d.uuid(); }, [](const Id& id) { return id; });
            if (!v) return std::nullopt;
            enc.arr(*v, [](const Id& id) { return id; }, [](Encoder& e, const Id& id) { e.uuid(id); });
            break;
        }
        case AnyHeader:
        case Header: {
            // AnyHeader passes nullopt, so a header with any domain is read. Header requires
            // kDomain.
            auto v = op == Header ? dec.header(kDomain) : dec.header(std::nullopt);
            if (!v) return std::nullopt;
            if (op == Header) FUZZ_CHECK(*v == kDomain);
            // The raw encoder is replaced with one whose header carries the domain just read, so
            // the rewrite reproduces the header bytes.
            enc = Encoder::message_v1(*v);
            break;
        }
        case OpCount:
            break;
    }
    // Finish must succeed for any value the reader just accepted.
    auto out = enc.finish();
    FUZZ_CHECK(out.has_value());
    return std::move(*out);
}

// A script of `ops` over the bytes the canonical writer gives for them.
Bytes seed(std::initializer_list<Op> ops, Encoder enc) {
    // A seed's layout is a count byte, then one byte per op, then the encoded body. The harness
    // takes the count modulo 32, so these seeds, with 8, 7 and 5 ops, keep their count.
    Bytes out{static_cast<std::uint8_t>(ops.size())};
    out.insert(out.end(), ops.begin(), ops.end());
    auto body = vault_fuzz::must(enc.finish());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> seeds() {
    const Id a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Id b{0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 32> k32{0xAA, 0xBB};
    const std::array<std::uint8_t, 64> k64{0xCC};
    std::vector<Bytes> out;
    {
        Encoder e = Encoder::message_v1(kDomain);
        // The values reach each width's extremes: 0xBEEF, 0xDEADBEEF and 1 << 63 for u64.
        e.u8(7).bool_(true).u16(0xBEEF).u32(0xDEADBEEF).u64(1ULL << 63).ts(1700000000).uuid(a);
        out.push_back(seed({Header, U8, Bool, U16, U32, U64, Ts, Uuid}, std::move(e)));
    }
    {
        Encoder e = Encoder::message_v1("tk1/sig/public-keys");
        // The literal is split after `\xAD` so that the hex escape does not absorb the following
        // "a". The string carries a two-byte UTF-8 character. The second k32 is there for the Key
        // op.
        e.bytes(k32).bytes(k64).bytes(k32).str("Ana Mar\xC3\xAD" "a").vbytes(std::span(k64).first(9));
        e.u8(1).u8(2).u8(3).u8(4).u8(5);
        out.push_back(seed({AnyHeader, Bytes32, Bytes64, Key, Str, VBytes, Take5}, std::move(e)));
    }
    {
        Encoder e = Encoder::message_raw();
        // One option is present (9) and one is absent, covering both markers of opt.
        e.enum_(Role::Manager).opt(std::optional<std::uint32_t>(9), [](Encoder& x, std::uint32_t v) { x.u32(v); });
        e.opt(std::optional<std::uint32_t>(), [](Encoder& x, std::uint32_t v) { x.u32(v); });
        std::vector<Id> ids{a, b};
        e.arr(ids, [](const Id& id) { return id; }, [](Encoder& x, const Id& id) { x.uuid(id); });
        // An empty string covers a zero-length str.
        e.str("");
        out.push_back(seed({EnumRole, OptU32, OptU32, ArrUuid, Str}, std::move(e)));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    // The first byte gives 0 to 31 ops. For example, byte 41 gives 41 % 32 = 9 ops.
    const std::size_t count = in.byte() % 32;
    std::vector<Op> ops;
    // Each op byte is taken modulo 18, so any byte names some op.
    for (std::size_t i = 0; i < count; ++i) ops.push_back(static_cast<Op>(in.byte() % OpCount));

    const auto body = in.rest();
    Decoder dec(body);
    bool all_read = true;
    for (Op op : ops) {
        // The position before the read marks where the consumed slice starts.
        const std::size_t before = dec.position();
        auto again = read_and_rewrite(op, dec);
        if (!again) {
            all_read = false;
            break;
        }
        // A successful read never moves backwards or past the end of the body.
        FUZZ_CHECK(dec.position() >= before && dec.position() <= body.size());
        const auto consumed = body.subspan(before, dec.position() - before);
        // The rewritten bytes must equal the consumed slice byte for byte, so two byte forms that
        // read as one value fail here.
        FUZZ_CHECK(std::equal(consumed.begin(), consumed.end(), again->begin(), again->end()));
    }
    // This runs only when every op succeeded, since after a failed read the position is not
    // compared.
    if (all_read) {
        const bool at_end = dec.remaining() == 0;
        // Finish must succeed exactly when nothing is left. For example, one trailing byte makes
        // finish fail.
        FUZZ_CHECK(dec.finish().has_value() == at_end);
    }
    return 0;
}
