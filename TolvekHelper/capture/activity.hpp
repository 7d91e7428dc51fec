#pragma once
// Keeps the machine from idling to sleep while the user waits for a reading:
// logind's "idle" inhibitor lock, held for as long as the returned object
// lives. The lock holds logind's overall idle hint false; the idle lock of
// the vault reads the desktop's idle monitor or the session's own hint, which
// the lock does not touch, so the agent's own work never keeps the vault
// from locking.

#include <memory>
#include <string_view>

namespace tolvek {

class ActivityHold {
public:
    virtual ~ActivityHold() = default;
};

// Asks logind on the system bus for the lock with the reason given. Nothing,
// and no error, when there is no bus or logind refuses: the reading goes on
// all the same.
std::unique_ptr<ActivityHold> beginActivity(std::string_view reason);

}  // namespace tolvek
