/* The C-callable boundary between the host program and the core: the three
 * plain structures both sides pass, the core's buffer and version functions,
 * and (generated from vault_platform.iface) the contract version, the
 * per-function checksums, the declarations of every other exported entry and
 * the host's callback tables. Included by both sides; plain C. */
#ifndef VAULT_PLATFORM_H
#define VAULT_PLATFORM_H

#include <stdint.h>

#include "vault-platform/interface/checksums.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VAULT_PLATFORM_EXPORT __attribute__((visibility("default")))
/* The entries never unwind: C++ callers may rely on it. */
#ifdef __cplusplus
#define VAULT_PLATFORM_NOEXCEPT noexcept
#else
#define VAULT_PLATFORM_NOEXCEPT
#endif

/* A byte buffer allocated and released only by the core. len <= capacity <
 * 2^63; data is null only when both are 0 (an empty buffer may carry a
 * placeholder pointer, which is never read, written or released). */
typedef struct CallBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} CallBuffer;

/* Bytes lent by the caller for one call; len is never negative. */
typedef struct BorrowedBytes {
    int32_t len;
    const uint8_t* data;
} BorrowedBytes;

/* Outcome of one call: preset to code 0 and an empty buffer by the caller,
 * written by the callee only on failure. */
typedef struct CallStatus {
    int8_t code;
    CallBuffer error_buffer;
} CallStatus;

enum {
    VAULT_CALL_SUCCESS = 0,
    VAULT_CALL_ERROR = 1,       /* error_buffer: one encoded PlatformError */
    VAULT_CALL_UNEXPECTED = 2,  /* error_buffer: a UTF-8 message, no length prefix */
    VAULT_CALL_CANCELLED = 3,   /* reserved; the core never writes it */
};

/* The buffer functions never write their status. */
VAULT_PLATFORM_EXPORT CallBuffer vault_platform_buffer_alloc(uint64_t size, CallStatus* status);
VAULT_PLATFORM_EXPORT CallBuffer vault_platform_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status);
/* Wipes the whole allocation before releasing it: these buffers carry the
 * account key, the device key, the pending-device blob and the typed
 * recovery code. */
VAULT_PLATFORM_EXPORT void vault_platform_buffer_free(CallBuffer buffer, CallStatus* status);
VAULT_PLATFORM_EXPORT CallBuffer vault_platform_buffer_reserve(CallBuffer buffer, uint64_t additional,
                                                               CallStatus* status);
VAULT_PLATFORM_EXPORT uint32_t vault_platform_contract_version(void);

#ifdef __cplusplus
}
#endif

/* Every other exported entry and the callback tables. */
#include "vault-platform/interface/entries.h"

#endif
