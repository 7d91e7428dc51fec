#pragma once
// The connection whose request the current thread is serving, so that long
// work done for it (a recognition) can stop once the client has gone away.
// The HTTP front marks it around each route.

namespace tolvek {

class CallerConnection {
public:
    // Marks `fd` as this thread's connection until the object goes away.
    explicit CallerConnection(int fd) noexcept;
    ~CallerConnection();
    CallerConnection(const CallerConnection&) = delete;
    CallerConnection& operator=(const CallerConnection&) = delete;

    // This thread's connection; -1 outside a route.
    static int current() noexcept;

private:
    int previous_;
};

}  // namespace tolvek
