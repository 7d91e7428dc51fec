/*
 * Measures UTF-8 text in extended grapheme clusters. ICU's character break iterator, with
 * root-locale rules, runs over the UTF-8 bytes in one helper that reports the byte offset where
 * each cluster ends. The count, the prefix and the split are each a small callback over those
 * offsets. The upper-casing function works on a UTF-16 copy instead.
 */
#include "TolvekHelper/capture/text_units.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace tolvek {
namespace {

// Deleter for the unique_ptr, so the UText is closed on every return path below.
struct UTextClose {
    void operator()(UText* t) const { utext_close(t); }
};

// Calls `boundary(end)` for the end offset (in bytes) of every cluster, in
// order, until it returns false.
template <typename F>
void eachClusterEnd(std::string_view utf8, F&& boundary) {
    // Empty text reports no boundary, so the count is 0, the prefix is empty and the split has no
    // pieces.
    if (utf8.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    // The break iterator shares `status` with the UText open, so a failure in either one is seen
    // by the single check below.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !text || !it) {
        // Without ICU's data every byte stands alone; never reached with the
        // library installed, but a count must still come out.
        for (std::size_t i = 1; i <= utf8.size(); ++i)
            if (!boundary(i)) return;
        return;
    }
    it->setText(text.get(), status);
    if (U_FAILURE(status)) return;
    // next() skips the start at 0 and ends with the text's size. For "e" followed by U+0301 (two
    // bytes) and then "x", the callback is called with 3 and then 4.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!boundary(static_cast<std::size_t>(end))) return;
    }
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    std::size_t n = 0;
    eachClusterEnd(utf8, [&](std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view graphemePrefix(std::string_view utf8, std::size_t count) {
    // Handled first: without it the callback would take the first cluster as the last one wanted.
    if (count == 0) return utf8.substr(0, 0);
    std::size_t seen = 0;
    // Starts at the full size so that text with fewer than `count` clusters comes back whole. For
    // "abc" with count 2, the second boundary sets cut to 2 and gives "ab".
    std::size_t cut = utf8.size();
    eachClusterEnd(utf8, [&](std::size_t end) {
        if (++seen < count) return true;
        cut = end;
        return false;
    });
    return utf8.substr(0, cut);
}

std::vector<std::string_view> graphemes(std::string_view utf8) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    eachClusterEnd(utf8, [&](std::size_t end) {
        out.push_back(utf8.substr(start, end - start));
        start = end;
        return true;
    });
    return out;
}

std::string upperWithoutWhiteSpace(std::string_view utf8) {
    // toUpper uses full case mapping, so the text can grow; for example, "ß" becomes "SS".
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toUpper(icu::Locale::getRoot());
    icu::UnicodeString kept;
    // Steps by code point, so a supplementary character (two UTF-16 units) is tested as one and
    // never as two halves.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (!u_isUWhiteSpace(c)) kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

}  // namespace tolvek
