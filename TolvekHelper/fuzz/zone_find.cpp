// Recognised lines from any bytes, split at line feeds: finding a zone,
// resemblance and cleaning must hold whatever recognition gives, ill-formed
// UTF-8 included. A zone that is found must be one: two lines of 44 or three
// of 30 in the zone's alphabet that pass their checks, and found again as it
// is.

#include <string>
#include <vector>

#include "TolvekHelper/capture/zone.hpp"
#include "vault-core/fuzz/support/fuzz.hpp"

namespace {

using vault_fuzz::Bytes;

std::vector<Bytes> seeds() {
    const std::string td3 =
        "PASAPORTE\n"
        "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
        "L898902C36UTO7408122F1204159ZE184226B<<<<<10\n";
    const std::string td1 =
        "I<UTOD231458907<<<<<<<<<<<<<<<\n"
        "7408122F1204159UTO<<<<<<<<<<<6\n"
        "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
    return {
        vault_fuzz::bytes_of(td3),
        vault_fuzz::bytes_of(td1),
        // Lower case, spaces, lost fillers and a second line in two pieces.
        vault_fuzz::bytes_of("p<uto eriksson<<anna<maria<<<<<<<<<\nL898902C36UTO7408122F12\t04159ZE\n184226B<<<<<10\n"),
        // A visa, and a broken composite digit.
        vault_fuzz::bytes_of("V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\nL898902C36UTO7408122F1204159ZE184226B<<<<<11\n"),
        vault_fuzz::bytes_of("N\xC3\xBAmero \xC3\x89\xCC\x81 <<<<<<<<<<<<<<<<<<<<<<<<<<\n\xFF\xFE<<\n"),
    };
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vault_fuzz::text_of({data, size});
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (const auto& l : lines) (void)tolvek::Mrz::looksLike(l);
    const auto zone = tolvek::Mrz::find(lines);
    if (!zone) return 0;
    const auto& z = *zone;
    FUZZ_CHECK((z.size() == 2 && tolvek::Mrz::validTd3(z[0], z[1])) ||
               (z.size() == 3 && tolvek::Mrz::validTd1(z[0], z[1], z[2])));
    for (const auto& l : z) FUZZ_CHECK(tolvek::Mrz::clean(l) == l && tolvek::Mrz::looksLike(l) == (l.find("<<") != std::string::npos));
    FUZZ_CHECK(tolvek::Mrz::find(z) == zone);
    return 0;
}
