// For tests and benchmarks of ClusterFrequentShots: shots made in memory,
// random libraries with many near matches, and a reference that scores
// every placed shot by the same rules without any index.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server/search/frequent_shots.h"

namespace tavik::server::testing {

// A shot with the given still, action text and hash (none when `hash` is
// unset); no file is looked at.
inline CandidateShotRef MakeShot(const std::string& id, const std::string& still, const std::string& action,
                      std::optional<uint64_t> hash = std::nullopt) {
  db::Video v;
  v.ID = "v";
  CandidateShot s = NewCandidateShot("/nonexistent-folder", v, id, 1, "", 0, 1, 1, action, "");
  s.GridImage = still;
  if (hash) {
    s.HasVisual = true;
    s.VisualHash = *hash;
  }
  return std::make_shared<const CandidateShot>(std::move(s));
}

// Scores every placed shot by the same rules, without any index: one
// clustering per threshold, in the order given. What a pair of shots has
// in common (the same still, the same action, the hash distance, the shared
// character pairs) does not depend on the threshold, so each pair is looked
// at once and scored by every threshold's rules.
inline std::vector<std::vector<std::vector<std::string>>> BruteForce(std::vector<CandidateShotRef> shots,
                                                                     const std::vector<double>& thresholds) {
  std::stable_sort(shots.begin(), shots.end(), [](const auto& a, const auto& b) { return a->ActRunes > b->ActRunes; });
  struct Run {
    double w;
    int bound;
    std::vector<std::vector<std::string>> clusters;
    std::vector<size_t> cluster;  // per placed shot
    std::vector<int> lo, hi;      // per placed shot: the pair window
    std::vector<double> best;     // per cluster, for the current shot
  };
  std::vector<Run> runs;
  for (double threshold : thresholds) {
    const double w = threshold > 0 ? threshold : 0.8;
    runs.push_back({w, static_cast<int>(std::floor((1 - std::max(w, 0.9)) * 64 + 1e-9)), {}, {}, {}, {}, {}});
  }
  std::vector<const CandidateShot*> placed;
  for (const auto& ref : shots) {
    const CandidateShot& s = *ref;
    if (!Comparable(s)) continue;
    const int p = static_cast<int>(s.BigramAct.size());
    for (Run& r : runs) r.best.assign(r.clusters.size(), 0);
    for (size_t k = 0; k < placed.size(); ++k) {
      const CandidateShot* o = placed[k];
      const bool same_still = !o->GridImage.empty() && o->GridImage == s.GridImage;
      const bool texts = s.ActRunes >= 4 && o->ActRunes >= 4;
      const bool same_action = texts && s.CleanAct == o->CleanAct;
      const bool hashes = s.HasVisual && o->HasVisual;
      const int d = hashes ? std::popcount(s.VisualHash ^ o->VisualHash) : 0;
      const int n = static_cast<int>(o->BigramAct.size());
      int shared = -1;  // counted when first needed
      for (Run& r : runs) {
        double u = 0;
        if (same_still) u = 1;
        if (u < 1 && same_action) u = 1;
        if (u < 1 && hashes && d <= r.bound) u = std::max(u, 1 - d / 64.0);
        if (u < 1 && texts && r.lo[k] <= p && p <= r.hi[k]) {
          if (shared < 0) {
            shared = 0;
            for (size_t i = 0, j = 0; i < s.BigramAct.size() && j < o->BigramAct.size();) {
              if (s.BigramAct[i] < o->BigramAct[j]) {
                ++i;
              } else if (o->BigramAct[j] < s.BigramAct[i]) {
                ++j;
              } else {
                ++shared, ++i, ++j;
              }
            }
          }
          if (shared > 0) u = std::max(u, static_cast<double>(shared) / (n + p - shared));
        }
        double& best = r.best[r.cluster[k]];
        best = std::max(best, u);
      }
    }
    for (Run& r : runs) {
      size_t winner = r.clusters.size();
      double score = 0;
      for (size_t c = 0; c < r.best.size(); ++c) {
        if (r.best[c] > score) {
          winner = c;
          score = r.best[c];
        }
      }
      if (winner == r.clusters.size() || score < r.w) {
        winner = r.clusters.size();
        r.clusters.emplace_back();
      }
      r.clusters[winner].push_back(s.ShotID);
      r.cluster.push_back(winner);
      r.lo.push_back(p ? static_cast<int>(std::ceil(r.w * p - 1e-9)) : 0);
      r.hi.push_back(p ? static_cast<int>(std::floor(p / r.w + 1e-9)) : 0);
    }
    placed.push_back(&s);
  }
  std::vector<std::vector<std::vector<std::string>>> out;
  for (Run& r : runs) out.push_back(std::move(r.clusters));
  return out;
}

inline std::vector<std::vector<std::string>> BruteForce(std::vector<CandidateShotRef> shots, double threshold) {
  return std::move(BruteForce(std::move(shots), std::vector<double>{threshold}).front());
}

// Random shots with many near matches: stills from a small pool, hashes a
// few bits from a few bases, actions a character or two away from a few
// base texts over a 30-letter alphabet (and some short ones).
inline std::vector<CandidateShotRef> RandomShots(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> bases(n / 30 + 1);
  for (auto& b : bases) b = rng();
  auto letter = [&] {
    std::string out;
    const char32_t c = 0x4E00 + static_cast<char32_t>(rng() % 30);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  std::vector<std::vector<std::string>> texts(n / 10 + 1);
  for (auto& t : texts) {
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) t.push_back(letter());
  }
  std::vector<CandidateShotRef> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string still = rng() % 4 == 0 ? "s/" + std::to_string(rng() % (n / 20 + 1)) + ".jpg" : "";
    std::vector<std::string> t = texts[rng() % texts.size()];
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) t[rng() % t.size()] = letter();
    std::string action;
    for (const auto& c : t) action += c;
    std::optional<uint64_t> hash;
    if (rng() % 2 == 0) {
      uint64_t h = bases[rng() % bases.size()];
      for (int k = static_cast<int>(rng() % 9); k > 0; --k) h ^= uint64_t{1} << (rng() % 64);
      hash = h;
    }
    out.push_back(MakeShot(std::to_string(i), still, action, hash));
  }
  return out;
}

// Shots built to stress the lookups rather than to look like a library:
// texts over a tiny alphabet (so nearly every pair is common to many texts)
// or a large one (so pairs are rare), from 3 to 60 letters, edited a few letters at a time, with repeats that
// shrink the pair sets; hashes from bases whose 16-bit quarters many shots
// share, with the flipped bits packed into one quarter or spread over all.
inline std::vector<CandidateShotRef> AdversarialShots(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t quarters[4] = {rng(), rng(), rng(), rng()};
  std::vector<uint64_t> bases(n / 40 + 1);
  for (auto& b : bases) {
    b = 0;
    for (int q = 0; q < 4; ++q) b |= (rng() % 3 == 0 ? rng() : quarters[q]) & (uint64_t{0xFFFF} << (16 * q));
  }
  // Letters are single bytes over "abcde", or CJK characters from a large
  // set for a quarter of the base texts, whose pairs are then rare.
  const auto letter = [&](bool rare) {
    if (!rare) return std::string(1, "abcde"[rng() % 5]);
    const char32_t c = 0x4E00 + static_cast<char32_t>(rng() % 3000);
    std::string out;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  struct BaseText {
    std::vector<std::string> letters;
    bool rare;
  };
  std::vector<BaseText> texts(n / 15 + 1);
  for (auto& t : texts) {
    t.rare = rng() % 4 == 0;
    const size_t span = rng() % 4 == 0 ? 58 : 12;
    const size_t len = 3 + rng() % span;
    for (size_t k = 0; k < len; ++k) t.letters.push_back(letter(t.rare));
  }
  std::vector<CandidateShotRef> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const BaseText& base = texts[rng() % texts.size()];
    std::vector<std::string> t = base.letters;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = letter(base.rare); break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), letter(base.rare)); break;
        default: if (t.size() > 1) t.erase(t.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    std::string text;
    for (const auto& l : t) text += l;
    std::optional<uint64_t> hash;
    if (rng() % 3 != 0) {
      uint64_t h = bases[rng() % bases.size()];
      const int bits = static_cast<int>(rng() % 9);
      const int q = static_cast<int>(rng() % 4);
      for (int k = 0; k < bits; ++k) {
        const int bit = rng() % 2 == 0 ? 16 * q + static_cast<int>(rng() % 16) : static_cast<int>(rng() % 64);
        h ^= uint64_t{1} << bit;
      }
      hash = h;
    }
    std::string still = rng() % 6 == 0 ? "s/" + std::to_string(rng() % (n / 10 + 1)) + ".jpg" : "";
    out.push_back(MakeShot(std::to_string(i), still, text, hash));
  }
  return out;
}

}  // namespace tavik::server::testing
