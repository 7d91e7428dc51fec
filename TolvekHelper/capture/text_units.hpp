#pragma once
// Text measured the way a reader sees it: in extended grapheme clusters
// (what a person counts as one character), with ICU's break rules.
// Ill-formed UTF-8 counts as replacement characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view utf8);

// The first `count` extended grapheme clusters (the whole text when shorter),
// cut at a cluster boundary.
std::string_view graphemePrefix(std::string_view utf8, std::size_t count);

// Every extended grapheme cluster, in order.
std::vector<std::string_view> graphemes(std::string_view utf8);

// Full Unicode upper case (root locale) with every code point of the
// White_Space property removed.
std::string upperWithoutWhiteSpace(std::string_view utf8);

}  // namespace tolvek
