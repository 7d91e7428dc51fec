#pragma once
// PDF pages for the document reader: a document opened from bytes, its
// pages' crop boxes and rotations, and a page drawn on white paper into a
// bitmap of an exact size.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "TolvekHelper/capture/image.hpp"

namespace tolvek {

class PdfPage {
public:
    virtual ~PdfPage() = default;
    // The crop box's width and height in points.
    virtual double boxWidth() const = 0;
    virtual double boxHeight() const = 0;
    // The page's own rotation: 0, 90, 180 or 270 degrees clockwise.
    virtual int rotation() const = 0;
    // The crop box scaled by `scale`, turned by the page's rotation, drawn on
    // opaque white and clipped to width x height pixels from its top-left.
    virtual std::optional<Image> draw(double scale, int width, int height) const = 0;
};

class PdfDocument {
public:
    virtual ~PdfDocument() = default;
    // Nothing when the bytes are no PDF that can be opened (a password-locked
    // one included).
    static std::unique_ptr<PdfDocument> open(std::span<const std::uint8_t> bytes);
    virtual int pageCount() const = 0;
    // Pages are numbered from 1; nothing for a number that yields no page.
    virtual std::unique_ptr<PdfPage> page(int number) const = 0;
};

}  // namespace tolvek
