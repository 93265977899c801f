/*
 * Decodes a PNG or JPEG held in memory to 8-bit RGBA rows, using libpng and libjpeg. Both entry
 * points work alike: they read the header, check the size, ask the caller's callback for a buffer
 * of width × height × 4 bytes, fill it, and return 1 only when the whole file was read. Every
 * error jumps back to the entry point's setjmp, from where the shared clean-up runs and 0 is
 * returned. The buffer may then be partly written.
 */
#include "CoverDecode.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <stdlib.h>
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

/* ---- PNG -------------------------------------------------------------------------------------- */

struct png_source
{
    /* The bytes are borrowed from the caller, and at never exceeds size. */
    const unsigned char* data;
    size_t size, at;
};

static void png_fail (png_structp png, png_const_charp message)
{
    (void) message;
    /* libpng requires that its error handler does not return, so this jumps to the setjmp in
       lumora_decode_png. */
    png_longjmp (png, 1);
}

static void png_quiet (png_structp png, png_const_charp message)
{
    (void) png;
    (void) message;
}

static void png_take (png_structp png, png_bytep out, size_t n)
{
    struct png_source* source = (struct png_source*) png_get_io_ptr (png);
    /* Subtracting avoids the overflow that at + n could have. libpng expects exactly n bytes, so a
       short read has to be an error. */
    if (n > source->size - source->at)
        png_error (png, "cut short");
    memcpy (out, source->data + source->at, n);
    source->at += n;
}

int lumora_decode_png (const unsigned char* data, size_t size, int max_side, lumora_pixel_buffer pixels, void* context)
{
    struct png_source source = { data, size, 0 };
    png_structp png = png_create_read_struct (PNG_LIBPNG_VER_STRING, NULL, png_fail, png_quiet);
    png_infop info = png != NULL ? png_create_info_struct (png) : NULL;
    /* Set between the jump's start and its landing: volatile, so the landing sees them. */
    png_bytep* volatile rows = NULL;
    volatile int ok = 0;
    if (info == NULL)
    {
        /* Covers both failures: libpng accepts a null png here, and frees the one that exists when
           only info is missing. */
        png_destroy_read_struct (&png, NULL, NULL);
        return 0;
    }
    if (setjmp (png_jmpbuf (png)) == 0)
    {
        png_uint_32 width = 0, height = 0, y;
        int depth = 0, colour = 0;
        unsigned char* out;
        png_set_read_fn (png, &source, png_take);
        /* Set before the header is read, so an oversized image fails inside png_read_info. */
        png_set_user_limits (png, (png_uint_32) max_side, (png_uint_32) max_side);
        png_read_info (png, info);
        png_get_IHDR (png, info, &width, &height, &depth, &colour, NULL, NULL, NULL);
        /* Every colour type and depth as 8-bit RGBA. */
        png_set_strip_16 (png);
        png_set_packing (png);
        if (colour == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb (png);
        if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
            png_set_expand_gray_1_2_4_to_8 (png);
        /* Turns a transparent colour or palette alpha into a real alpha channel; the filler below
           adds an opaque one only where there is none. */
        if (png_get_valid (png, info, PNG_INFO_tRNS))
            png_set_tRNS_to_alpha (png);
        if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb (png);
        png_set_filler (png, 0xff, PNG_FILLER_AFTER);
        png_set_interlace_handling (png);
        png_read_update_info (png, info);
        /* The row pointers below are spaced width × 4 bytes apart, so any other row size would
           write outside its row. */
        if (png_get_rowbytes (png, info) != (size_t) width * 4)
            png_error (png, "not RGBA");
        out = pixels (context, (int) width, (int) height);
        rows = (png_bytep*) malloc ((size_t) height * sizeof (png_bytep));
        /* Tested after both calls; rows is freed at the landing even if only the callback failed. */
        if (out == NULL || rows == NULL)
            png_error (png, "no room");
        for (y = 0; y < height; ++y)
            rows[y] = out + (size_t) y * width * 4;
        png_read_image (png, rows);
        /* The chunks after the image too: a file cut before its end is damaged. */
        png_read_end (png, NULL);
        ok = 1;
    }
    /* Reached on success and after a jump alike; free accepts the null that rows holds if the
       error came early. */
    free (rows);
    png_destroy_read_struct (&png, &info, NULL);
    return ok;
}

/* ---- JPEG ------------------------------------------------------------------------------------- */

struct jpeg_failure
{
    /* Has to stay the first member: jpeg_fail casts the library's error manager pointer back to
       this struct. */
    struct jpeg_error_mgr manager;
    jmp_buf jump;
};

struct jpeg_scan_limit
{
    /* First for the same reason, as jpeg_count_scans casts the progress pointer. */
    struct jpeg_progress_mgr progress;
    long max_scans;
};

static void jpeg_fail (j_common_ptr cinfo)
{
    longjmp (((struct jpeg_failure*) cinfo->err)->jump, 1);
}

/* The decoder pads a file that ends early with an end marker and goes on with a grey image: a
 * cut download would be kept as a cover. Other corrupt-data warnings leave what decodes. */
static void jpeg_message (j_common_ptr cinfo, int level)
{
    /* Negative levels are warnings; the others are trace messages. */
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        jpeg_fail (cinfo);
}

/* Replaces the default handler, which prints to stderr. */
static void jpeg_quiet (j_common_ptr cinfo)
{
    (void) cinfo;
}

/* Every scan, even an empty one, is a pass over the whole image. */
static void jpeg_count_scans (j_common_ptr cinfo)
{
    const struct jpeg_scan_limit* limit = (const struct jpeg_scan_limit*) cinfo->progress;
    if (((j_decompress_ptr) cinfo)->input_scan_number > limit->max_scans)
        jpeg_fail (cinfo);
}

int lumora_decode_jpeg (const unsigned char* data, size_t size, int max_side, int64_t max_scan_pixels,
                        lumora_pixel_buffer pixels, void* context)
{
    struct jpeg_decompress_struct cinfo;
    struct jpeg_failure failure;
    struct jpeg_scan_limit limit;
    volatile int ok = 0;
    /* Zeroed so that jpeg_destroy_decompress is valid even if creation fails before the memory
       manager exists. */
    memset (&cinfo, 0, sizeof cinfo);
    memset (&limit, 0, sizeof limit);
    cinfo.err = jpeg_std_error (&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    failure.manager.emit_message = jpeg_message;
    failure.manager.output_message = jpeg_quiet;
    if (setjmp (failure.jump) == 0)
    {
        JDIMENSION width, height;
        unsigned char* out;
        jpeg_create_decompress (&cinfo);
        /* The largest cover's coefficients, progressive, with room to spare. */
        cinfo.mem->max_memory_to_use = 256L * 1024 * 1024;
        limit.progress.progress_monitor = jpeg_count_scans;
        /* Has to follow jpeg_create_decompress, which clears the struct apart from the error
           manager. */
        cinfo.progress = &limit.progress;
        jpeg_mem_src (&cinfo, data, (unsigned long) size);
        jpeg_read_header (&cinfo, TRUE);
        width = cinfo.image_width;
        height = cinfo.image_height;
        if (width == 0 || height == 0 || width > (JDIMENSION) max_side || height > (JDIMENSION) max_side)
            jpeg_fail ((j_common_ptr) &cinfo);
        /* The sides are known to be non-zero here. It has to be set before jpeg_start_decompress,
           which reads all scans of a progressive file: 4096 × 4096 allows 16, 1000 × 1000 allows
           268. */
        limit.max_scans = (long) (max_scan_pixels / ((int64_t) width * height));
        /* A libjpeg-turbo colour space whose alpha byte is set to 0xff. */
        cinfo.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress (&cinfo);
        if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 4)
            jpeg_fail ((j_common_ptr) &cinfo);
        out = pixels (context, (int) width, (int) height);
        if (out == NULL)
            jpeg_fail ((j_common_ptr) &cinfo);
        while (cinfo.output_scanline < height)
        {
            JSAMPROW row = out + (size_t) cinfo.output_scanline * width * 4;
            if (jpeg_read_scanlines (&cinfo, &row, 1) != 1)
                jpeg_fail ((j_common_ptr) &cinfo);
        }
        /* Reads on to the end marker, so a file cut after its last row still fails through
           jpeg_message before ok is set. */
        jpeg_finish_decompress (&cinfo);
        ok = 1;
    }
    jpeg_destroy_decompress (&cinfo);
    return ok;
}
