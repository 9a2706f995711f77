/*
 * Converts between Image and JPEG streams through the TurboJPEG API. Decoding reads the header,
 * checks the declared size, allocates the image and only then decompresses straight into its rows;
 * encoding compresses from those rows into a buffer the library allocates. Error text belongs to
 * the handle, so it is copied while the handle is still alive.
 */
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/format.h"
#include "platform/image/codec.h"
#include "platform/image/size_check.h"

namespace tavik::image {

namespace {

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Error TurboError(void* h) { return Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

int TurboSubsampling(Subsampling s) {
  switch (s) {
    case Subsampling::k444: return TJSAMP_444;
    case Subsampling::k422: return TJSAMP_422;
    case Subsampling::k420: return TJSAMP_420;
    case Subsampling::kGray: return TJSAMP_GRAY;
  }
  // Reached only for a value outside the enumerators.
  return TJSAMP_420;
}

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

Result<std::string> EncodeJPEG(const Image& img, const JpegOptions& opts) {
  if (img.empty()) return Fail("jpeg: 图像为空");
  Handle h(tjInitCompress());
  if (!h) return Fail(Error(std::string("jpeg: ") + tjGetErrorStr2(nullptr)));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 150 becomes 100.
  int quality = std::clamp(opts.quality, 1, 100);
  // Without TJFLAG_PROGRESSIVE the output is baseline.
  int rc = tjCompress2(h.get(), img.pixels().data(), img.width(), static_cast<int>(img.stride()),
                       img.height(), TJPF_RGBA, &buf, &size, TurboSubsampling(opts.subsampling),
                       quality, 0);
  // A null buffer makes the library allocate one. It is taken over before rc is checked, so it is
  // freed on failure too, and after the bytes are copied on success.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buf, &tjFree);
  if (rc != 0) return Fail(TurboError(h.get()));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

Result<Image> DecodeJPEG(std::string_view data, const DecodeOptions& opts) {
  Handle h(tjInitDecompress());
  if (!h) return Fail(Error(std::string("jpeg: ") + tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), Bytes(data), data.size(), &width, &height, &subsamp,
                          &colorspace) != 0) {
    return Fail(TurboError(h.get()));
  }
  if (auto ok = internal::CheckDeclaredSize(width, height, opts); !ok) return Fail(ok.error());
  Image img;
  try {
    // The library writes height rows of stride bytes, so the image must have exactly the header's
    // dimensions.
    img = Image(width, height);
  } catch (const std::bad_alloc&) {
    return Fail(Sprintf("jpeg: 图像过大 (%dx%d)", width, height));
  }
  // Unless strict, a warning (a damaged or truncated stream) still yields a
  // whole picture, the missing part grey, as libjpeg's own tools show it.
  auto failed = [&](int rc) {
    return rc != 0 && (opts.strict || tjGetErrorCode(h.get()) != TJERR_WARNING);
  };
  // JPEG has no alpha; TJPF_RGBA output gets alpha 255, so the pixels are already valid
  // premultiplied colour.
  if (failed(tjDecompress2(h.get(), Bytes(data), data.size(), img.pixels().data(), width,
                           static_cast<int>(img.stride()), height, TJPF_RGBA,
                           opts.strict ? TJFLAG_STOPONWARNING : 0))) {
    return Fail(TurboError(h.get()));
  }
  return img;
}

}  // namespace tavik::image
