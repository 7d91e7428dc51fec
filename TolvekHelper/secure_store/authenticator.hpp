#pragma once
// The owner's consent before a stored key is used: the system asks the user
// of the active session to authenticate (their own password or what the
// session's authentication agent offers), with a reason text.

#include <memory>
#include <string_view>

namespace tolvek {

enum class AuthOutcome {
    granted,
    cancelled,    // the user closed the prompt
    failed,       // the user did not prove who they are
    lockedOut,    // too many failures for now
    unavailable,  // no authentication service or agent to ask
};

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Blocks until the user has answered; there is no time limit.
    virtual AuthOutcome authenticate(std::string_view reason) = 0;
};

// The polkit action every request is checked against: "auth_self" for the
// active session, nothing for others; installed with the program.
inline constexpr char polkitActionId[] = "org.tolvek.helper.authenticate";

// Asks polkit for `polkitActionId` on behalf of this process, with user
// interaction allowed.
std::unique_ptr<Authenticator> makePolkitAuthenticator();

// The owner's authenticator of the running program: polkit. Only a build
// configured with TOLVEK_TEST_HOOKS (the test build, never a release) honours
// `TK_TEST_AUTH`: when it names a file, each prompt answers with the outcome
// named in that file ("granted", "cancelled", "failed", "lockedOut",
// "unavailable"; anything else or no file: unavailable) and appends its
// reason as one line to the same path plus ".log". End-to-end tests drive
// the real program this way, where no one can answer a polkit prompt.
std::unique_ptr<Authenticator> makeOwnerAuthenticator();

}  // namespace tolvek
