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

Taps MakeTaps(int src_len, int dst_len) {
  Taps t;
  t.first.resize(static_cast<size_t>(dst_len));
  t.count.resize(static_cast<size_t>(dst_len));
  t.offset.resize(static_cast<size_t>(dst_len));
  double scale = static_cast<double>(src_len) / dst_len;
  double filter_scale = std::max(scale, 1.0);
  double support = 2 * filter_scale;
  std::vector<double> w;
  for (int i = 0; i < dst_len; ++i) {
    double centre = (i + 0.5) * scale - 0.5;
    int lo = std::max(0, static_cast<int>(std::ceil(centre - support)));
    int hi = std::min(src_len - 1, static_cast<int>(std::floor(centre + support)));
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
      int nearest = std::clamp(static_cast<int>(std::lround(centre)), 0, src_len - 1);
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

// Source rows -> `tmp` (src height x dst width x 4 floats). `row` holds one
// source row as floats, so the tap loop multiplies floats four channels at a
// time instead of converting bytes tap by tap.
[[gnu::always_inline]] inline void HorizontalBody(const Image& src, const Taps& t, int dst_w,
                                                  float* tmp, float* row) {
  const size_t n = src.stride();
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* in = src.Row(y);
    for (size_t i = 0; i < n; ++i) row[i] = static_cast<float>(in[i]);
    float* out = tmp + static_cast<size_t>(y) * static_cast<size_t>(dst_w) * 4;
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

// `tmp` columns -> destination rows; `acc` holds one row (dst width x 4).
[[gnu::always_inline]] inline void VerticalBody(const float* tmp, const Taps& t, Image& dst,
                                                float* acc) {
  size_t n = static_cast<size_t>(dst.width()) * 4;
  for (int y = 0; y < dst.height(); ++y) {
    size_t yi = static_cast<size_t>(y);
    std::fill(acc, acc + n, 0.0f);
    const float* w = t.weights.data() + t.offset[yi];
    for (int k = 0; k < t.count[yi]; ++k) {
      const float* src = tmp + static_cast<size_t>(t.first[yi] + k) * n;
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

void HorizontalDefault(const Image& s, const Taps& t, int w, float* tmp, float* row) {
  HorizontalBody(s, t, w, tmp, row);
}
void VerticalDefault(const float* tmp, const Taps& t, Image& d, float* acc) { VerticalBody(tmp, t, d, acc); }
#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void HorizontalAvx2(const Image& s, const Taps& t, int w, float* tmp,
                                                 float* row) {
  HorizontalBody(s, t, w, tmp, row);
}
[[gnu::target("avx2,fma")]] void VerticalAvx2(const float* tmp, const Taps& t, Image& d, float* acc) {
  VerticalBody(tmp, t, d, acc);
}
[[gnu::target("avx512f")]] void HorizontalAvx512(const Image& s, const Taps& t, int w,
                                                  float* tmp, float* row) {
  HorizontalBody(s, t, w, tmp, row);
}
[[gnu::target("avx512f")]] void VerticalAvx512(const float* tmp, const Taps& t, Image& d, float* acc) {
  VerticalBody(tmp, t, d, acc);
}
#endif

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

Image ResizeCatmullRomWith(Isa isa, const Image& src, int width, int height) {
  if (src.empty() || width < 1 || height < 1) return Image();
  if (width == src.width() && height == src.height()) return src;
  Taps tx = MakeTaps(src.width(), width);
  Taps ty = MakeTaps(src.height(), height);
  std::vector<float> tmp(static_cast<size_t>(src.height()) * static_cast<size_t>(width) * 4);
  std::vector<float> acc(static_cast<size_t>(width) * 4);
  std::vector<float> row(src.stride());
  Image dst(width, height);
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      HorizontalAvx512(src, tx, width, tmp.data(), row.data());
      VerticalAvx512(tmp.data(), ty, dst, acc.data());
      break;
    case Isa::kAvx2:
      HorizontalAvx2(src, tx, width, tmp.data(), row.data());
      VerticalAvx2(tmp.data(), ty, dst, acc.data());
      break;
#endif
    default:
      HorizontalDefault(src, tx, width, tmp.data(), row.data());
      VerticalDefault(tmp.data(), ty, dst, acc.data());
      break;
  }
  return dst;
}

}  // namespace internal

Image ResizeCatmullRom(const Image& src, int width, int height) {
  return internal::ResizeCatmullRomWith(BestIsa(), src, width, height);
}

}  // namespace tavik::image
