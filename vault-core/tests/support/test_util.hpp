#pragma once
// Small helpers shared by the test programs: hex, test data paths, and the
// independent implementations reached through Debian's Python.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_test {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
Bytes bytes_of(std::string_view text);

// A file under this test folder's data/ directory.
std::filesystem::path test_data(std::string_view relative);

// Runs `script` under the Python that carries PyNaCl and cryptography, with
// `input` on standard input; returns standard output. A non-zero exit fails
// the calling test (ADD_FAILURE) and returns what was printed.
std::string run_python(const std::string& script, const std::string& input = "");

// "key=value" lines, as the interop scripts print them; other lines are
// ignored.
std::map<std::string, std::string> parse_lines(const std::string& text);

// A plaintext with zeroed room for its AEAD envelope around it (the
// container header and nonce before it, the tag after it), as the in-place
// sealers take it.
Bytes framed_for_sealing(std::span<const std::uint8_t> plaintext);

}  // namespace vault_test
