/*
 * Turns the text properties of a SenseVoice model into a checked SVMeta, stopping at the first
 * fault. Required integers are read first, then the two CMVN lists, then ranges and sizes are
 * checked, and the language and text_norm ids come last. That order decides which message a model
 * with several faults produces. The integer readers differ in strictness: RequiredInt explains
 * what is wrong, while OptionalInt32 merely reports that there is no usable value.
 */
#include "asr/sensevoice_meta.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::asr {

namespace {

// Each name is looked up with the prefix lang_ and also serves as the key in SVMeta::lang_ids.
// Other languages in the metadata are ignored.
constexpr std::array<std::string_view, 7> kLanguages = {"auto", "zh", "en", "yue",
                                                        "ja",   "ko", "nospeech"};

// The view points into the string held by props, so it is valid only while that map lives
// unchanged.
std::optional<std::string_view> Lookup(const std::map<std::string, std::string>& props,
                                       std::string_view key) {
  auto it = props.find(std::string(key));
  if (it == props.end()) return std::nullopt;
  return it->second;
}

Result<int64_t> RequiredInt(const std::map<std::string, std::string>& props,
                            std::string_view key) {
  auto raw = Lookup(props, key);
  if (!raw) return Fail(Errorf("SenseVoice 模型缺少元数据 %q", key));
  // Parsed without surrounding white space, but quoted untrimmed in the error, so that stray
  // characters in the model file stay visible.
  auto v = strconv::Atoi(strings::TrimSpace(*raw));
  if (!v) return Fail(Errorf("元数据 %s=%q: %w", key, *raw, v.error()));
  return *v;
}

// A value that does not fit the model's int32 inputs counts as unparsable
// rather than being wrapped around.
std::optional<int32_t> OptionalInt32(const std::map<std::string, std::string>& props,
                                     std::string_view key) {
  auto raw = Lookup(props, key);
  if (!raw) return std::nullopt;
  auto v = strconv::Atoi(strings::TrimSpace(*raw));
  // Tested before the cast: 4294967300 is 2^32 + 4 and would wrap to 4, a plausible id.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

Result<std::vector<float>> FloatList(const std::map<std::string, std::string>& props,
                                     std::string_view key) {
  // A missing key reads as an empty list text. Splitting that gives one empty piece, which fails
  // to parse, so absence is reported as a float syntax error under the key's name. A trailing
  // comma ends the same way.
  std::string_view raw = Lookup(props, key).value_or("");
  std::vector<float> out;
  for (const std::string& piece : strings::Split(raw, ",")) {
    auto v = strconv::ParseFloat32(strings::TrimSpace(piece));
    if (!v) return Fail(Errorf("%s: %w", key, v.error()));
    out.push_back(*v);
  }
  return out;
}

// m·80 as text even when it does not fit in 64 bits, for the message only.
std::string TimesBands(int64_t m) {
  // Widened before multiplying, so the product is exact for any int64.
  __int128 v = static_cast<__int128>(m) * kMelBands;
  bool neg = v < 0;
  unsigned __int128 mag = neg ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  do {
    // The remainders come out lowest digit first, hence the insertion at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  return neg ? "-" + digits : digits;
}

}  // namespace

Result<SVMeta> ParseSVMeta(const std::map<std::string, std::string>& props) {
  SVMeta meta;
  auto m = RequiredInt(props, "lfr_window_size");
  if (!m) return Fail(m.error());
  auto n = RequiredInt(props, "lfr_window_shift");
  if (!n) return Fail(n.error());
  auto vocab = RequiredInt(props, "vocab_size");
  if (!vocab) return Fail(vocab.error());
  auto normalize = RequiredInt(props, "normalize_samples");
  if (!normalize) return Fail(normalize.error());
  meta.lfr_window_size = *m;
  meta.lfr_window_shift = *n;
  meta.vocab_size = *vocab;
  // Any non-zero number means true, so 2 counts as well as 1.
  meta.normalize_samples = *normalize != 0;

  auto neg_mean = FloatList(props, "neg_mean");
  if (!neg_mean) return Fail(neg_mean.error());
  auto inv_std = FloatList(props, "inv_stddev");
  if (!inv_std) return Fail(inv_std.error());
  meta.neg_mean = std::move(*neg_mean);
  meta.inv_std = std::move(*inv_std);

  // Has to come before the size check, which relies on m being positive and tests only its upper
  // bound.
  if (*m <= 0 || *n <= 0 || *vocab <= 0) {
    // The message's %+v of an integer is its plain decimal (no plus sign).
    return Fail(Errorf("SenseVoice 元数据非法: %d", *m));
  }
  // Dividing the limit avoids the overflow that computing m·80 first could cause. For m = 7 the
  // dimension is 560; for an m that does not fit, dim is 0 and is not consulted.
  const bool dim_fits = *m <= std::numeric_limits<int64_t>::max() / kMelBands;
  const auto dim = static_cast<size_t>(dim_fits ? *m * kMelBands : 0);
  if (!dim_fits || meta.neg_mean.size() != dim || meta.inv_std.size() != dim) {
    return Fail(Errorf("CMVN 维度 %d/%d 与 LFR 维度 %s 不符", meta.neg_mean.size(),
                       meta.inv_std.size(), TimesBands(*m)));
  }

  for (std::string_view lang : kLanguages) {
    if (auto id = OptionalInt32(props, "lang_" + std::string(lang))) {
      meta.lang_ids.emplace(std::string(lang), *id);
    }
  }

  auto with_itn = OptionalInt32(props, "with_itn");
  auto without_itn = OptionalInt32(props, "without_itn");
  // Unlike the language ids both are mandatory, and an unparsable value gets the same message as a
  // missing one.
  if (!with_itn || !without_itn) return Fail(Error("缺少 with_itn/without_itn 元数据"));
  meta.with_itn = *with_itn;
  meta.without_itn = *without_itn;
  return meta;
}

}  // namespace tavik::asr
