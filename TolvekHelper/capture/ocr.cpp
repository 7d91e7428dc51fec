#include "TolvekHelper/capture/ocr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace tolvek {
namespace {

// Debian's tesseract-ocr-<lang> packages put their models here.
std::filesystem::path tessdata() {
    if (const char* env = std::getenv("TESSDATA_PREFIX"); env && *env) return env;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

// The engine's model name for a language code.
std::string modelFor(const std::string& code) {
    if (code.starts_with("es")) return "spa";
    if (code.starts_with("en")) return "eng";
    return {};
}

class TesseractRecognizer final : public TextRecognizer {
public:
    std::vector<std::string> supportedLanguages() override {
        std::vector<std::string> out;
        const auto dir = tessdata();
        std::error_code ec;
        if (std::filesystem::exists(dir / "spa.traineddata", ec)) {
            out.push_back("es-MX");
            out.push_back("es-ES");
        }
        if (std::filesystem::exists(dir / "eng.traineddata", ec)) out.push_back("en-US");
        return out;
    }

    std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                       const TextRequest& request) override {
        if (image.width < 1 || image.height < 1) return std::unexpected("empty image");
        std::string models;
        for (const auto& code : request.languages) {
            const std::string m = modelFor(code);
            if (m.empty() || models.find(m) != std::string::npos) continue;
            if (!models.empty()) models += '+';
            models += m;
        }
        if (models.empty()) models = "eng";
        tesseract::TessBaseAPI* api = engineFor(models);
        if (!api) return std::unexpected("engine not available");
        // OpenMP's settings belong to the calling thread: Tesseract's teams
        // spin while they wait, so a recognition runs on its caller's thread
        // alone, whichever thread that is.
        omp_set_max_active_levels(0);
        api->SetPageSegMode(tesseract::PSM_AUTO);
        api->SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
        api->SetSourceResolution(300);
        if (api->Recognize(nullptr) != 0) {
            api->Clear();
            return std::unexpected("recognition failed");
        }
        std::vector<TextObservation> out;
        std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
        const double W = image.width;
        const double H = image.height;
        if (it) {
            do {
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                TextObservation line;
                line.box.minX = left / W;
                line.box.width = (right - left) / W;
                line.box.minY = (H - bottom) / H;
                line.box.height = (bottom - top) / H;
                if (text) {
                    std::string s(text.get());
                    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
                    if (!s.empty()) line.candidates.push_back(std::move(s));
                }
                out.push_back(std::move(line));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api->Clear();
        return out;
    }

private:
    // The engine of a set of models ("spa+eng", "eng"), loaded on its first
    // use and kept: loading costs more than a small page's recognition.
    tesseract::TessBaseAPI* engineFor(const std::string& models) {
        if (auto it = engines_.find(models); it != engines_.end()) return it->second.get();
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Dictionaries off: document fields are names and codes, not words.
        const std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
        const std::vector<std::string> values{"0", "0", "/dev/null"};
        if (api->Init(tessdata().c_str(), models.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                      false) != 0)
            return nullptr;
        return engines_.emplace(models, std::move(api)).first->second.get();
    }

    std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines_;
};

bool before(const TextObservation& a, const TextObservation& b) {
    const double ay = a.box.midY();
    const double by = b.box.midY();
    if (std::fabs(ay - by) > 0.01) return ay > by;
    return a.box.minX < b.box.minX;
}

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer() { return std::make_unique<TesseractRecognizer>(); }

void sortReadingOrder(std::vector<TextObservation>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        TextObservation moving = std::move(lines[i]);
        std::size_t j = i;
        while (j > 0 && before(moving, lines[j - 1])) {
            lines[j] = std::move(lines[j - 1]);
            --j;
        }
        lines[j] = std::move(moving);
    }
}

}  // namespace tolvek
