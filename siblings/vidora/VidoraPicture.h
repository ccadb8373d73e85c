// Pictures of the decoder stand-in: an RGB picture drawn from the bytes of a frame, and its
// encodings as JPEG and BMP files.
#pragma once

#include <cstdint>
#include <vector>

namespace vidora {

// Draws a width x height RGB picture (3 bytes per pixel, rows top to bottom) from the frame's
// bytes: a colour field seeded by the bytes, with the first bytes drawn as a band of grey
// levels, so that different data gives different pictures. tint varies the picture per view.
std::vector<uint8_t> DrawPicture(const std::vector<uint8_t>& frame, int width, int height, int tint);

// Baseline JPEG of an RGB picture. Empty on failure.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height);

// 24-bit bottom-up BMP of an RGB picture.
std::vector<uint8_t> EncodeBmp(const std::vector<uint8_t>& rgb, int width, int height);

} // namespace vidora
