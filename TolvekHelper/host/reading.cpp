#include "TolvekHelper/host/reading.hpp"

#include <cmath>
#include <limits>

#include "TolvekHelper/http/caller.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace tolvek {
namespace {

std::unexpected<PlatformError> readerFailure(const ReaderError& e) { return host_fail(e.code, "lectura"); }

// A JSON number as an integer rotation, the fraction dropped; values no
// integer holds cannot be a valid rotation and are passed on as one the
// reader refuses.
int rotationOf(const Json& value) {
    if (value.is_number_integer()) {
        const auto v = value.is_number_unsigned() ? std::numeric_limits<std::int64_t>::max()
                                                  : value.get<std::int64_t>();
        return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 1;
    }
    const double d = std::trunc(value.get<double>());
    return d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() ? static_cast<int>(d) : 1;
}

HostResult<Json> recognize(const ReadingParts& parts, const std::vector<Json>& args) {
    if (args.empty() || !args[0].is_string()) return host_fail("E_ARG", "capture");
    const auto& path = args[0].get_ref<const Json::string_t&>();
    // The folder's own failure is no argument error: it reaches the web
    // application as an internal one.
    auto folder = HelperFiles::dirUnder(parts.root, "tmp/capture");
    if (!folder) return host_fail("E_INTERNAL", "capture");
    if (!HelperFiles::isDirectChild(path, *folder)) return host_fail("E_ARG", "capture");

    static const Json noOptions = Json::object();
    const Json& options = args.size() > 1 && args[1].is_object() ? args[1] : noOptions;
    int rotate = 0;
    if (const auto it = options.find("rotate"); it != options.end() && it->is_number()) rotate = rotationOf(*it);
    std::string region = "full";
    if (const auto it = options.find("region"); it != options.end() && it->is_string()) region = it->get<std::string>();

    const auto file = std::filesystem::absolute(path);
    // In a worker, the read ends with the caller's connection.
    auto read = parts.pool ? parts.pool->recognize(file, rotate, region, CallerConnection::current())
                           : DocumentReader::recognize(file, rotate, region, parts.engines);
    if (!read) return readerFailure(read.error());
    return DocumentReader::json(*read);
}

HostResult<Json> understand(const ReadingParts& parts, const std::vector<Json>& args) {
    if (args.size() < 2 || !args[0].is_string() || !args[1].is_string()) return host_fail("E_ARG", "understand");
    std::optional<std::string> expected;
    if (args.size() > 2 && args[2].is_string()) expected = args[2].get<std::string>();
    auto answer = DocumentReader::understand(args[0].get_ref<const Json::string_t&>(),
                                             args[1].get_ref<const Json::string_t&>(), expected, parts.model);
    if (!answer) return readerFailure(answer.error());
    return std::move(*answer);
}

}  // namespace

ReadProcedure readingProcedures(ReadingParts parts) {
    std::function<void()> cancelAll;
    if (parts.pool) cancelAll = [pool = parts.pool] { pool->cancelAll(); };
    return ReadProcedure(
        [parts = std::move(parts)](const std::string& method, const std::vector<Json>& args) -> HostResult<Json> {
            if (method == "documentRecognize") return recognize(parts, args);
            if (method == "documentUnderstand") return understand(parts, args);
            return host_fail("E_UNSUPPORTED", "método");
        },
        std::move(cancelAll));
}

}  // namespace tolvek
