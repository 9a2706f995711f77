/*
 * Writes a Config as one JSON object by pairing the fields that Boost.PFR finds in declared order
 * with a list of names kept by hand. The two are matched by position alone, and json::Codec then
 * encodes the value according to its type.
 */
#include "config/settings_json.h"

#include <array>
#include <string_view>

#include <boost/pfr.hpp>

#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace tavik::config {

namespace {

// In declared order; Boost.Describe stops at 52 members, so the names are
// listed here and checked against the record's field count below.
constexpr std::array<std::string_view, 53> kFieldNames = {
    "Addr", "AdminToken", "MCPAuth", "FrameInterval", "NoVLM", "VLMBaseURL", "VLMAPIKey", "VLMModel",
    "VLMCustomPrompt", "VLMConcurrency", "IndexConcurrency", "ASRBin", "ASRModelDir", "ASRLocalModel",
    "ASRBackend", "ASREngine", "ASRBaseURL", "ASRAPIKey", "ASRModel", "EmbedBackend", "EmbedModel",
    "EmbedBaseURL", "EmbedAPIKey", "EmbedOnnxLib", "EmbedCacheDir", "ClipBackend", "ClipModel", "ClipCacheDir",
    "ClipTextQuery", "MultimodalBackend", "MultimodalModel", "MultimodalDim", "MultimodalModelDir",
    "MultimodalAudio", "VisualLevel", "VectorEngine", "AutoDescribe", "DescribeIdleWindow",
    "DescribeIdleLimitIndex", "DescribeLLMBaseURL", "DescribeLLMAPIKey", "DescribeLLMModel", "DescribeFramework",
    "DescribeFrameworks", "SceneDetectThresh", "SearchSemanticMin", "SearchVisualMin", "SimilarityThreshold",
    "AdSyncDisabled", "AdSyncInterval", "AdSyncLookbackDays", "AdSyncGoogleVideo", "UpdateURL",
};
// Compares the counts only. Two swapped names would still compile, so the list must follow the
// order of Config exactly.
static_assert(boost::pfr::tuple_size_v<Config> == kFieldNames.size(),
              "a field of config::Config is missing from kFieldNames");

}  // namespace

std::string SettingsJSON(const Config& cfg) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // The index i links value and name: field 0 goes out as "Addr", field 2 as "MCPAuth" with a
  // nested object.
  boost::pfr::for_each_field(cfg, [&](const auto& field, size_t i) {
    w.Key(kFieldNames[i]);
    // decltype gives a const reference; decay strips it so that the codec of the plain type is
    // chosen.
    json::Codec<std::decay_t<decltype(field)>>::Encode(w, field);
  });
  w.EndObject();
  return out;
}

}  // namespace tavik::config
