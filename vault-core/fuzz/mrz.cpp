// The passport zone parser. Input: a flags byte (strict mode and a reference
// date), the length of line 1, line 1, then line 2. Normalising comes first
// in the parser, so parsing the normalised lines must give the same result
// as parsing the raw ones.

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/mrz.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

// A TD3 line pair used as the base input of most seeds.
constexpr std::string_view kLine1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
constexpr std::string_view kLine2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

Bytes seed(std::uint8_t flags, std::string_view line1, std::string_view line2) {
    Bytes out{flags, static_cast<std::uint8_t>(line1.size())};
    out.insert(out.end(), line1.begin(), line1.end());
    out.insert(out.end(), line2.begin(), line2.end());
    return out;
}

std::vector<Bytes> seeds() {
    return {
        seed(0x00, kLine1, kLine2),
        seed(0x01, kLine1, kLine2),
        seed(0x10, "P<UTOeriksson<<anna<maria\n<<<<< <<<<\x1D<<<<<<\xE3\x80\x80<<<<\r\n", kLine2),
        seed(0x20, "P<D<<MUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<", "C01X00T478D<<6408125F2702283<<<<<<<<<<<<<<<4"),
    };
}

// Corrections are compared only by whether one is present, not by their content.
bool same_field(const mrz::MrzField& a, const mrz::MrzField& b) {
    return a.value == b.value && a.raw == b.raw && a.check == b.check && a.verified == b.verified &&
           a.correction.has_value() == b.correction.has_value();
}

bool same_date(const mrz::MrzDate& a, const mrz::MrzDate& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    // The low bit of the flags picks strict mode. The same byte also drives the reference date.
    const bool strict = flags & 1;
    // A real calendar date, as the caller's clock gives.
    const mrz::MrzDate today{static_cast<std::uint16_t>(1990 + (flags >> 1) % 64), static_cast<std::uint8_t>(1 + flags % 12),
                             static_cast<std::uint8_t>(1 + flags % 28)};
    const auto line1 = vault_fuzz::text_of(in.take(in.byte()));
    const auto line2 = vault_fuzz::text_of(in.rest());

    // Both lines are normalised up front so the parse below can be repeated on the normalised
    // text.
    auto n1 = mrz::normalize(line1);
    auto n2 = mrz::normalize(line2);
    // Normalising text that is already normalised must not fail.
    if (n1) FUZZ_CHECK(mrz::normalize(std::string_view(n1->data(), n1->size())).has_value());
    (void)mrz::check_digit(line1);

    auto r = mrz::parse_td3(line1, line2, today, strict);
    // Inputs the parser rejects end here; only accepted pairs are compared.
    if (!r) return 0;
    // The parser normalises first, so a successful parse means both raw lines normalise.
    FUZZ_CHECK(n1 && n2);
    if (strict) FUZZ_CHECK(r->warnings().empty());
    FUZZ_CHECK(r->warnings().size() <= mrz::MrzResultSensitive::max_warnings);

    // Reparsing the normalised lines must succeed and match the raw parse field by field, dates,
    // sex, expiry and composite check included.
    auto again = mrz::parse_td3(std::string_view(n1->data(), n1->size()), std::string_view(n2->data(), n2->size()),
                                today, strict);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->surname == r->surname && again->given_names == r->given_names);
    FUZZ_CHECK(again->issuing_state == r->issuing_state && again->nationality == r->nationality);
    FUZZ_CHECK(same_field(again->document_number, r->document_number));
    FUZZ_CHECK(same_field(again->date_of_birth, r->date_of_birth));
    FUZZ_CHECK(same_field(again->date_of_expiry, r->date_of_expiry));
    FUZZ_CHECK(same_field(again->optional_data, r->optional_data));
    FUZZ_CHECK(same_date(again->birth_date, r->birth_date) && same_date(again->expiry_date, r->expiry_date));
    FUZZ_CHECK(again->sex == r->sex && again->expired == r->expired && again->composite_valid == r->composite_valid);
    // Warnings are compared by count only.
    FUZZ_CHECK(again->warnings().size() == r->warnings().size());
    return 0;
}
