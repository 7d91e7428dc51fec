#include "TolvekHelper/http/caller.hpp"

namespace tolvek {
namespace {

thread_local int connection = -1;

}  // namespace

CallerConnection::CallerConnection(int fd) noexcept : previous_(connection) { connection = fd; }

CallerConnection::~CallerConnection() { connection = previous_; }

int CallerConnection::current() noexcept { return connection; }

}  // namespace tolvek
