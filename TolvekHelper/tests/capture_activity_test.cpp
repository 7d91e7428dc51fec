// The reader keeps the machine awake while it works: logind's idle
// inhibitor lock, asked for on a private bus served by a stand-in for
// logind, held exactly as long as the hold object lives.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "TolvekHelper/capture/activity.hpp"
#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"

namespace tolvek {
namespace {

// A bus daemon of the test's own, ended with the test.
struct PrivateBus {
    std::string address;
    pid_t pid = -1;
    PrivateBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) {
            address = line;
            while (!address.empty() && address.back() == '\n') address.pop_back();
        }
        if (std::fgets(line, sizeof line, out)) pid = static_cast<pid_t>(std::atoi(line));
        ::pclose(out);
    }
    ~PrivateBus() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// Answers Inhibit like logind: records the call and hands out one end of a
// pipe, whose other end sees EOF once every copy of the lock is closed.
class FakeLogind {
public:
    struct Call {
        std::string what, who, why, mode;
        int lockEnd;
    };

    explicit FakeLogind(const std::string& address) {
        ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0 &&
              sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &FakeLogind::onCall, this) >= 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
        for (const auto& c : calls_) ::close(c.lockEnd);
    }
    bool ok() const { return ok_; }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve() {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    }

    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) return 0;
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(Call{what, who, why, mode, ends[0]});
        }
        const int r = sd_bus_reply_method_return(m, "h", ends[1]);
        ::close(ends[1]);
        return r < 0 ? r : 1;
    }

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// True once every holder of the lock's other end has closed it.
bool released(int lockEnd, int waitMs) {
    pollfd p{lockEnd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return ::read(lockEnd, &c, 1) == 0;
}

class SystemBus {
public:
    explicit SystemBus(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBus() {
        if (old_.empty()) {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        } else {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
        }
    }

private:
    std::string old_;
};

TEST(CaptureActivity, HoldsLogindIdleLockWhileItLives) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakeLogind logind(bus.address);
    ASSERT_TRUE(logind.ok());
    SystemBus system(bus.address);

    auto hold = beginActivity("Leer un documento");
    ASSERT_NE(hold, nullptr);
    const auto calls = logind.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "idle");
    EXPECT_EQ(calls[0].who, "tolvek-helper");
    EXPECT_EQ(calls[0].why, "Leer un documento");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_FALSE(released(calls[0].lockEnd, 0));
    hold.reset();
    EXPECT_TRUE(released(calls[0].lockEnd, 2000));
}

TEST(CaptureActivity, WithoutABusTheReadingGoesOn) {
    SystemBus system("unix:path=/nonexistent/tolvek-test-bus");
    EXPECT_EQ(beginActivity("Leer un documento"), nullptr);
}

struct RecordedHold final : ActivityHold {
    bool* live;
    explicit RecordedHold(bool* l) : live(l) { *live = true; }
    ~RecordedHold() override { *live = false; }
};

TEST(CaptureActivity, RecognitionRunsInsideTheActivity) {
    std::vector<std::string> reasons;
    bool live = false;
    bool liveDuringWork = false;
    ReaderEngines engines;
    engines.activity = [&](std::string_view reason) {
        reasons.emplace_back(reason);
        return std::make_unique<RecordedHold>(&live);
    };
    engines.zone = [&](std::vector<std::string> lines, const Image&) {
        liveDuringWork = live;
        return lines;
    };
    ASSERT_TRUE(DocumentReader::recognize(test::captureInput("qr.png"), 0, "full", engines).has_value());
    EXPECT_TRUE(liveDuringWork);
    EXPECT_FALSE(live);
    // A refused call is inside the activity too, and releases it.
    EXPECT_FALSE(DocumentReader::recognize(test::captureInput("qr.png"), 45, "full", engines).has_value());
    EXPECT_FALSE(live);
    EXPECT_EQ(reasons, (std::vector<std::string>{"Leer un documento", "Leer un documento"}));
}

}  // namespace
}  // namespace tolvek
