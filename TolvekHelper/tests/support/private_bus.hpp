#pragma once
// D-Bus for tests: a bus daemon of the test's own on a socket in a temporary
// folder, and stand-ins for the services the agent asks, each answering on
// its own connection from its own thread.

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek::test {

// `dbus-daemon --session` listening on <temporary folder>/bus; ended with
// the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool ok() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A service under a well-known name: each object path has a handler that
// gets every message sent to it and returns as an sd-bus handler does (1:
// answered, 0: not for it, negative: an error).
class BusService {
public:
    using Handler = std::function<int(sd_bus_message*)>;

    BusService(const std::string& address, const std::string& name);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Before start().
    void on(const std::string& path, Handler handler);
    // Takes the name and starts answering; false when it could not.
    bool start();

private:
    static int dispatch(sd_bus_message* m, void* userdata, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    std::string name_;
    std::list<Handler> handlers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether `m` asks for the property `name` (org.freedesktop.DBus.Properties.Get).
bool asksProperty(sd_bus_message* m, const char* name);

}  // namespace tolvek::test
