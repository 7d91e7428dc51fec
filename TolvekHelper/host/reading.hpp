#pragma once
// The two procedures that read stored captures instead of reaching the core:
// "documentRecognize" (text and barcodes of a capture in the capture folder)
// and "documentUnderstand" (field extraction from recognised text). The host
// runs them on the calling connection's thread, never on the core queue, so
// that seconds of recognition never hold up vault operations.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/capture/understand.hpp"
#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {

struct ReadingParts {
    // The data root, as HelperFiles takes it; captures lie in root/tmp/capture.
    std::filesystem::path root;
    ReaderEngines engines{};
    ModelParts model{};
};

// One of the reading procedures ("documentRecognize", "documentUnderstand")
// by name with its positional arguments, run on the caller's thread. A
// reader's failure comes back as its code with the detail "lectura".
using ReadProcedure = std::function<HostResult<Json>(const std::string& method, const std::vector<Json>& args)>;
ReadProcedure readingProcedures(ReadingParts parts);

}  // namespace tolvek
