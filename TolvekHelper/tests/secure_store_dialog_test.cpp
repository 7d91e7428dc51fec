// The GTK recovery-code dialog on a virtual display, driven by xdotool as a
// user would: typing, confirming with Enter, cancelling with Escape; and
// what it shows, read back from a screenshot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/secure_store/recovery_prompt.hpp"
#include "TolvekHelper/tests/support/on_exit.hpp"
#include "TolvekHelper/tests/support/xvfb.hpp"

// fontconfig keeps a process-wide cache that it never frees; it is not this
// program's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace fs = std::filesystem;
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

// GTK hides an entry's placeholder while the entry has the focus, and this
// field has it from the moment the dialog shows: the hint must be in sight
// all the same. Read back from a screenshot with the document reader, the
// dialog shows "Clave de Recuperación" twice: in its explanation and as the
// field's hint.
TEST_F(DialogTest, TheFieldsHintIsInSightWhileTheFieldHasTheFocus) {
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    const fs::path shot = fs::path(ARTEFACT_DIR) / "recovery-prompt.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    auto pending = std::async(std::launch::async, [] { return tolvek::recoveryScreen()->read(); });
    // An ASSERT below returns early: the dialog is closed all the same, or
    // waiting for its answer would never end.
    const tolvek::test::OnExit closed([&] {
        if (pending.valid()) tolvek_test::xdotool(xvfb_->display(), "key Escape");
    });
    ASSERT_EQ(tolvek_test::xdotool(xvfb_->display(),
                                   "search --sync --onlyvisible --name 'Recuperar acceso en esta computadora'"),
              0);
    // Typing goes to the field at once; what it shows then is the picture.
    EXPECT_EQ(tolvek_test::xdotool(xvfb_->display(), "type --delay 5 'T1'"), 0);
    EXPECT_EQ(tolvek_test::xdotool(xvfb_->display(), "key BackSpace BackSpace"), 0);
    // The dialog's window alone: a smaller picture reads faster.
    const std::string find = "DISPLAY=" + xvfb_->display() +
                             " /usr/bin/xdotool search --onlyvisible --name 'Recuperar acceso en esta computadora'";
    std::string window;
    if (FILE* out = ::popen(find.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, out)) window = std::to_string(std::strtoul(line, nullptr, 10));
        ::pclose(out);
    }
    ASSERT_FALSE(window.empty() || window == "0");
    const std::string import =
        "DISPLAY=" + xvfb_->display() + " /usr/bin/import -window " + window + " '" + shot.string() + "'";

    // Text only: no machine-readable zone to look for on a dialog.
    tolvek::ReaderEngines engines;
    engines.zone = [](std::vector<std::string> lines, const tolvek::Image&) { return lines; };
    // The field is drawn again a moment after the keys: shots are taken and
    // read until both texts show or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string text;
    std::size_t seen = 0;
    do {
        ASSERT_EQ(std::system(import.c_str()), 0);
        const auto read = tolvek::DocumentReader::recognize(shot, 0, "full", engines);
        ASSERT_TRUE(read) << read.error().code;
        text.clear();
        for (const auto& page : read->pages)
            for (const auto& line : page.lines) text += line + "\n";
        seen = 0;
        for (std::size_t at = text.find("Clave de Recuperaci"); at != std::string::npos;
             at = text.find("Clave de Recuperaci", at + 1))
            ++seen;
    } while (seen != 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(tolvek_test::xdotool(xvfb_->display(), "key Escape"), 0);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    pending.get();
    EXPECT_EQ(seen, 2u) << "the screenshot " << shot << " reads:\n" << text;
}

}  // namespace
