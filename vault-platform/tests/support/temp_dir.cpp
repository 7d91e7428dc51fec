/*
 * Creates a uniquely named directory with mkdtemp, which fills in the trailing XXXXXX in place,
 * and deletes it recursively on destruction, after first adding full owner permissions so that
 * read-only contents can still be removed; errors are ignored.
 */
#include "vault-platform/tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace vault_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vault-platform-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vault_test
