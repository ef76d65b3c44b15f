/*
 * Decodes an image file into RGBA bytes that tests can compare with what they wrote. DecodeImage
 * reads the whole file and picks a decoder from its leading bytes, never from the extension; what
 * matches no signature is tried as TGA, which has none at its start. The PNG, JPEG and TIFF
 * decoders open the path again through their libraries, while BMP and TGA are parsed from the
 * bytes already in memory. A failure in a decoder comes back as an empty optional.
 */
#include "tests/host/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace hosttest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads n bytes, lowest first, by starting from the highest one: 01 02 gives 0x0201 = 513. There
// is no bounds check, so callers test the buffer size first.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + std::size_t(i)];
    return v;
}

std::optional<DecodedImage> decodePng(const std::string& path) {
    // libpng's simplified reader wants the struct zeroed and the version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Asks for 8-bit RGBA whatever the file stores. It has to come before PNG_IMAGE_SIZE, which
    // works out the buffer size from the format.
    image.format = PNG_FORMAT_RGBA;
    DecodedImage out{"png", int(image.width), int(image.height), Bytes(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// mgr has to stay the first member: the callbacks get a pointer to it and cast that to the whole
// struct to reach jump.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default ends the process. The jump goes
// back to the setjmp in readJpeg instead.
extern "C" void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
extern "C" void jpegQuiet(j_common_ptr) {}
// Negative levels are warnings; zero and above are trace messages and are ignored.
extern "C" void jpegWarn(j_common_ptr info, int level) {
    // A truncated file is only a warning to libjpeg; to a test it is a broken file.
    if (level < 0) std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// The file and the pixel vector belong to the caller, so a longjmp out of libjpeg skips no
// destructor here and the caller can still close the file.
bool readJpeg(std::FILE* f, int* w, int* h, Bytes* rgb) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFail;
    errors.mgr.output_message = jpegQuiet;
    errors.mgr.emit_message = jpegWarn;
    // Zero on the first pass; an error jumps back here with 1.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    // Goes between the two calls: reading the header sets a default colour space, and starting the
    // decompression fixes it along with the output size.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    *w = int(info.output_width);
    *h = int(info.output_height);
    rgb->resize(std::size_t(*w) * std::size_t(*h) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rgb->data() + std::size_t(info.output_scanline) * std::size_t(*w) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::optional<DecodedImage> decodeJpeg(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    int w = 0, h = 0;
    Bytes rgb;
    const bool ok = readJpeg(f, &w, &h, &rgb);
    std::fclose(f);
    if (!ok) return std::nullopt;
    // Filled with 255 so that alpha is opaque; the loop overwrites just the first three bytes of
    // each pixel.
    DecodedImage out{"jpeg", w, h, Bytes(std::size_t(w) * std::size_t(h) * 4, 255)};
    for (std::size_t i = 0; i < std::size_t(w) * std::size_t(h); ++i) std::memcpy(&out.rgba[i * 4], &rgb[i * 3], 3);
    return out;
}

// Returning 1 tells libtiff the message is handled, so its global handlers stay silent.
extern "C" int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::optional<DecodedImage> decodeTiff(const std::string& path) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    std::uint16_t samples = 0, bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // A missing tag yields the TIFF default, 1 for both fields, which the check below turns down.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    DecodedImage out{"tiff", int(w), int(h), Bytes(std::size_t(w) * h * 4)};
    // 8-bit RGBA is read row by row as stored: the RGBA-image reader would premultiply an
    // unassociated alpha and so not show the pixels that were written.
    bool ok = samples == 4 && bits == 8 && TIFFScanlineSize(tif) == tmsize_t(w) * 4;
    // The scanline size check makes each row fit its w * 4 bytes of the buffer; the first failed
    // row ends the loop.
    for (std::uint32_t y = 0; ok && y < h; ++y) ok = TIFFReadScanline(tif, &out.rgba[std::size_t(y) * w * 4], y, 0) == 1;
    TIFFClose(tif);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<DecodedImage> decodeBmp(const Bytes& b) {
    // 54 bytes are the 14-byte file header and the 40-byte info header, which cover the fields
    // read next.
    if (b.size() < 54) return std::nullopt;
    const std::uint32_t offset = le(b, 10, 4), w = le(b, 18, 4), h = le(b, 22, 4), bits = le(b, 28, 2);
    // A top-down BMP has a negative height, which reads as a huge unsigned number (-21 becomes
    // 4294967275) and is refused by the range test.
    if (bits != 32 || w == 0 || h == 0 || w > 65535 || h > 65535 || b.size() < offset + std::size_t(w) * h * 4)
        return std::nullopt;
    DecodedImage out{"bmp", int(w), int(h), Bytes(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Rows are stored bottom first: with h = 21, output row 0 comes from stored row 20. At
            // 32 bits a pixel rows need no padding. The bytes are in BGRA order, hence the swap of
            // the first and third.
            const std::uint8_t* p = &b[offset + (std::size_t(h - 1 - y) * w + x) * 4];
            std::uint8_t* q = &out.rgba[(std::size_t(y) * w + x) * 4];
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
        }
    return out;
}

std::optional<DecodedImage> decodeTga(const Bytes& b) {
    // Accepts image type 2, uncompressed true colour, at 32 bits a pixel.
    if (b.size() < 18 || b[2] != 2 || b[16] != 32) return std::nullopt;
    const std::uint32_t w = le(b, 12, 2), h = le(b, 14, 2);
    const bool top_down = b[17] & 0x20;
    // b[0] is the length of the ID field between the header and the pixels. The size has to match
    // exactly, so extra bytes at the end are refused as well as missing ones.
    if (w == 0 || h == 0 || b.size() != 18 + b[0] + std::size_t(w) * h * 4) return std::nullopt;
    DecodedImage out{"tga", int(w), int(h), Bytes(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t row = top_down ? y : h - 1 - y;
            const std::uint8_t* p = &b[18 + b[0] + (std::size_t(row) * w + x) * 4];
            std::uint8_t* q = &out.rgba[(std::size_t(y) * w + x) * 4];
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
        }
    return out;
}

}  // namespace

std::optional<DecodedImage> DecodeImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decodePng(path);
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decodeJpeg(path);
    // The two TIFF byte orders, little-endian II and big-endian MM; the signatures contain a NUL,
    // so they are compared by length.
    if (b.size() >= 4 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0))
        return decodeTiff(path);
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return decodeBmp(b);
    return decodeTga(b);
}

}  // namespace hosttest
