// Recognition of a one-page document scanned at 300 dpi (2550 x 3300): the
// whole reader (decoding, scaling to 2500 px, text and barcodes) against
// Tesseract called directly on the full-size page, the cost a user would pay
// with the library alone. Peak resident memory is reported with each run;
// run one benchmark per process (--benchmark_filter) to compare it.

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <tesseract/baseapi.h>

#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/reader.hpp"

namespace {

const std::filesystem::path& page() {
    static const std::filesystem::path made = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "tolvek-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
        if (std::system(("bash '" CAPTURE_INPUTS_SCRIPT "' '" + dir + "' >/dev/null").c_str()) != 0)
            throw std::runtime_error("make_inputs.sh failed");
        static const std::string made_dir = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made_dir, ec);
        });
        return std::filesystem::path(dir) / "doc_300dpi.png";
    }();
    return made;
}

void reportPeak(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReaderRecognize(benchmark::State& state) {
    const auto file = page();
    for (auto _ : state) {
        auto read = tolvek::DocumentReader::recognize(file, 0, "full");
        if (!read || read->pages.empty()) state.SkipWithError("recognition failed");
        benchmark::DoNotOptimize(read);
    }
    reportPeak(state);
}
BENCHMARK(BM_ReaderRecognize)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TesseractAlone(benchmark::State& state) {
    std::ifstream in(page(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto image = tolvek::decodeThumbnail(bytes, 100000);  // full size
    if (!image) {
        state.SkipWithError("decoding failed");
        return;
    }
    for (auto _ : state) {
        tesseract::TessBaseAPI api;
        if (api.Init(nullptr, "spa+eng", tesseract::OEM_LSTM_ONLY) != 0) {
            state.SkipWithError("tesseract init failed");
            break;
        }
        api.SetImage(image->rgb.data(), image->width, image->height, 3, image->width * 3);
        api.SetSourceResolution(300);
        char* text = api.GetUTF8Text();
        benchmark::DoNotOptimize(text);
        delete[] text;
    }
    reportPeak(state);
}
BENCHMARK(BM_TesseractAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
