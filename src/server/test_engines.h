// Fake engines for this component's tests: constructors that count their
// calls and engines that record their close and destruction.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "embedding/call_guard.h"
#include "embedding/engine.h"
#include "server/core/engine_cache.h"

namespace tavik::server::testing {

// What the fakes went through: "build text", "build clip" or "build mm" for
// each constructor call, then by engine name "closed <name>", "closed twice
// <name>" and "destroyed <name>".
class Journal {
 public:
  // Takes the string by value and moves it in under the lock, so engines on several threads can
  // write; the entries stand in the order the lock was won.
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a test can walk it while engines are still adding
  // entries.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Compares whole strings: "closed a" does not match "closed twice a" or "closed ab".
  int Count(const std::string& event) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// What every fake engine shares: its name, its journal entries, and calls
// that fail once it was closed.
class Life {
 public:
  // Keeps a reference to the journal, which must outlive the engine because the destructor still
  // writes to it.
  Life(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  // Noted whether or not the engine was closed, so an engine dropped without Close shows as
  // "destroyed" with no "closed" before it.
  ~Life() { j_.Note("destroyed " + name_); }
  // exchange returns the old flag, so of several concurrent closes just one counts as the first. A
  // repeated close adds two entries, "closed twice <name>" and another "closed <name>": after two
  // closes Count("closed <name>") is 2 and Count("closed twice <name>") is 1. Closing again is
  // journalled, not reported as an error.
  Result<void> Closed() {
    if (closed_.exchange(true)) j_.Note("closed twice " + name_);
    j_.Note("closed " + name_);
    return {};
  }
  // Fails a call made after Close.
  Result<void> Usable() const {
    // Looks at the flag only at the start of a call; a Close that comes after this check does not
    // stop the call already running.
    if (closed_.load()) return Fail(embedding::ErrEngineClosed);
    return {};
  }
  const std::string& Name() const { return name_; }

 private:
  Journal& j_;
  const std::string name_;
  // Atomic because embedding calls read it without a lock while another thread may close the
  // engine.
  std::atomic<bool> closed_{false};
};

// A text engine without Close (the remote one).
class FakeText : public embedding::Embedder {
 public:
  FakeText(Journal& j, std::string name) : life_(j, std::move(name)) {}
  // Must agree with the two-element vectors returned below.
  int Dim() const override { return 2; }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    // One entry per text, the same whatever the text says: three texts give three equal entries,
    // and an empty span gives an empty result.
    return embedding::DocumentVectors(texts.size(), {{1, 0}});
  }
  Result<embedding::Vector> EmbedQuery(std::string_view, const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return embedding::Vector{1, 0};
  }
  std::string Name() const override { return life_.Name(); }

 protected:
  // Protected, not private, so that FakeClosingText can close the same Life that the inherited
  // calls check.
  Life life_;
};

// The local text engine: with Close.
class FakeClosingText final : public FakeText, public embedding::Closer {
 public:
  using FakeText::FakeText;
  // Sets the flag that the inherited EmbedDocuments and EmbedQuery check, so both fail with
  // ErrEngineClosed from then on.
  Result<void> Close() override { return life_.Closed(); }
};

// Answers images and texts with {0, 1}, while the text fakes answer {1, 0}. Their dot product is
// 0, so a test can tell which engine a vector came from even though both have dimension 2.
class FakeClip final : public embedding::VisualEmbedder {
 public:
  FakeClip(Journal& j, std::string name) : life_(j, std::move(name)) {}
  int Dim() const override { return 2; }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return std::vector<embedding::Vector>(paths.size(), {0, 1});
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return std::vector<embedding::Vector>(texts.size(), {0, 1});
  }
  std::string Name() const override { return life_.Name(); }
  Result<void> Close() override { return life_.Closed(); }

 private:
  Life life_;
};

// Answers with {1, 1}, which differs from both the text fakes' {1, 0} and the clip fake's {0, 1}.
class FakeMultimodal final : public embedding::MultimodalEmbedder {
 public:
  FakeMultimodal(Journal& j, std::string name) : life_(j, std::move(name)) {}
  int Dim() const override { return 2; }
  std::string Name() const override { return life_.Name(); }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return embedding::DocumentVectors(texts.size(), {{1, 1}});
  }
  Result<embedding::Vector> EmbedQuery(std::string_view, const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return embedding::Vector{1, 1};
  }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return std::vector<embedding::Vector>(paths.size(), {1, 1});
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const override {
    if (auto r = life_.Usable(); !r) return Fail(r.error());
    return std::vector<embedding::Vector>(texts.size(), {1, 1});
  }
  Result<std::vector<embedding::Vector>> EmbedAudioFile(const std::string&,
                                                        std::span<const embedding::AudioSpan> spans,
                                                        const Context&) const override {
    // One vector per requested span; the path is ignored, so a test needs no audio file on disk.
    return std::vector<embedding::Vector>(spans.size(), {1, 1});
  }
  Result<std::vector<embedding::Vector>> EmbedAudios(std::span<const std::vector<float>> clips,
                                                     const Context&) const override {
    return std::vector<embedding::Vector>(clips.size(), {1, 1});
  }
  // Says yes to whatever medium is asked about, so a test cannot use this fake for an engine that
  // lacks one.
  bool Embeds(embedding::Medium) const override { return true; }
  Result<void> Close() override { return life_.Closed(); }

 private:
  Life life_;
};

// Fake constructors that follow the components' rules: "" and "off" build
// nothing; "local" ("gemma", "http" for text without Close) builds an
// engine named after the model; anything else fails as the component does.
// Every call is journalled as "build <kind>".
inline EngineFactories Counting(Journal& j) {
  EngineFactories f;
  // The lambdas hold the journal by reference and pass it on to the engines, so it must outlive
  // the factories as well as what they build.
  f.text = [&j](const config::Config& c) -> Result<std::unique_ptr<embedding::Embedder>> {
    // Noted before the backend is looked at, so calls that build nothing or fail are counted as
    // well.
    j.Note("build text");
    // A null engine inside a successful result means "switched off", which is different from a
    // failure; callers have to check for both.
    if (c.EmbedBackend.empty() || c.EmbedBackend == "off") return nullptr;
    // The name carries the kind and the model: model "a" gives "text:a", so its close appears in
    // the journal as "closed text:a".
    if (c.EmbedBackend == "local") return std::make_unique<FakeClosingText>(j, "text:" + c.EmbedModel);
    if (c.EmbedBackend == "http") return std::make_unique<FakeText>(j, "http:" + c.EmbedModel);
    return Fail(Errorf("embedding: 未知后端 %q（可选 off/local/http）", c.EmbedBackend));
  };
  f.clip = [&j](const config::Config& c) -> Result<std::unique_ptr<embedding::VisualEmbedder>> {
    j.Note("build clip");
    if (c.ClipBackend.empty() || c.ClipBackend == "off") return nullptr;
    if (c.ClipBackend == "local") return std::make_unique<FakeClip>(j, "clip:" + c.ClipModel);
    return Fail(Errorf("clip: 未知后端 %q（可选 off/local）", c.ClipBackend));
  };
  f.multimodal = [&j](const config::Config& c) -> Result<std::unique_ptr<embedding::MultimodalEmbedder>> {
    j.Note("build mm");
    if (c.MultimodalBackend.empty() || c.MultimodalBackend == "off") return nullptr;
    // Checked after "off" but before the backend name: model "broken" fails as a missing model
    // file under whatever backend is set, yet still builds nothing when the backend is off.
    if (c.MultimodalModel == "broken") return Fail("multimodal: 模型文件缺失");
    if (c.MultimodalBackend == "gemma") {
      // The configured dimension is part of the name, so a change of dimension alone shows in the
      // journal: model "a" with 256 gives "mm:a/256". Dim() still answers 2.
      return std::make_unique<FakeMultimodal>(j, Sprintf("mm:%s/%d", c.MultimodalModel, c.MultimodalDim));
    }
    return Fail(Errorf("multimodal: 未知后端 %q（可选 off/gemma）", c.MultimodalBackend));
  };
  return f;
}

}  // namespace tavik::server::testing
