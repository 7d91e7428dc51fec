#pragma once
// The two procedures that read stored captures instead of reaching the core:
// "documentRecognize" (text and barcodes of a capture in the capture folder)
// and "documentUnderstand" (field extraction from recognised text). The host
// runs them on the calling connection's thread, never on the core queue, so
// that seconds of recognition never hold up vault operations.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/capture/recognition.hpp"
#include "TolvekHelper/capture/understand.hpp"
#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {

struct ReadingParts {
    // The data root, as HelperFiles takes it; captures lie in root/tmp/capture.
    std::filesystem::path root;
    // With no pool, recognition runs in this process with these engines.
    ReaderEngines engines{};
    ModelParts model{};
    // Where recognitions run: worker processes within a time budget.
    std::shared_ptr<RecognitionPool> pool{};
};

// One of the reading procedures ("documentRecognize", "documentUnderstand")
// by name with its positional arguments, run on the caller's thread. A
// reader's failure comes back as its code with the detail "lectura".
class ReadProcedure {
public:
    using Call = std::function<HostResult<Json>(const std::string& method, const std::vector<Json>& args)>;

    ReadProcedure() = default;
    ReadProcedure(Call call, std::function<void()> cancelAll = {})
        : call_(std::move(call)), cancelAll_(std::move(cancelAll)) {}
    // Any callable, for hosts whose reading cancels nothing.
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ReadProcedure> &&
                 std::is_invocable_r_v<HostResult<Json>, F&, const std::string&, const std::vector<Json>&>)
    ReadProcedure(F call) : call_(std::move(call)) {}

    HostResult<Json> operator()(const std::string& method, const std::vector<Json>& args) const {
        return call_(method, args);
    }
    explicit operator bool() const { return static_cast<bool>(call_); }
    // Ends every recognition under way (they fail with "E_OCR"): the agent is
    // locking, and what a worker read must not outlive that.
    void cancelAll() const {
        if (cancelAll_) cancelAll_();
    }

private:
    Call call_;
    std::function<void()> cancelAll_;
};

ReadProcedure readingProcedures(ReadingParts parts);

}  // namespace tolvek
