// Owner's consent through polkit: the session's authentication agent shows
// the prompt with the message of the purpose's action; this process only
// waits for polkitd's verdict. No details are passed: polkitd refuses them
// from any caller that is neither root nor the action's owner.

#include <polkit/polkit.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TolvekHelper/secure_store/authenticator.hpp"

namespace tolvek {
namespace {

template <typename T>
struct GUnref {
    void operator()(T* p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct ErrorFree {
    void operator()(GError* e) const noexcept {
        if (e) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// One line on standard error for a person who cannot be asked: what is
// missing and which action it was. Nothing secret reaches polkit, so
// nothing secret is in its messages either.
void sayUnavailable(std::string_view action, std::string_view why) {
    std::string line = "tolvek-helper: no se puede pedir tu confirmación (";
    line.append(action);
    line.append("): ");
    for (char c : why) line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
}

class PolkitAuthenticator final : public Authenticator {
public:
    AuthOutcome authenticate(AuthPurpose purpose, std::string_view) override {
        const std::string action(polkitActionId(purpose));

        GError* raw = nullptr;
        // The shared system-bus connection, which polkit uses too, would end
        // the whole process when the bus goes away; the agent outlives it.
        GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
        ErrorPtr error(raw);
        if (!bus) {
            sayUnavailable(action, std::string("sin bus del sistema: ") + (error ? error->message : "?"));
            return AuthOutcome::unavailable;
        }
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

        raw = nullptr;
        GPtr<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, &raw));
        error.reset(raw);
        if (!authority) {
            sayUnavailable(action, std::string("polkit no responde: ") + (error ? error->message : "?"));
            return AuthOutcome::unavailable;
        }

        GPtr<PolkitSubject> subject(polkit_unix_process_new_for_owner(::getpid(), 0, ::getuid()));
        raw = nullptr;
        GPtr<PolkitAuthorizationResult> result(polkit_authority_check_authorization_sync(
            authority.get(), subject.get(), action.c_str(), nullptr,
            POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, nullptr, &raw));
        error.reset(raw);
        if (!result) {
            if (error && (g_error_matches(error.get(), POLKIT_ERROR, POLKIT_ERROR_CANCELLED) ||
                          g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)))
                return AuthOutcome::cancelled;
            // polkitd refusing the question (the action not installed, for
            // one), or no polkitd on the bus at all.
            const bool refused = error && error->domain == POLKIT_ERROR;
            sayUnavailable(action, std::string(refused ? "polkit rechazó la consulta: " : "polkit no responde: ") +
                                       (error ? error->message : "?"));
            return AuthOutcome::unavailable;
        }
        if (polkit_authorization_result_get_is_authorized(result.get())) return AuthOutcome::granted;
        if (polkit_authorization_result_get_dismissed(result.get())) return AuthOutcome::cancelled;
        // Still a challenge although interaction was allowed: polkitd found
        // no authentication agent for this process or its session.
        if (polkit_authorization_result_get_is_challenge(result.get())) {
            sayUnavailable(action, "no hay un agente de autenticación de polkit en esta sesión");
            return AuthOutcome::unavailable;
        }
        // A wrong password, a prompt closed by ending the agent, or a policy
        // that says no: to the user, all the same refusal.
        return AuthOutcome::failed;
    }
};

}  // namespace

std::string_view polkitActionId(AuthPurpose purpose) {
    switch (purpose) {
        case AuthPurpose::authorizeDevice:
            return "org.tolvek.helper.authorize-device";
        case AuthPurpose::wipeLocal:
            return "org.tolvek.helper.wipe-local";
        case AuthPurpose::useKeys:
            break;
    }
    return "org.tolvek.helper.use-keys";
}

std::unique_ptr<Authenticator> makePolkitAuthenticator() { return std::make_unique<PolkitAuthenticator>(); }

}  // namespace tolvek
