#include "TolvekHelper/capture/pdf_pages.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace tolvek {
namespace {

// Poppler's own diagnostics would name parts of the user's document.
void silence() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

class PopplerPage final : public PdfPage {
public:
    explicit PopplerPage(std::unique_ptr<poppler::page> page) : page_(std::move(page)) {}

    double boxWidth() const override { return page_->page_rect(poppler::crop_box).width(); }
    double boxHeight() const override { return page_->page_rect(poppler::crop_box).height(); }

    int rotation() const override {
        switch (page_->orientation()) {
            case poppler::page::landscape: return 90;
            case poppler::page::upside_down: return 180;
            case poppler::page::seascape: return 270;
            default: return 0;
        }
    }

    std::optional<Image> draw(double scale, int width, int height) const override {
        poppler::page_renderer renderer;
        renderer.set_paper_color(0xFFFFFFFF);
        renderer.set_image_format(poppler::image::format_bgr24);
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        // The page's own rotation is applied by the renderer; the slice at
        // (0, 0) of width x height clips the drawing to the exact size.
        const double dpi = 72.0 * scale;
        poppler::image drawn = renderer.render_page(page_.get(), dpi, dpi, 0, 0, width, height);
        if (!drawn.is_valid() || drawn.format() != poppler::image::format_bgr24) return std::nullopt;
        Image out = Image::blank(width, height);
        const int rows = std::min(height, drawn.height());
        const int cols = std::min(width, drawn.width());
        for (int y = 0; y < rows; ++y) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(drawn.const_data()) +
                              static_cast<std::size_t>(y) * static_cast<std::size_t>(drawn.bytes_per_row());
            std::uint8_t* dst = out.row(y);
            for (int x = 0; x < cols; ++x) {
                dst[x * 3] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3];
            }
        }
        return out;
    }

private:
    std::unique_ptr<poppler::page> page_;
};

class PopplerDocument final : public PdfDocument {
public:
    explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}

    int pageCount() const override { return doc_->pages(); }

    std::unique_ptr<PdfPage> page(int number) const override {
        if (number < 1 || number > doc_->pages()) return nullptr;
        std::unique_ptr<poppler::page> p(doc_->create_page(number - 1));
        if (!p) return nullptr;
        return std::make_unique<PopplerPage>(std::move(p));
    }

private:
    std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::open(std::span<const std::uint8_t> bytes) {
    silence();
    poppler::byte_array data(bytes.size());
    if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
    // The document takes the bytes over and keeps them for its lifetime.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
    if (!doc || doc->is_locked()) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc));
}

}  // namespace tolvek
