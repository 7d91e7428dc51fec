// The GTK recovery-code dialog on a virtual display, driven by xdotool as a
// user would: typing, confirming with Enter, cancelling with Escape.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "TolvekHelper/secure_store/recovery_prompt.hpp"
#include "TolvekHelper/tests/support/xvfb.hpp"

// fontconfig keeps a process-wide cache that it never frees; it is not this
// program's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using tolvek::PlatformError;

class DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new tolvek_test::Xvfb();
        if (xvfb_->ok()) ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // Opens the prompt on a worker thread (as the core's queue would) and,
    // once it shows, runs each xdotool command (real key events, as typed).
    static tolvek::HostResult<tolvek::SecureText> answer(const std::vector<std::string>& commands) {
        auto pending = std::async(std::launch::async, [] { return tolvek::recoveryScreen()->read(); });
        EXPECT_EQ(tolvek_test::xdotool(xvfb_->display(),
                                       "search --sync --onlyvisible --name 'Recuperar acceso en esta computadora'"),
                  0);
        for (const auto& command : commands) EXPECT_EQ(tolvek_test::xdotool(xvfb_->display(), command), 0);
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the dialog did not close";
            // Ending the display ends the dialog (and this program) too.
            delete xvfb_;
            xvfb_ = nullptr;
            std::abort();
        }
        return pending.get();
    }

    static tolvek_test::Xvfb* xvfb_;
};

tolvek_test::Xvfb* DialogTest::xvfb_ = nullptr;

TEST_F(DialogTest, TypedCodeComesBackExactlyAndCancelGivesNone) {
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    const PlatformError cancelled = PlatformError::Vault("E_EXPORT_CANCELLED", "cancelado");

    // Enter confirms with the default button; spaces and dashes stay.
    const auto typed = answer({"type --delay 5 'T1-ab cd-EF'", "key Return"});
    ASSERT_TRUE(typed) << typed.error().code;
    EXPECT_EQ(typed->view(), "T1-ab cd-EF");

    // A new dialog starts empty: Enter alone is an empty answer.
    EXPECT_EQ(answer({"key Return"}).error(), cancelled);
    // Escape closes it like "Cancelar", even with text typed.
    EXPECT_EQ(answer({"type --delay 5 'T1-zz'", "key Escape"}).error(), cancelled);
}

}  // namespace
