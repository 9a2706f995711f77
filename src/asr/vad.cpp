/*
 * Runs a recurrent voice-activity model over samples. Open builds the session, tells the layout
 * from the tensor names and allocates the tensors, after which Probabilities can be called
 * repeatedly. A pass zeroes the state, then for each window fills the input, runs the session into
 * the bound outputs and copies the new state back for the next window. Passes share these tensors,
 * so two of them must not overlap.
 */
#include "asr/vad.h"

#include <algorithm>
#include <array>
#include <utility>

#include "asr/vad_segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/ort/session_options.h"

namespace tavik::asr {
namespace {

constexpr int64_t kVadSampleRate = 16000;
// How many windows pass between two looks at the context: 8.192 s of audio.
constexpr int64_t kWindowsPerCheck = 256;

// True when every name occurs among the infos, in any order. Extra infos do not matter here, which
// is why Open compares the number of inputs as well; extra outputs are tolerated.
bool Has(const std::vector<ort::ValueInfo>& infos, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(names, [&](std::string_view n) {
    return std::ranges::any_of(infos, [&](const ort::ValueInfo& i) { return i.name == n; });
  });
}

std::string Names(const std::vector<ort::ValueInfo>& infos) {
  std::vector<std::string> names;
  for (const ort::ValueInfo& i : infos) names.push_back(i.name);
  return "[" + strings::Join(names, " ") + "]";
}

}  // namespace

Result<SileroVad> SileroVad::Open(const ort::Env& env, const std::string& path) {
  Result<ort::SessionOptions> options = ort::SessionOptions::Create(env);
  if (!options) return Fail(options.error());
  if (Result<void> r = options->SetIntraOpThreads(1); !r) return Fail(r.error());
  if (Result<void> r = options->SetInterOpThreads(1); !r) return Fail(r.error());
  Result<ort::Session> session = ort::Session::Open(env, path, &*options);
  if (!session) return Fail(session.error());

  const auto& in = session->inputs();
  const auto& out = session->outputs();
  Layout layout;
  if (in.size() == 3 && Has(in, {"x", "h", "c"}) && Has(out, {"prob", "new_h", "new_c"})) {
    layout = Layout::kPlain;
  } else if (in.size() == 4 && Has(in, {"input", "sr", "h", "c"}) &&
             Has(out, {"output", "hn", "cn"})) {
    layout = Layout::kStock;
  } else {
    return Fail(Sprintf("模型输入 %s、输出 %s 不是 x/h/c → prob/new_h/new_c 或 "
                        "input/sr/h/c → output/hn/cn",
                        Names(in), Names(out)));
  }
  // The layout has to be settled before Allocate, which creates the sample-rate tensor for the
  // stock layout only.
  SileroVad vad(std::move(*session), layout);
  if (Result<void> r = vad.Allocate(env); !r) return Fail(r.error());
  return vad;
}

Result<void> SileroVad::Allocate(const ort::Env& env) {
  struct Slot {
    ort::Value& value;
    std::span<float>& data;
    std::vector<int64_t> shape;
  };
  // Each slot refers to a pair of members, so filling the slot in the loop sets the members
  // themselves. The shapes are fixed, which is why one allocation serves every window.
  Slot slots[] = {
      {x_, x_data_, {1, kVadWindow}},      {h_, h_data_, {2, 1, 64}},
      {c_, c_data_, {2, 1, 64}},           {prob_, prob_data_, {1, 1}},
      {new_h_, new_h_data_, {2, 1, 64}},   {new_c_, new_c_data_, {2, 1, 64}},
  };
  for (Slot& s : slots) {
    Result<ort::Value> v = ort::Value::Allocate(env, ort::ElementType::kFloat, s.shape);
    if (!v) return Fail(v.error());
    Result<std::span<float>> data = v->Data<float>();
    if (!data) return Fail(data.error());
    s.value = std::move(*v);
    s.data = *data;
  }
  if (layout_ == Layout::kStock) {
    // The empty shape is a scalar with a single element. It is set once here, and Probabilities
    // passes it to each run without writing it again.
    Result<ort::Value> sr = ort::Value::Allocate(env, ort::ElementType::kInt64, {});
    if (!sr) return Fail(sr.error());
    Result<std::span<int64_t>> data = sr->Data<int64_t>();
    if (!data) return Fail(data.error());
    (*data)[0] = kVadSampleRate;
    sr_ = std::move(*sr);
  }
  return {};
}

Result<std::vector<float>> SileroVad::Probabilities(std::span<const float> samples,
                                                    const Context& ctx) {
  // Clears what an earlier pass left behind, including one that failed halfway.
  std::ranges::fill(h_data_, 0.0f);
  std::ranges::fill(c_data_, 0.0f);

  // Both sets of names bind the same tensors, so the window loop below is alike for either layout.
  // In the plain layout sr_ was never allocated, but then stock_in is not passed on.
  const ort::Input plain_in[] = {{"x", x_}, {"h", h_}, {"c", c_}};
  const ort::Output plain_out[] = {{"prob", prob_}, {"new_h", new_h_}, {"new_c", new_c_}};
  const ort::Input stock_in[] = {{"input", x_}, {"sr", sr_}, {"h", h_}, {"c", c_}};
  const ort::Output stock_out[] = {{"output", prob_}, {"hn", new_h_}, {"cn", new_c_}};
  const bool plain = layout_ == Layout::kPlain;
  const std::span<const ort::Input> inputs = plain ? std::span<const ort::Input>(plain_in)
                                                     : std::span<const ort::Input>(stock_in);
  const std::span<const ort::Output> outputs = plain ? std::span<const ort::Output>(plain_out)
                                                       : std::span<const ort::Output>(stock_out);

  const auto n = static_cast<int64_t>(samples.size());
  // Rounds up: 1000 samples give (1000 + 511) / 512 = 2 windows. No samples give 0, and the loop
  // with its context check is skipped.
  const int64_t windows = (n + kVadWindow - 1) / kVadWindow;
  std::vector<float> probs;
  probs.reserve(static_cast<size_t>(windows));
  for (int64_t i = 0; i < windows; ++i) {
    if (i % kWindowsPerCheck == 0) {
      if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    }
    const int64_t begin = i * kVadWindow;
    // Of 1000 samples the second window starts at 512 and has 488. The other 24 values are zeroed
    // below, as they would otherwise still hold samples of the first window.
    const int64_t len = std::min(n, begin + kVadWindow) - begin;
    std::span<const float> window = samples.subspan(static_cast<size_t>(begin),
                                                    static_cast<size_t>(len));
    std::ranges::copy(window, x_data_.begin());
    std::fill(x_data_.begin() + len, x_data_.end(), 0.0f);

    if (Result<void> r = session_.RunInto(inputs, outputs); !r) {
      return Fail(Errorf("silero VAD 推理: %w", r.error()));
    }
    probs.push_back(prob_data_[0]);
    // The new state lands in tensors of its own, so it must be copied to the inputs before the
    // next run.
    std::ranges::copy(new_h_data_, h_data_.begin());
    std::ranges::copy(new_c_data_, c_data_.begin());
  }
  return probs;
}

}  // namespace tavik::asr
