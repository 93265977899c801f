#pragma once
/* PNG and JPEG decoding that survives any bytes. libpng and libjpeg report a fatal error by a
 * long jump out of the library; the jump lands in the C function that started the decode, with
 * no C++ object on any frame in between, and the decode fails with an error code instead.
 *
 * Both decoders write 8-bit R, G, B, A bytes (not premultiplied; JPEG's alpha is 255), rows top
 * down, into the buffer that `pixels` gives for the image's size; it returns NULL to refuse the
 * size. They fail (return 0) on any fatal error of the library (a bad header, chunk, checksum,
 * table or stream among them), on a file cut short, on an image larger than max_side × max_side,
 * and for JPEG on more than max_scan_pixels / (width × height) scans. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char* (*lumora_pixel_buffer) (void* context, int width, int height);

int lumora_decode_png (const unsigned char* data, size_t size, int max_side, lumora_pixel_buffer pixels, void* context);
int lumora_decode_jpeg (const unsigned char* data, size_t size, int max_side, int64_t max_scan_pixels,
                        lumora_pixel_buffer pixels, void* context);

#ifdef __cplusplus
}
#endif
