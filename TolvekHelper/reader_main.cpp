// tolvek-reader: the agent's recognition worker. The agent starts it with
// its socket on descriptor 3; see capture/reader_worker.hpp.
#include "TolvekHelper/capture/reader_worker.hpp"

int main() { return tolvek::runReaderWorker(3); }
