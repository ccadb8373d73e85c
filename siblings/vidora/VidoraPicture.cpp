/*
 * Makes a repeatable RGB test picture from a frame's bytes and packs RGB pictures into JPEG or BMP
 * files in memory. DrawPicture's result has the layout both encoders read: three bytes a pixel, no
 * row padding, top row first. The functions share no state; the caller must pass an encoder the
 * same width and height that the pixels were made with.
 */
#include "VidoraPicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace vidora {

std::vector<uint8_t> DrawPicture(const std::vector<uint8_t>& frame, int width, int height, int tint)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint32_t seed = 2166136261u;
    // The multiply after each XOR makes the order of bytes count, and unsigned overflow simply
    // wraps. An empty frame with tint 0 keeps the start value 0x811C9DC5, giving r0 197, g0 157
    // and b0 28.
    for (uint8_t b : frame)
        seed = (seed ^ b) * 16777619u;
    seed ^= static_cast<uint32_t>(tint) * 0x9E3779B9u;
    const int r0 = seed & 0xFF, g0 = (seed >> 8) & 0xFF, b0 = (seed >> 16) & 0xFF;
    const int band = height / 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = &rgb[static_cast<size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            uint8_t* px = row + x * 3;
            // A height below 8 has no band. The empty check also keeps the modulo from dividing by
            // zero; with a 2-byte frame, column 17 is in block 2 and wraps to byte 0.
            if (y < band && !frame.empty()) {
                // The frame's leading bytes, one per column block of 8 pixels.
                const uint8_t v = frame[(static_cast<size_t>(x) / 8) % frame.size()];
                px[0] = px[1] = px[2] = v;
            } else {
                // At most (255 + 254) / 2 = 254, so the sum fits a byte without wrapping.
                px[0] = static_cast<uint8_t>((r0 + x * 255 / width) / 2);
                px[1] = static_cast<uint8_t>((g0 + y * 255 / height) / 2);
                px[2] = static_cast<uint8_t>(b0);
            }
        }
    }
    return rgb;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    std::memset(&cinfo, 0, sizeof cinfo);
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // With a null buffer and size 0, libjpeg allocates the output and grows it as needed.
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set first; the quality call then adjusts the
    // tables made here.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The size is final only after jpeg_finish_compress. Destroying the compressor does not free
    // this buffer, hence the copy and the separate free.
    std::vector<uint8_t> result(out, out + outSize);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return result;
}

std::vector<uint8_t> EncodeBmp(const std::vector<uint8_t>& rgb, int width, int height)
{
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16. The
    // padding stays zero from the vector's fill.
    const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    const uint32_t dataSize = stride * static_cast<uint32_t>(height);
    const uint32_t fileSize = 54 + dataSize;
    std::vector<uint8_t> bmp(fileSize, 0);
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto le16 = [&](size_t at, uint16_t v) {
        bmp[at] = static_cast<uint8_t>(v);
        bmp[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    le32(2, fileSize);
    le32(10, 54);
    le32(14, 40);
    le32(18, static_cast<uint32_t>(width));
    // A positive height means that the bottom row is stored first, which the copy loop below
    // follows.
    le32(22, static_cast<uint32_t>(height));
    le16(26, 1);
    le16(28, 24);
    le32(34, dataSize);
    le32(38, 2835);
    le32(42, 2835);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = &rgb[static_cast<size_t>(height - 1 - y) * width * 3];
        uint8_t* dst = &bmp[54 + static_cast<size_t>(y) * stride];
        for (int x = 0; x < width; ++x) {
            // BMP stores blue, green, red, so the outer two bytes swap places.
            dst[x * 3 + 0] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3 + 0];
        }
    }
    return bmp;
}

} // namespace vidora
