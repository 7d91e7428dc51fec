/*
 * Small test helpers: hex conversion, test data paths, a runner that feeds a script to the build's
 * Python through temporary files and the shell, a key=value parser for that runner's output, and a
 * zero-padded buffer sized for in-place AEAD sealing.
 */
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "vault-core/src/envelope/aead.hpp"

namespace vault_test {

Bytes from_hex(std::string_view hex) {
    // An odd length or any non-hex digit throws std::invalid_argument. Both letter cases are
    // accepted, so "0aF1" gives {0x0a, 0xf1}.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::filesystem::path test_data(std::string_view relative) {
    return std::filesystem::path(VAULT_TEST_DATA_DIR) / relative;
}

namespace {

std::filesystem::path temp_file(const std::string& content, const char* suffix) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vault-test-XXXXXX").string() + suffix;
    // The suffix length tells mkstemps where XXXXXX sits, so only those six characters are
    // replaced. The file is created here, then closed and reopened by the ofstream.
    int fd = mkstemps(pattern.data(), static_cast<int>(std::string_view(suffix).size()));
    if (fd < 0) throw std::runtime_error("mkstemps failed");
    close(fd);
    std::ofstream(pattern, std::ios::binary) << content;
    return pattern;
}

}  // namespace

std::string run_python(const std::string& script, const std::string& input) {
    const auto script_path = temp_file(script, ".py");
    const auto input_path = temp_file(input, ".in");
    const auto output_path = temp_file("", ".out");
    const std::string command = std::string(VAULT_PYTHON) + " " + script_path.string() + " < " +
                                input_path.string() + " > " + output_path.string();
    // The shell redirects standard input and output to the temp files; status is the raw
    // std::system result.
    const int status = std::system(command.c_str());
    std::stringstream out;
    // Output is read before the three files are removed, and it is returned even when the exit
    // status is non-zero.
    out << std::ifstream(output_path, std::ios::binary).rdbuf();
    std::filesystem::remove(script_path);
    std::filesystem::remove(input_path);
    std::filesystem::remove(output_path);
    if (status != 0) ADD_FAILURE() << "python exited with status " << status << "; output: " << out.str();
    return out.str();
}

std::map<std::string, std::string> parse_lines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a repeated key keeps
        // its last value.
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

Bytes framed_for_sealing(std::span<const std::uint8_t> plaintext) {
    namespace aead = vault_core::envelope::aead;
    Bytes b(aead::kCiphertextOffset, 0);
    b.insert(b.end(), plaintext.begin(), plaintext.end());
    // Resizing to the plaintext size plus kOverheadBytes leaves kOverheadBytes - kCiphertextOffset
    // zero bytes after the plaintext, so a 5-byte plaintext gives a buffer of 5 + kOverheadBytes
    // bytes.
    b.resize(plaintext.size() + aead::kOverheadBytes, 0);
    return b;
}

}  // namespace vault_test
