#include "vault-core/src/canon/text.hpp"

#include "vault-core/src/error.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>

namespace vault_core::canon {
namespace {

const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || n == nullptr) invariant_failure("ICU: NFC data unavailable");
        return n;
    }();
    return *instance;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

icu::UnicodeString to_unicode(std::string_view text) {
    // Callers bound the length well below INT32_MAX.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

bool is_nfc_unicode(const icu::Normalizer2& n, const icu::UnicodeString& u) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizationCheckResult quick = n.quickCheck(u, status);
    if (U_FAILURE(status)) invariant_failure("ICU: NFC quick check failed");
    if (quick == UNORM_YES) return true;
    if (quick == UNORM_NO) return false;
    const bool normalized = n.isNormalized(u, status);
    if (U_FAILURE(status)) invariant_failure("ICU: NFC check failed");
    return normalized;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t at, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // E0 needs A0.. (no overlong form); ED stops at 9F (no surrogate).
            const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = b == 0xED ? 0x9F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // F0 needs 90.. (no overlong form); F4 stops at 8F (U+10FFFF).
            const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
            i += 4;
        } else {
            // 80..C1 (stray continuation or overlong lead) and F5..FF.
            return false;
        }
    }
    return true;
}

bool is_nfc(std::string_view text) {
    if (is_ascii(text)) return true;
    if (text.size() > INT32_MAX) return false;
    return is_nfc_unicode(nfc(), to_unicode(text));
}

std::optional<std::string> to_nfc(std::string_view text) {
    if (is_ascii(text)) return std::nullopt;
    if (text.size() > INT32_MAX) invariant_failure("to_nfc: text beyond ICU's length range");
    const icu::Normalizer2& n = nfc();
    const icu::UnicodeString u = to_unicode(text);
    if (is_nfc_unicode(n, u)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = n.normalize(u, status);
    if (U_FAILURE(status)) invariant_failure("ICU: NFC normalisation failed");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace vault_core::canon
