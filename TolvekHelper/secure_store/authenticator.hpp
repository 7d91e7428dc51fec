#pragma once
// The owner's consent before a stored key is used or the computer's vault
// data is wiped: the system asks the user of the active session to
// authenticate (their own password, or what the session's authentication
// agent offers).
//
// polkit shows only the message of a polkit action, never a text chosen by
// the asking program (polkitd refuses such details from ordinary users), so
// each purpose has an action of its own with its own message; the reason
// text the core passes serves only to pick the purpose.

#include <memory>
#include <string_view>

namespace tolvek {

enum class AuthOutcome {
    granted,
    cancelled,    // the user closed the prompt
    failed,       // the user did not prove who they are, or the policy says no
    lockedOut,    // too many failures for now
    unavailable,  // no authentication service or agent to ask
};

// What the owner is asked to allow.
enum class AuthPurpose {
    useKeys,          // load CC or DK: unlocking, recovery, any other use of the keys
    authorizeDevice,  // let a new device into the account
    wipeLocal,        // erase this computer's vault data
};

// The reason the core gives when it asks to authorize a new device.
inline constexpr std::string_view authorizeDeviceReason = "Autorizar nuevo dispositivo";
// The reason the host gives before it wipes the local vault data.
inline constexpr std::string_view wipeLocalReason = "Borrar los datos locales de este equipo";

// The purpose of a confirmation asked with `reason` (the secure store's
// `authenticate`): the two reasons above, anything else a use of the keys.
AuthPurpose confirmationPurpose(std::string_view reason);

// The polkit action of each purpose, all in org.tolvek.helper.policy:
// "auth_self" for the active session, nothing cached, "no" elsewhere.
std::string_view polkitActionId(AuthPurpose purpose);

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Blocks until the user has answered; there is no time limit. `reason`
    // is the caller's text, for logs of tests only.
    virtual AuthOutcome authenticate(AuthPurpose purpose, std::string_view reason) = 0;
};

// Asks polkit for the purpose's action on behalf of this process, with user
// interaction allowed. When no authentication agent or no polkit daemon can
// be reached it answers unavailable and writes one line saying so to
// standard error.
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
