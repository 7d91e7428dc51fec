#pragma once
// Reading the core object's results in tests: the value of one that must
// have succeeded, the error of one that must have failed.

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "vault-platform/src/error.hpp"

namespace vault_test {

// The value of a result that must have succeeded; the test stops otherwise.
template <class T>
T must(vault_platform::PResult<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) throw std::runtime_error("operation failed");
    return std::move(*r);
}
inline void must(const vault_platform::PStatus& r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) throw std::runtime_error("operation failed");
}

// The error of a result that must have failed ("<ok>" when it did not).
template <class T>
vault_platform::PlatformError error_of(const vault_platform::PResult<T>& r) {
    if (r.has_value()) return vault_platform::PlatformError("<ok>", "");
    return r.error();
}

}  // namespace vault_test
