#include "TolvekHelper/tests/support/private_bus.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvek::test {

PrivateBus::PrivateBus() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    const std::string cmd = "dbus-daemon --session --fork --print-pid=1 --address='" + address_ + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return;
    char line[64];
    if (std::fgets(line, sizeof line, out)) pid_ = static_cast<pid_t>(std::atoi(line));
    ::pclose(out);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

BusService::BusService(const std::string& address, const std::string& name) : name_(name) {
    if (sd_bus_new(&bus_) < 0) {
        bus_ = nullptr;
        return;
    }
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

BusService::~BusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

void BusService::on(const std::string& path, Handler handler) {
    if (!bus_) return;
    handlers_.push_back(std::move(handler));
    sd_bus_add_object(bus_, nullptr, path.c_str(), &BusService::dispatch, &handlers_.back());
}

int BusService::dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return (*static_cast<Handler*>(userdata))(m);
}

bool BusService::start() {
    if (!bus_ || sd_bus_request_name(bus_, name_.c_str(), 0) < 0) return false;
    thread_ = std::thread([this] {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    });
    return true;
}

bool asksProperty(sd_bus_message* m, const char* name) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return false;
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0) return false;
    sd_bus_message_rewind(m, 1);
    return property && std::strcmp(property, name) == 0;
}

}  // namespace tolvek::test
