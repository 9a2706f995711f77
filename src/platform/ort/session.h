// A loaded model and its runs.
//
//   Result<Session> s = Session::Open(env, "vad.onnx", &options);
//   Value x = ...;
//   Result<std::vector<Value>> out = s->Run({{"x", x}}, {"prob"}, stop);  // runtime allocates
//   Value prob = ...;                                                     // or: preallocated
//   Result<void> r = s->RunInto({{"x", x}}, {{"prob", prob}});
//
// A Session is immutable after Open: its description (inputs, outputs) is
// read once, and Run, RunInto and Metadata may be called from any number of
// threads at once (the runtime runs one session concurrently). The Env it was
// opened with must outlive it. Move-only.
//
// Cancellation: a run given a stop token stops soon after stop is requested
// and then fails with ErrCanceled (base/context.h), also when stop was
// requested before the call, in which case the model is not run. A run that
// completes before the runtime notices the stop succeeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ort/env.h"
#include "platform/ort/session_options.h"
#include "platform/ort/types.h"
#include "platform/ort/value.h"

extern "C" {
struct OrtSession;
}

namespace tavik::ort {

// A NUL-terminated name borrowed for one call. Made from a literal or a
// std::string that outlives the call; never from a temporary string.
class NameRef {
 public:
  NameRef(const char* name) : name_(name) {}
  NameRef(const std::string& name) : name_(name.c_str()) {}
  NameRef(std::string&&) = delete;
  const char* c_str() const { return name_; }

 private:
  const char* name_;
};

struct Input {
  NameRef name;
  const Value& value;
};

// An output of RunInto: a tensor in `value` is written in place and must
// have the output's element type and shape; an empty `value` receives the
// tensor the runtime allocates.
struct Output {
  NameRef name;
  Value& value;
};

// What the model file says about itself. `custom` is its metadata_props.
struct ModelMetadata {
  std::string producer_name;
  std::string graph_name;
  std::string domain;
  std::string description;
  int64_t version = 0;
  std::map<std::string, std::string> custom;
};

class Session {
 public:
  // Without options the runtime's defaults apply. Errors are the runtime's
  // (a missing file, a file that is not a model, an unsupported operator).
  [[nodiscard]] static Result<Session> Open(const Env& env, const std::string& path,
                                            const SessionOptions* options = nullptr);
  // The model from memory; `model` may be released once this returns.
  [[nodiscard]] static Result<Session> FromBytes(const Env& env, std::string_view model,
                                                 const SessionOptions* options = nullptr);

  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // In the model's order.
  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  // Null when there is no such name.
  const ValueInfo* FindInput(std::string_view name) const;
  const ValueInfo* FindOutput(std::string_view name) const;

  [[nodiscard]] Result<ModelMetadata> Metadata() const;

  // Runs the model and returns the named outputs, in the order asked for,
  // allocated by the runtime.
  [[nodiscard]] Result<std::vector<Value>> Run(std::span<const Input> inputs,
                                               std::span<const NameRef> output_names,
                                               std::stop_token stop = {}) const;
  [[nodiscard]] Result<std::vector<Value>> Run(std::initializer_list<Input> inputs,
                                               std::initializer_list<NameRef> output_names,
                                               std::stop_token stop = {}) const {
    return Run(std::span(inputs), std::span(output_names), std::move(stop));
  }

  // Runs the model into `outputs` (see Output). Without a stop token that can
  // fire, a run allocates nothing beyond what the runtime itself does.
  [[nodiscard]] Result<void> RunInto(std::span<const Input> inputs,
                                     std::span<const Output> outputs,
                                     std::stop_token stop = {}) const;
  [[nodiscard]] Result<void> RunInto(std::initializer_list<Input> inputs,
                                     std::initializer_list<Output> outputs,
                                     std::stop_token stop = {}) const {
    return RunInto(std::span(inputs), std::span(outputs), std::move(stop));
  }

 private:
  Session(const OrtApi* api, OrtAllocator* allocator, OrtSession* session)
      : api_(api), allocator_(allocator), session_(session) {}

  static Result<Session> Finish(const Env& env, OrtSession* session);
  Result<void> Describe();
  Result<void> RunRaw(std::span<const Input> inputs, std::span<const char* const> output_names,
                      OrtValue** outputs, std::stop_token stop) const;

  const OrtApi* api_;
  OrtAllocator* allocator_;
  OrtSession* session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

}  // namespace tavik::ort
