/* Test builds only: core-held callback objects for a host to drive through
 * the entries of core-held objects (vault_platform_fn_clone_<interface>,
 * vault_platform_fn_method_<interface>_<operation>,
 * vault_platform_fn_free_<interface>). Nothing in the program creates such an
 * object, so these functions live in the vault_platform_testing library,
 * which only test programs link: neither the program nor
 * libvault_platform.so carries them.
 *
 * The objects are simple and observable: the store keeps what it is given in
 * memory; the recovery screen "types back" what it was shown (read() returns
 * it whole, ask_symbols() the characters at the asked 1-based positions);
 * the clipboard and share sheet only take note. Every call is noted in one
 * process-wide log. */
#ifndef VAULT_PLATFORM_TESTING_HELD_OBJECTS_H
#define VAULT_PLATFORM_TESTING_HELD_OBJECTS_H

#include <stdint.h>

#include "vault-platform/interface/vault_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new core-held object: an even handle carrying one reference. */
uint64_t vault_platform_test_hold_platformstore(void) VAULT_PLATFORM_NOEXCEPT;
uint64_t vault_platform_test_hold_nativerecoveryscreen(void) VAULT_PLATFORM_NOEXCEPT;
uint64_t vault_platform_test_hold_nativeclipboard(void) VAULT_PLATFORM_NOEXCEPT;
uint64_t vault_platform_test_hold_nativeinviteshare(void) VAULT_PLATFORM_NOEXCEPT;

/* The calls the held objects received since the last reading, one line each
 * ("store_cc <user> <hex>"), oldest first, as raw UTF-8; the log is emptied.
 * The caller gives the buffer back with vault_platform_buffer_free. */
CallBuffer vault_platform_test_held_calls(void) VAULT_PLATFORM_NOEXCEPT;

/* The next operation on any held object (dismiss excepted, which cannot
 * fail) is noted and then fails with this PlatformError. */
void vault_platform_test_held_fail_next(const char* code, const char* detail) VAULT_PLATFORM_NOEXCEPT;

/* How many held objects are alive: an object goes with its last reference. */
uint32_t vault_platform_test_held_alive(void) VAULT_PLATFORM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
