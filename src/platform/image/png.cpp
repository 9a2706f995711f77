/*
 * Reads and writes PNG through libpng, with State carrying the input, output, rows and error text
 * between our code and its callbacks. Decoding asks libpng to expand every colour type to RGBA,
 * checks the size, reads the rows into State and premultiplies them into an Image. Encoding
 * prepares straight RGB or RGBA rows first and then hands them over. Each function that calls
 * libpng under setjmp returns false after an error, and its caller destroys the libpng structs
 * before reporting State's message.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image/codec.h"
#include "platform/image/pixel_convert.h"
#include "platform/image/size_check.h"

namespace tavik::image {

namespace {

// libpng reports failures by longjmp. The functions that call setjmp keep
// every C++ object they touch in a State owned by their caller, and create
// none with a destructor between setjmp and the last libpng call, so a jump
// skips no destructor and leaves nothing indeterminate.
struct State {
  std::string_view in;
  // Next unread byte of in; never beyond its end, which ReadBytes relies on.
  size_t pos = 0;
  std::string out;
  char message[256] = {};
  std::vector<uint8_t> rows;       // decoded rows, rowbytes each
  // Point into rows, so rows must not be resized once these are set.
  std::vector<png_bytep> row_ptrs;
  png_uint_32 width = 0, height = 0;
  int depth = 8;
  size_t rowbytes = 0;
};

// Must not return, as libpng cannot continue after an error. The text is saved first because msg
// may not outlive the jump; a long one is cut to fit the buffer.
[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<State*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "png: %s", msg);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  // Comparing with the bytes left avoids the overflow that pos + n could have. png_error jumps, so
  // the copy never runs on short input.
  if (n > st->in.size() - st->pos) png_error(png, "unexpected EOF");
  std::memcpy(out, st->in.data() + st->pos, n);
  st->pos += n;
}

void WriteBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  st->out.append(reinterpret_cast<const char*>(data), n);
}

// Output goes to memory, so there is nothing to flush. A null callback would select libpng's
// default, which treats the io pointer as a FILE*.
void FlushNothing(png_structp) {}

// Leaves libpng set to deliver four channels, whatever the file holds, and records the resulting
// layout in State. Allocates no pixel memory, so the caller can still refuse the size.
bool ReadHeader(png_structp png, png_infop info, State* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, st, ReadBytes);
  png_read_info(png, info);
  // Read before the transformations are applied, because the choices below depend on the file's
  // own colour type.
  int color = png_get_color_type(png, info);
  png_set_expand(png);  // palette to RGB, small greys to 8 bits, tRNS to alpha
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  bool has_alpha = (color & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  int depth = png_get_bit_depth(png, info);
  // The filler must be full alpha at the delivered depth; samples below 8 bits have been expanded
  // to 8 by then.
  if (!has_alpha) png_set_add_alpha(png, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Makes the getters below report the layout after the transformations. An 8-pixel row of 1-bit
  // grey is one byte in the file but 32 bytes here, and the buffer is sized from that.
  png_read_update_info(png, info);
  st->width = png_get_image_width(png, info);
  st->height = png_get_image_height(png, info);
  st->depth = png_get_bit_depth(png, info);
  st->rowbytes = png_get_rowbytes(png, info);
  return true;
}

// REQUIRES: st->row_ptrs point at height rows of rowbytes each.
bool ReadRows(png_structp png, State* st) {
  // Sets a new jump target: the one from ReadHeader belongs to a call that has returned, and
  // jumping there would be undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, st->row_ptrs.data());
  png_read_end(png, nullptr);
  return true;
}

// The opaque flag must match how the caller packed the rows, 3 bytes per pixel if true and 4 if
// not, since libpng takes the row length from the colour type.
bool WritePng(png_structp png, png_infop info, State* st, bool opaque) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, st, WriteBytes, FlushNothing);
  png_set_IHDR(png, info, st->width, st->height, 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, st->row_ptrs.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<Image> DecodePNG(std::string_view data, const DecodeOptions& opts) {
  State st;
  st.in = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
  if (!png) return Fail("png: 初始化失败");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Fail("png: 初始化失败");
  }
  bool ok = ReadHeader(png, info, &st);
  // Keeps the size error itself, so callers can still match ErrTooLarge, and lets the libpng
  // structs be destroyed before returning.
  std::optional<Error> refused;
  if (ok) {
    if (auto size = internal::CheckDeclaredSize(st.width, st.height, opts); !size) {
      refused = size.error();
      ok = false;
    }
  }
  Image img;
  if (ok) {
    try {
      st.rows.resize(st.rowbytes * st.height);
      st.row_ptrs.resize(st.height);
      img = Image(static_cast<int>(st.width), static_cast<int>(st.height));
    } catch (const std::bad_alloc&) {
      std::snprintf(st.message, sizeof st.message, "png: 图像过大 (%ux%u)", st.width, st.height);
      ok = false;
    }
  }
  if (ok) {
    for (png_uint_32 y = 0; y < st.height; ++y) st.row_ptrs[y] = st.rows.data() + y * st.rowbytes;
    ok = ReadRows(png, &st);
  }
  // The decoded rows live in st, not in libpng, so they stay usable for the conversion below.
  png_destroy_read_struct(&png, &info, nullptr);
  if (refused) return Fail(*refused);
  if (!ok) return Fail(Error(st.message));

  for (png_uint_32 y = 0; y < st.height; ++y) {
    const uint8_t* s = st.row_ptrs[y];
    uint8_t* d = img.Row(static_cast<int>(y));
    if (st.depth == 16) {
      for (png_uint_32 x = 0; x < st.width; ++x, s += 8, d += 4) {
        // Samples are big-endian, and at 16 bits a pixel takes 8 bytes.
        auto sample = [&](int i) { return static_cast<uint16_t>(s[2 * i] << 8 | s[2 * i + 1]); };
        uint16_t a = sample(3);
        d[0] = internal::Premultiply16(sample(0), a);
        d[1] = internal::Premultiply16(sample(1), a);
        d[2] = internal::Premultiply16(sample(2), a);
        // Alpha drops to 8 bits the same way as the colours, so none of them can exceed it: 0xffff
        // at alpha 0x8080 gives 128 for both.
        d[3] = static_cast<uint8_t>(a >> 8);
      }
    } else {
      std::memcpy(d, s, static_cast<size_t>(st.width) * 4);
      internal::PremultiplyRow(d, static_cast<int>(st.width));
    }
  }
  return img;
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.empty()) return Fail("png: 图像为空");
  bool opaque = true;
  // Starts at the first pixel's alpha byte and stops at the first value below 255.
  for (size_t i = 3; i < img.pixels().size() && opaque; i += 4) opaque = img.pixels()[i] == 0xff;

  State st;
  st.width = static_cast<png_uint_32>(img.width());
  st.height = static_cast<png_uint_32>(img.height());
  // A 3-pixel row takes 9 bytes when opaque and 12 otherwise.
  st.rowbytes = static_cast<size_t>(img.width()) * (opaque ? 3 : 4);
  st.rows.resize(st.rowbytes * st.height);
  st.row_ptrs.resize(st.height);
  for (int y = 0; y < img.height(); ++y) {
    const uint8_t* s = img.Row(y);
    uint8_t* d = st.rows.data() + static_cast<size_t>(y) * st.rowbytes;
    st.row_ptrs[static_cast<size_t>(y)] = d;
    for (int x = 0; x < img.width(); ++x, s += 4) {
      // At alpha 255 premultiplied and straight colours are equal, so they are copied. Otherwise
      // alpha is divided out: (64, 0, 0, 128) is stored as (127, 0, 0, 128).
      if (opaque) {
        *d++ = s[0], *d++ = s[1], *d++ = s[2];
      } else {
        *d++ = internal::Unpremultiply8(s[0], s[3]);
        *d++ = internal::Unpremultiply8(s[1], s[3]);
        *d++ = internal::Unpremultiply8(s[2], s[3]);
        *d++ = s[3];
      }
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
  if (!png) return Fail("png: 初始化失败");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Fail("png: 初始化失败");
  }
  bool ok = WritePng(png, info, &st, opaque);
  png_destroy_write_struct(&png, &info);
  if (!ok) return Fail(Error(st.message));
  // The move is explicit because a member of a local is not moved on return by itself.
  return std::move(st.out);
}

}  // namespace tavik::image
