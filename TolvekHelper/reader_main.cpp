// tolvek-reader: the agent's recognition worker. The agent starts it with
// its socket on descriptor 3; see capture/reader_worker.hpp.
#include "TolvekHelper/capture/reader_worker.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TOLVEK_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEK_LEAK_CHECKER 1
#endif
#endif

#ifdef TOLVEK_LEAK_CHECKER
// LeakSanitizer stops the process at exit from a helper it clones and then
// traces, both of which the worker's confinement refuses. The reader's code
// is leak-checked where the tests run it in their own process.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

int main() { return tolvek::runReaderWorker(3); }
