#include "platform/image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavik::image {

namespace {

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of one axis: output i reads `count[i]` consecutive source pixels
// from `first[i]`, with weights from `weights[offset[i]]`.
struct Taps {
  std::vector<int> first, count, offset;
  std::vector<float> weights;
};

// Taps of outputs first_out .. first_out + n - 1 of a scale from src_len to
// dst_len. Each output's taps depend only on its own index, so a window of
// the outputs gets exactly the taps the whole axis would give it.
Taps MakeTaps(int src_len, int64_t dst_len, int64_t first_out, int n) {
  Taps t;
  t.first.resize(static_cast<size_t>(n));
  t.count.resize(static_cast<size_t>(n));
  t.offset.resize(static_cast<size_t>(n));
  double scale = static_cast<double>(src_len) / static_cast<double>(dst_len);
  double filter_scale = std::max(scale, 1.0);
  double support = 2 * filter_scale;
  const double last = src_len - 1;
  std::vector<double> w;
  for (int i = 0; i < n; ++i) {
    double centre = (static_cast<double>(first_out + i) + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::clamp(std::ceil(centre - support), 0.0, last));
    int hi = static_cast<int>(std::clamp(std::floor(centre + support), 0.0, last));
    w.clear();
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      double k = CatmullRom((j - centre) / filter_scale);
      w.push_back(k);
      sum += k;
    }
    size_t idx = static_cast<size_t>(i);
    t.offset[idx] = static_cast<int>(t.weights.size());
    if (w.empty() || sum == 0) {
      // Cannot happen for lengths >= 1 (the nearest pixel always weighs in),
      // but a zero sum must not divide.
      int nearest = static_cast<int>(std::clamp(std::round(centre), 0.0, last));
      t.first[idx] = nearest;
      t.count[idx] = 1;
      t.weights.push_back(1.0f);
      continue;
    }
    t.first[idx] = lo;
    t.count[idx] = static_cast<int>(w.size());
    for (double k : w) t.weights.push_back(static_cast<float>(k / sum));
  }
  return t;
}

// Source rows y0 .. y1-1 -> `tmp` ((y1 - y0) x dst width x 4 floats). `row`
// holds one source row as floats, so the tap loop multiplies floats four
// channels at a time instead of converting bytes tap by tap.
[[gnu::always_inline]] inline void HorizontalBody(const Image& src, int y0, int y1, const Taps& t,
                                                  int dst_w, float* tmp, float* row) {
  const size_t n = src.stride();
  for (int y = y0; y < y1; ++y) {
    const uint8_t* in = src.Row(y);
    for (size_t i = 0; i < n; ++i) row[i] = static_cast<float>(in[i]);
    float* out = tmp + static_cast<size_t>(y - y0) * static_cast<size_t>(dst_w) * 4;
    for (int x = 0; x < dst_w; ++x, out += 4) {
      size_t xi = static_cast<size_t>(x);
      const float* p = row + static_cast<size_t>(t.first[xi]) * 4;
      const float* w = t.weights.data() + t.offset[xi];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < t.count[xi]; ++k, p += 4) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) out[c] = acc[c];
    }
  }
}

// `tmp` columns (its first row being source row y0) -> destination rows;
// `acc` holds one row (dst width x 4).
[[gnu::always_inline]] inline void VerticalBody(const float* tmp, int y0, const Taps& t, Image& dst,
                                                float* acc) {
  size_t n = static_cast<size_t>(dst.width()) * 4;
  for (int y = 0; y < dst.height(); ++y) {
    size_t yi = static_cast<size_t>(y);
    std::fill(acc, acc + n, 0.0f);
    const float* w = t.weights.data() + t.offset[yi];
    for (int k = 0; k < t.count[yi]; ++k) {
      const float* src = tmp + static_cast<size_t>(t.first[yi] + k - y0) * n;
      float wk = w[k];
      for (size_t i = 0; i < n; ++i) acc[i] += wk * src[i];
    }
    uint8_t* out = dst.Row(y);
    for (size_t i = 0; i < n; i += 4) {
      float a = std::clamp(acc[i + 3] + 0.5f, 0.0f, 255.0f);
      for (size_t c = 0; c < 3; ++c) {
        // Ringing may push a colour above its alpha; premultiplied pixels
        // must not have that.
        out[i + c] = static_cast<uint8_t>(std::clamp(acc[i + c] + 0.5f, 0.0f, a));
      }
      out[i + 3] = static_cast<uint8_t>(a);
    }
  }
}

void HorizontalDefault(const Image& s, int y0, int y1, const Taps& t, int w, float* tmp,
                       float* row) {
  HorizontalBody(s, y0, y1, t, w, tmp, row);
}
void VerticalDefault(const float* tmp, int y0, const Taps& t, Image& d, float* acc) {
  VerticalBody(tmp, y0, t, d, acc);
}
#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void HorizontalAvx2(const Image& s, int y0, int y1, const Taps& t,
                                                 int w, float* tmp, float* row) {
  HorizontalBody(s, y0, y1, t, w, tmp, row);
}
[[gnu::target("avx2,fma")]] void VerticalAvx2(const float* tmp, int y0, const Taps& t, Image& d,
                                               float* acc) {
  VerticalBody(tmp, y0, t, d, acc);
}
[[gnu::target("avx512f")]] void HorizontalAvx512(const Image& s, int y0, int y1, const Taps& t,
                                                  int w, float* tmp, float* row) {
  HorizontalBody(s, y0, y1, t, w, tmp, row);
}
[[gnu::target("avx512f")]] void VerticalAvx512(const float* tmp, int y0, const Taps& t, Image& d,
                                                float* acc) {
  VerticalBody(tmp, y0, t, d, acc);
}
#endif

// A copy of the window of `src` (same size, so no resampling).
Image CopyWindow(const Image& src, const Window& win) {
  Image dst(win.width, win.height);
  const size_t bytes = static_cast<size_t>(win.width) * 4;
  for (int y = 0; y < win.height; ++y) {
    const uint8_t* from = src.Row(static_cast<int>(win.y + y)) + static_cast<size_t>(win.x) * 4;
    std::copy(from, from + bytes, dst.Row(y));
  }
  return dst;
}

internal::Isa BestIsa() {
  static const internal::Isa best = internal::SupportedIsas().back();
  return best;
}

}  // namespace

namespace internal {

std::vector<Isa> SupportedIsas() {
  std::vector<Isa> isas{Isa::kDefault};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) isas.push_back(Isa::kAvx2);
  if (__builtin_cpu_supports("avx512f")) isas.push_back(Isa::kAvx512);
#endif
  return isas;
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kDefault: return "default";
    case Isa::kAvx2: return "avx2";
    case Isa::kAvx512: return "avx512f";
  }
  return "?";
}

Image ResizeCatmullRomWindowWith(Isa isa, const Image& src, int64_t width, int64_t height,
                                 const Window& win) {
  if (src.empty() || width < 1 || height < 1 || win.width < 1 || win.height < 1 || win.x < 0 ||
      win.y < 0 || win.x > width - win.width || win.y > height - win.height) {
    return Image();
  }
  if (width == src.width() && height == src.height()) return CopyWindow(src, win);
  Taps tx = MakeTaps(src.width(), width, win.x, win.width);
  Taps ty = MakeTaps(src.height(), height, win.y, win.height);
  // Only the source rows the window's vertical taps read are scaled across.
  // Tap ranges move forward with the output index, so the first and the
  // last output rows bound them.
  const int y0 = ty.first.front();
  const int y1 = ty.first.back() + ty.count.back();
  std::vector<float> tmp(static_cast<size_t>(y1 - y0) * static_cast<size_t>(win.width) * 4);
  std::vector<float> acc(static_cast<size_t>(win.width) * 4);
  std::vector<float> row(src.stride());
  Image dst(win.width, win.height);
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      HorizontalAvx512(src, y0, y1, tx, win.width, tmp.data(), row.data());
      VerticalAvx512(tmp.data(), y0, ty, dst, acc.data());
      break;
    case Isa::kAvx2:
      HorizontalAvx2(src, y0, y1, tx, win.width, tmp.data(), row.data());
      VerticalAvx2(tmp.data(), y0, ty, dst, acc.data());
      break;
#endif
    default:
      HorizontalDefault(src, y0, y1, tx, win.width, tmp.data(), row.data());
      VerticalDefault(tmp.data(), y0, ty, dst, acc.data());
      break;
  }
  return dst;
}

Image ResizeCatmullRomWith(Isa isa, const Image& src, int width, int height) {
  if (src.empty() || width < 1 || height < 1) return Image();
  if (width == src.width() && height == src.height()) return src;
  return ResizeCatmullRomWindowWith(isa, src, width, height, {0, 0, width, height});
}

}  // namespace internal

Image ResizeCatmullRom(const Image& src, int width, int height) {
  return internal::ResizeCatmullRomWith(BestIsa(), src, width, height);
}

Image ResizeCatmullRomWindow(const Image& src, int64_t width, int64_t height, const Window& win) {
  return internal::ResizeCatmullRomWindowWith(BestIsa(), src, width, height, win);
}

}  // namespace tavik::image
