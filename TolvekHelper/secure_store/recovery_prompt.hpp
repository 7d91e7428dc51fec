#pragma once
// The recovery-code prompt: the host's recovery screen. It only reads the
// code, for activating this computer with it; showing a new code or asking
// for some of its symbols belongs to first-device enrolment, which this host
// does not offer.

#include <memory>
#include <optional>

#include "TolvekHelper/bridge/callbacks.hpp"

namespace tolvek {

// One modal prompt with a masked field. Answers the text when the user
// confirmed, none when they cancelled or when there is no display. Must
// not be called on the thread that runs the user interface.
class CodeDialog {
public:
    virtual ~CodeDialog() = default;
    virtual std::optional<SecureText> ask() = 0;
};

class RecoveryPrompt final : public NativeRecoveryScreen {
public:
    explicit RecoveryPrompt(std::shared_ptr<CodeDialog> dialog) : dialog_(std::move(dialog)) {}

    HostStatus show(std::string_view visual) override;
    HostResult<SecureText> askSymbols(std::vector<std::uint32_t> positions) override;
    // The code exactly as typed (the core reads and checks it); an empty
    // answer counts as cancelled.
    HostResult<SecureText> read() override;
    void dismiss() override {}

private:
    std::shared_ptr<CodeDialog> dialog_;
};

// The GTK 3 dialog, run on the thread of the default main context.
std::shared_ptr<CodeDialog> gtkCodeDialog();

// A new prompt over the GTK dialog, for one use.
std::unique_ptr<NativeRecoveryScreen> recoveryScreen();

}  // namespace tolvek
