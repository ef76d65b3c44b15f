// The host's image writers: textures and image reps are written in the format the file
// name's extension names. PNG, JPEG and TIFF go through the system's image libraries;
// BMP and TGA are simple enough to write as they are.
#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include "image_files.h"
#include "orvex_host/testing.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"

namespace orvex_host {
namespace {

bool validPixels(int width, int height, const std::vector<uint8_t>& rgba) {
    return width > 0 && height > 0 && rgba.size() >= size_t(width) * size_t(height) * 4;
}

// Each writer fills the temporary file of an AtomicFile, which is renamed over the path only
// once the picture is whole: a failed write leaves what stood at the path as it was, and a
// link planted at a name beside it is never written through.
using platform::AtomicFile;

// The file as a stdio stream that owns the descriptor; null when it cannot be had.
std::FILE* streamOf(AtomicFile& file) {
    const int fd = file.releaseDescriptor();
    std::FILE* stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!stream && fd >= 0) ::close(fd);
    return stream;
}

// Runs `encode` on the file as a stdio stream, then flushes and closes it: true when all
// of that succeeded.
template <class Encode>
bool encodeInto(AtomicFile& file, Encode&& encode) {
    std::FILE* stream = streamOf(file);
    if (!stream) return false;
    bool ok = encode(stream);
    ok = std::fflush(stream) == 0 && ok;
    ok = std::fclose(stream) == 0 && ok;
    return ok;
}

bool writePng(AtomicFile& file, int width, int height, const uint8_t* rgba) {
    return encodeInto(file, [&](std::FILE* stream) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = png_uint_32(width);
        image.height = png_uint_32(height);
        image.format = PNG_FORMAT_RGBA;
        const bool ok = png_image_write_to_stdio(&image, stream, 0, rgba, 0, nullptr) != 0;
        png_image_free(&image);
        return ok;
    });
}

// libpng's own error callback prints; this one only jumps back to the writer's setjmp.
extern "C" void pngErrorExit(png_structp png, png_const_charp) { png_longjmp(png, 1); }
extern "C" void pngQuiet(png_structp, png_const_charp) {}

// Plain C state only between setjmp and the jumps: nothing here needs a destructor.
bool encodePngQuickly(std::FILE* file, int width, int height, const uint8_t* rgba) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorExit, pngQuiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The colours are sRGB, as writePng's files say.
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Trying every row filter at the default compression level took several times as long
    // as drawing a large model's thumbnail, to save a kilobyte or two of a small icon.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rgba + size_t(y) * size_t(width) * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool writePngQuickly(AtomicFile& file, int width, int height, const uint8_t* rgba) {
    return encodeInto(file, [&](std::FILE* stream) { return encodePngQuickly(stream, width, height, rgba); });
}

// libjpeg reports errors through a callback that must not return; it jumps back here.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

extern "C" void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
extern "C" void jpegQuiet(j_common_ptr) {}

// Plain C state only between setjmp and the jumps: nothing here needs a destructor.
bool encodeJpeg(std::FILE* file, int width, int height, const uint8_t* rgb) {
    jpeg_compress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegErrorExit;
    errors.mgr.output_message = jpegQuiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(info.next_scanline) * size_t(width) * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// JPEG has no alpha: the colour is kept and the alpha dropped, as the host does.
bool writeJpeg(AtomicFile& out, int width, int height, const uint8_t* rgba) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i) std::copy_n(rgba + i * 4, 3, &rgb[i * 3]);
    return encodeInto(out, [&](std::FILE* file) { return encodeJpeg(file, width, height, rgb.data()); });
}

extern "C" int tiffMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    platform::DebugOutput(std::string("host stand-in: TIFF ") + (module ? module : "") + ": " + text + "\n");
    return 1;
}

// RGBA with unassociated alpha, LZW-compressed strips.
bool writeTiff(AtomicFile& file, int width, int height, const uint8_t* rgba) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffMessage, nullptr);
    TIFF* tif = TIFFFdOpenExt(file.fd(), file.temporaryPath().c_str(), "w", options);
    TIFFOpenOptionsFree(options);
    if (!tif) return false;
    // TIFFClose closes the descriptor.
    file.releaseDescriptor();
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
              TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(size_t(width) * 4);
    for (int y = 0; ok && y < height; ++y) {
        std::copy_n(rgba + size_t(y) * row.size(), row.size(), row.data());
        ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
    }
    ok = ok && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    return ok;
}

void putLE(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

bool writeBytes(AtomicFile& file, const std::vector<uint8_t>& bytes) {
    return file.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// 32-bit BGRA, bottom-up rows, with the alpha mask header so readers keep the alpha.
bool writeBmp(AtomicFile& file, int w, int h, const uint8_t* rgba) {
    const uint32_t pixels = uint32_t(w) * uint32_t(h) * 4, header = 14 + 56;
    std::vector<uint8_t> b{'B', 'M'};
    putLE(b, header + pixels, 4);
    putLE(b, 0, 4);
    putLE(b, header, 4);
    putLE(b, 56, 4);  // BITMAPV3INFOHEADER
    putLE(b, uint32_t(w), 4);
    putLE(b, uint32_t(h), 4);
    putLE(b, 1, 2);
    putLE(b, 32, 2);
    putLE(b, 3, 4);  // bit fields
    putLE(b, pixels, 4);
    putLE(b, 2835, 4);
    putLE(b, 2835, 4);
    putLE(b, 0, 4);
    putLE(b, 0, 4);
    for (uint32_t mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) putLE(b, mask, 4);
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            b.insert(b.end(), {p[2], p[1], p[0], p[3]});
        }
    return writeBytes(file, b);
}

// Uncompressed true-colour TGA, 32 bits with 8 alpha bits, top-down rows.
bool writeTga(AtomicFile& file, int w, int h, const uint8_t* rgba) {
    std::vector<uint8_t> b{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putLE(b, uint32_t(w), 2);
    putLE(b, uint32_t(h), 2);
    b.push_back(32);
    b.push_back(0x28);  // 8 alpha bits, origin top left
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) b.insert(b.end(), {rgba[i * 4 + 2], rgba[i * 4 + 1], rgba[i * 4], rgba[i * 4 + 3]});
    return writeBytes(file, b);
}

// The pixels written by `write` into an AtomicFile renamed over `path` once whole.
template <class Write>
bool writeImage(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba, Write&& write) {
    if (!validPixels(width, height, rgba)) return false;
    AtomicFile file{std::filesystem::path(path)};
    return file.valid() && write(file, width, height, rgba.data()) && file.commit();
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    return writeImage(path, width, height, rgba, writePng);
}

bool WritePngQuickly(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    return writeImage(path, width, height, rgba, writePngQuickly);
}

ImageFormat ImageFormatOf(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ImageFormat::Png;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "bmp") return ImageFormat::Bmp;
    if (ext == "tga") return ImageFormat::Tga;
    if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
    return ImageFormat::Png;
}

bool WriteImageFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    // TGA stores its size in 16 bits; the other formats hold far more than any texture.
    if (!validPixels(width, height, rgba) || (ImageFormatOf(path) == ImageFormat::Tga && (width > 65535 || height > 65535)))
        return false;
    AtomicFile file{std::filesystem::path(path)};
    if (!file.valid()) return false;
    bool ok = false;
    switch (ImageFormatOf(path)) {
        case ImageFormat::Bmp: ok = writeBmp(file, width, height, rgba.data()); break;
        case ImageFormat::Tga: ok = writeTga(file, width, height, rgba.data()); break;
        case ImageFormat::Tiff: ok = writeTiff(file, width, height, rgba.data()); break;
        case ImageFormat::Jpeg: ok = writeJpeg(file, width, height, rgba.data()); break;
        default: ok = writePng(file, width, height, rgba.data()); break;
    }
    return ok && file.commit();
}

}  // namespace orvex_host
