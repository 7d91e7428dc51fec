#include "TolvekHelper/capture/activity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <systemd/sd-bus.h>

namespace tolvek {
namespace {

// A bus that does not answer must not hold up a reading for long.
constexpr std::uint64_t busTimeoutUs = 2'000'000;

class InhibitorLock final : public ActivityHold {
public:
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::unique_ptr<ActivityHold> beginActivity(std::string_view reason) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    sd_bus_set_method_call_timeout(bus, busTimeoutUs);
    const std::string why(reason);
    // Zeroed as SD_BUS_ERROR_NULL would, without its C compound literal.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "idle", "tolvek-helper", why.c_str(), "block") >= 0) {
        int lent = -1;
        // The descriptor belongs to the reply: keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &lent) >= 0 && lent >= 0) fd = ::fcntl(lent, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    if (fd < 0) return nullptr;
    return std::make_unique<InhibitorLock>(fd);
}

}  // namespace tolvek
