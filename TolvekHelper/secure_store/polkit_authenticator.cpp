// Owner's consent through polkit: the session's authentication agent shows
// the prompt; this process only waits for polkit's verdict.

#include <polkit/polkit.h>
#include <unistd.h>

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

class PolkitAuthenticator final : public Authenticator {
public:
    AuthOutcome authenticate(std::string_view reason) override {
        GError* raw = nullptr;
        GPtr<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, &raw));
        std::unique_ptr<GError, ErrorFree> error(raw);
        if (!authority) return AuthOutcome::unavailable;

        GPtr<PolkitSubject> subject(polkit_unix_process_new_for_owner(::getpid(), 0, ::getuid()));
        GPtr<PolkitDetails> details(polkit_details_new());
        const std::string message(reason);
        polkit_details_insert(details.get(), "polkit.message", message.c_str());

        raw = nullptr;
        GPtr<PolkitAuthorizationResult> result(polkit_authority_check_authorization_sync(
            authority.get(), subject.get(), polkitActionId, details.get(),
            POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, nullptr, &raw));
        error.reset(raw);
        if (!result) {
            if (error && (g_error_matches(error.get(), POLKIT_ERROR, POLKIT_ERROR_CANCELLED) ||
                          g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)))
                return AuthOutcome::cancelled;
            return AuthOutcome::unavailable;
        }
        return outcomeOf(result.get());
    }

private:
    static AuthOutcome outcomeOf(PolkitAuthorizationResult* result) {
        if (polkit_authorization_result_get_is_authorized(result)) return AuthOutcome::granted;
        if (polkit_authorization_result_get_dismissed(result)) return AuthOutcome::cancelled;
        // Still a challenge after interaction was allowed: no agent answered.
        if (polkit_authorization_result_get_is_challenge(result)) return AuthOutcome::unavailable;
        return AuthOutcome::failed;
    }
};

}  // namespace

std::unique_ptr<Authenticator> makePolkitAuthenticator() { return std::make_unique<PolkitAuthenticator>(); }

}  // namespace tolvek
