// The recovery-code prompt's answers, the GTK dialog without a display and
// the polkit authenticator without a system bus. No test here reaches a real
// display, polkit daemon or authentication agent (secure_store_polkit_test
// does).

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/secure_store/recovery_prompt.hpp"

namespace {

using tolvek::PlatformError;
using tolvek::SecureText;

class ScriptedDialog final : public tolvek::CodeDialog {
public:
    explicit ScriptedDialog(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
    std::optional<SecureText> ask() override {
        ++asked;
        std::optional<std::string> next = answers_.front();
        answers_.pop_front();
        if (!next) return std::nullopt;
        return SecureText::from_text(*next);
    }
    int asked = 0;

private:
    std::deque<std::optional<std::string>> answers_;
};

const PlatformError cancelled = PlatformError::Vault("E_EXPORT_CANCELLED", "cancelado");

TEST(RecoveryPrompt, ReadsTheCodeExactlyAsTyped) {
    const std::string typed = " t1-ABCD efgh-2345 ";
    auto dialog = std::make_shared<ScriptedDialog>(std::deque<std::optional<std::string>>{
        typed, std::nullopt, std::string(), "T1-XXXX"});
    tolvek::RecoveryPrompt prompt(dialog);

    auto first = prompt.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), typed);
    prompt.dismiss();
    EXPECT_EQ(prompt.read().error(), cancelled);  // "Cancelar"
    EXPECT_EQ(prompt.read().error(), cancelled);  // "Continuar" on an empty field
    prompt.dismiss();
    // Nothing is remembered between reads.
    EXPECT_EQ(prompt.read()->view(), "T1-XXXX");
    EXPECT_EQ(dialog->asked, 4);
}

TEST(RecoveryPrompt, EnrolmentScreensAreRefused) {
    auto dialog = std::make_shared<ScriptedDialog>(std::deque<std::optional<std::string>>{});
    tolvek::RecoveryPrompt prompt(dialog);
    const PlatformError unsupported = PlatformError::Vault("E_UNSUPPORTED", "bootstrap");
    EXPECT_EQ(prompt.show("T1-AAAA").error(), unsupported);
    EXPECT_EQ(prompt.askSymbols({1, 5}).error(), unsupported);
    EXPECT_EQ(dialog->asked, 0);
}

TEST(RecoveryPrompt, WithoutADisplayTheReadIsCancelled) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto screen = tolvek::recoveryScreen();
    EXPECT_EQ(screen->read().error(), cancelled);
}

TEST(PolkitAuthenticator, WithoutPolkitTheConsentIsUnavailableAndSaysSo) {
    // A system bus that does not exist: polkit cannot be asked.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvek-test-bus", 1);
    auto auth = tolvek::makePolkitAuthenticator();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(auth->authenticate(tolvek::AuthPurpose::wipeLocal, "Desbloquear"), tolvek::AuthOutcome::unavailable);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("tolvek-helper: no se puede pedir tu confirmación (org.tolvek.helper.wipe-local): "
                                 "sin bus del sistema: "))
        << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
