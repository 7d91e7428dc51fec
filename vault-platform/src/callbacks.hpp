#pragma once
// The host's services other than the secure store, as the core sees them: the
// recovery-code screen, the clipboard and the invitation share sheet. Each is
// implemented by the host; inside the core an object of one of these types is
// called synchronously during an operation, never under a core mutex.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vault-platform/src/error.hpp"
#include "vault-platform/src/secure.hpp"

namespace vault_platform {

// Shows, asks for and reads the recovery code. Methods in the order of the
// host's callback table.
class NativeRecoveryScreen {
public:
    virtual ~NativeRecoveryScreen() = default;

    // Displays the code; returns when the user has finished with it.
    virtual PStatus show(std::string_view visual) = 0;
    // Asks for the symbols at the given 1-based positions; returns exactly
    // what was typed (the core normalises it).
    virtual PResult<SecureText> ask_symbols(std::vector<std::uint32_t> positions) = 0;
    // The whole recovery code as typed or scanned.
    virtual PResult<SecureText> read() = 0;
    // Closes the screen. It declares no error: a failure stops the process.
    virtual void dismiss() = 0;
};

class NativeClipboard {
public:
    virtual ~NativeClipboard() = default;
    // Places `value` on the clipboard and erases it after `ttl_seconds`.
    virtual PStatus copy(std::string_view value, std::uint32_t ttl_seconds) = 0;
};

class NativeInviteShare {
public:
    virtual ~NativeInviteShare() = default;
    // Presents the share sheet for `url`; returns when it is closed.
    virtual PStatus present(std::string_view url) = 0;
};

}  // namespace vault_platform
