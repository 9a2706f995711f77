/*
 * Turns the runtime's C session handle into an owned object and runs models through it. Open and
 * FromBytes create the handle and pass it to Finish, which wraps it and has Describe read the
 * names, types and shapes of both sides once. Run and RunInto differ in who supplies the output
 * tensors; both lay their arguments out as C arrays and go through RunRaw, which holds the
 * cancellation logic. Failed runtime statuses become Result errors through Check. A run keeps its
 * working data in locals, so overlapping runs share only members that none of them changes.
 */
#include "platform/ort/session.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "platform/ort/internal/c_api.h"
#include "platform/ort/internal/tensor_info.h"
#include "platform/ort/run_options.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

namespace {

// A small array on the stack, on the heap only past kInline elements, so
// that the repeated small runs of the voice-activity model allocate nothing.
template <typename T, size_t kInline = 8>
class Scratch {
 public:
  // Up to 8 elements stay in inline_; with n = 9 data_ is pointed at heap_ instead. Both start out
  // zeroed, so pointer elements are null until set. There is no bounds check.
  explicit Scratch(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  // data_ may point into the object itself, so a copied Scratch would use the original's inline_.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
  T* data_ = inline_.data();
};

// A string the runtime allocated with `allocator`, freed with it.
class AllocatedString {
 public:
  AllocatedString(const OrtApi* api, OrtAllocator* allocator) : api_(api), allocator_(allocator) {}
  // Runs on every way out of a scope, early error returns included. A destructor cannot return an
  // error, so the status of the free is dropped; p_ is null when the runtime never wrote a string.
  ~AllocatedString() {
    if (p_ != nullptr) (void)Check(api_, Fn<kAllocatorFree>(api_)(allocator_, p_));
  }
  AllocatedString(const AllocatedString&) = delete;
  AllocatedString& operator=(const AllocatedString&) = delete;
  char** out() { return &p_; }
  std::string str() const { return p_ != nullptr ? std::string(p_) : std::string(); }
  bool null() const { return p_ == nullptr; }

 private:
  const OrtApi* api_;
  OrtAllocator* allocator_;
  char* p_ = nullptr;
};

// Carries the api because the release function is reached through its table, and unique_ptr hands
// the deleter nothing but the pointer. unique_ptr skips the call for null.
struct TypeInfoDeleter {
  const OrtApi* api;
  void operator()(OrtTypeInfo* p) const { Fn<kReleaseTypeInfo>(api)(p); }
};

struct MetadataDeleter {
  const OrtApi* api;
  void operator()(OrtModelMetadata* p) const { Fn<kReleaseModelMetadata>(api)(p); }
};

using NameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using TypeInfoFn = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);
using CountFn = OrtStatus* (*)(const OrtSession*, size_t*);

// Reads one side of the model. The three getters come in as function pointers, so one loop serves
// inputs and outputs alike. The index i is the runtime's own, which gives the vector the model's
// order; the first failure discards what was gathered.
Result<std::vector<ValueInfo>> DescribeSide(const OrtApi* api, OrtAllocator* allocator,
                                            const OrtSession* session, CountFn count_fn,
                                            NameFn name_fn, TypeInfoFn type_fn) {
  size_t count = 0;
  if (Result<void> r = Check(api, count_fn(session, &count)); !r) return Fail(r.error());
  std::vector<ValueInfo> out(count);
  for (size_t i = 0; i < count; ++i) {
    AllocatedString name(api, allocator);
    if (Result<void> r = Check(api, name_fn(session, i, allocator, name.out())); !r) {
      return Fail(r.error());
    }
    out[i].name = name.str();
    OrtTypeInfo* raw = nullptr;
    if (Result<void> r = Check(api, type_fn(session, i, &raw)); !r) return Fail(r.error());
    // Must live to the end of the pass: tensor below points into it, and TensorInfoOf still reads
    // through that pointer.
    std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> type_info(raw, {api});
    COnnxType type;
    if (Result<void> r = Check(api, Fn<kGetOnnxTypeFromTypeInfo>(api)(type_info.get(), &type)); !r) {
      return Fail(r.error());
    }
    // The cast keeps the number, so OnnxType has to use the same values as the C enum.
    out[i].type = static_cast<OnnxType>(type);
    // Sequences, maps and the like have no single element type and shape; they keep name and type,
    // and tensor stays at its default.
    if (out[i].type != OnnxType::kTensor) continue;
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // borrowed from type_info
    if (Result<void> r = Check(api, Fn<kCastTypeInfoToTensorInfo>(api)(type_info.get(), &tensor));
        !r) {
      return Fail(r.error());
    }
    if (tensor == nullptr) continue;
    Result<TensorInfo> info = TensorInfoOf(api, tensor);
    if (!info) return Fail(info.error());
    out[i].tensor = std::move(*info);
  }
  return out;
}

// A linear scan with an exact, case-sensitive match. The pointer leads into the session's vector
// and is valid only as long as that vector is.
const ValueInfo* FindByName(const std::vector<ValueInfo>& infos, std::string_view name) {
  for (const ValueInfo& info : infos) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

}  // namespace

Result<Session> Session::Open(const Env& env, const std::string& path,
                              const SessionOptions* options) {
  // Declared outside the if so that default options live until the create call below has read
  // them.
  std::optional<SessionOptions> defaults;
  if (options == nullptr) {
    Result<SessionOptions> made = SessionOptions::Create(env);
    if (!made) return Fail(made.error());
    defaults.emplace(std::move(*made));
    options = &*defaults;
  }
  OrtSession* session = nullptr;
  Result<void> r = Check(env.api(), Fn<kCreateSession>(env.api())(env.get(), path.c_str(),
                                                                  options->get(), &session));
  if (!r) return Fail(r.error());
  return Finish(env, session);
}

Result<Session> Session::FromBytes(const Env& env, std::string_view model,
                                   const SessionOptions* options) {
  std::optional<SessionOptions> defaults;
  if (options == nullptr) {
    Result<SessionOptions> made = SessionOptions::Create(env);
    if (!made) return Fail(made.error());
    defaults.emplace(std::move(*made));
    options = &*defaults;
  }
  OrtSession* session = nullptr;
  Result<void> r =
      Check(env.api(), Fn<kCreateSessionFromArray>(env.api())(env.get(), model.data(), model.size(),
                                                              options->get(), &session));
  if (!r) return Fail(r.error());
  return Finish(env, session);
}

Result<Session> Session::Finish(const Env& env, OrtSession* raw) {
  // Wrapping comes first: if Describe fails, the destructor of this local releases the handle.
  Session session(env.api(), env.allocator(), raw);
  if (Result<void> r = session.Describe(); !r) return Fail(r.error());
  return session;
}

// Both sides are read before either member is set, so a failure leaves the session's lists as they
// were.
Result<void> Session::Describe() {
  Result<std::vector<ValueInfo>> in =
      DescribeSide(api_, allocator_, session_, Fn<kSessionGetInputCount>(api_),
                   Fn<kSessionGetInputName>(api_), Fn<kSessionGetInputTypeInfo>(api_));
  if (!in) return Fail(in.error());
  Result<std::vector<ValueInfo>> out =
      DescribeSide(api_, allocator_, session_, Fn<kSessionGetOutputCount>(api_),
                   Fn<kSessionGetOutputName>(api_), Fn<kSessionGetOutputTypeInfo>(api_));
  if (!out) return Fail(out.error());
  inputs_ = std::move(*in);
  outputs_ = std::move(*out);
  return {};
}

Session::~Session() {
  if (session_ != nullptr) Fn<kReleaseSession>(api_)(session_);
}

Session::Session(Session&& other) noexcept
    : api_(other.api_),
      allocator_(other.allocator_),
      session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  // Without this check a self-move would release the handle and then store it again, to be
  // released a second time by the destructor.
  if (this != &other) {
    if (session_ != nullptr) Fn<kReleaseSession>(api_)(session_);
    api_ = other.api_;
    allocator_ = other.allocator_;
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

const ValueInfo* Session::FindInput(std::string_view name) const {
  return FindByName(inputs_, name);
}

const ValueInfo* Session::FindOutput(std::string_view name) const {
  return FindByName(outputs_, name);
}

Result<ModelMetadata> Session::Metadata() const {
  OrtModelMetadata* raw = nullptr;
  if (Result<void> r = Check(api_, Fn<kSessionGetModelMetadata>(api_)(session_, &raw)); !r) {
    return Fail(r.error());
  }
  std::unique_ptr<OrtModelMetadata, MetadataDeleter> meta(raw, {api_});
  ModelMetadata out;
  using StringFn = OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char**);
  const std::pair<StringFn, std::string*> strings[] = {
      {Fn<kModelMetadataGetProducerName>(api_), &out.producer_name},
      {Fn<kModelMetadataGetGraphName>(api_), &out.graph_name},
      {Fn<kModelMetadataGetDomain>(api_), &out.domain},
      {Fn<kModelMetadataGetDescription>(api_), &out.description},
  };
  for (const auto& [fn, field] : strings) {
    AllocatedString s(api_, allocator_);
    if (Result<void> r = Check(api_, fn(meta.get(), allocator_, s.out())); !r) {
      return Fail(r.error());
    }
    *field = s.str();
  }
  if (Result<void> r = Check(api_, Fn<kModelMetadataGetVersion>(api_)(meta.get(), &out.version));
      !r) {
    return Fail(r.error());
  }

  char** keys = nullptr;
  int64_t count = 0;
  if (Result<void> r = Check(api_, Fn<kModelMetadataGetCustomMetadataMapKeys>(api_)(
                                       meta.get(), allocator_, &keys, &count));
      !r) {
    return Fail(r.error());
  }
  // Every key and then the array go back to the allocator, also on failure.
  std::vector<std::unique_ptr<AllocatedString>> owned;
  owned.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // push_back needs movable elements; AllocatedString can be neither copied nor moved, so it
    // sits behind a pointer.
    owned.push_back(std::make_unique<AllocatedString>(api_, allocator_));
    *owned.back()->out() = keys[i];
  }
  if (keys != nullptr) (void)Check(api_, Fn<kAllocatorFree>(api_)(allocator_, keys));
  for (const auto& key : owned) {
    std::string name = key->str();
    AllocatedString value(api_, allocator_);
    Result<void> r = Check(api_, Fn<kModelMetadataLookupCustomMetadataMap>(api_)(
                                     meta.get(), allocator_, name.c_str(), value.out()));
    if (!r) return Fail(r.error());
    out.custom.emplace(std::move(name), value.str());
  }
  return out;
}

// The common path of Run and RunInto. outputs needs one slot per output name: a null slot receives
// a tensor the runtime allocates, a non-null one is written in place.
Result<void> Session::RunRaw(std::span<const Input> inputs,
                             std::span<const char* const> output_names, OrtValue** outputs,
                             std::stop_token stop) const {
  if (stop.stop_requested()) return Fail(ErrCanceled);
  Scratch<const char*> in_names(inputs.size());
  Scratch<const OrtValue*> in_values(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    in_names[i] = inputs[i].name.c_str();
    in_values[i] = inputs[i].value.get();
  }

  // The terminate flag stays set once raised, so a callback that raises it
  // covers a stop that lands before the run starts as well as one during it.
  // Each run gets options of its own: the flag must not end other runs.
  std::optional<RunOptions> run_options;
  if (stop.stop_possible()) {
    OrtRunOptions* raw = nullptr;
    if (Result<void> r = Check(api_, Fn<kCreateRunOptions>(api_)(&raw)); !r) {
      return Fail(r.error());
    }
    run_options.emplace(RunOptions(api_, raw));
  }
  auto terminate = [&run_options] { (void)run_options->Terminate(); };  // fails only without options
  // Declared after run_options, so it is destroyed first on every path and terminate never meets
  // options that are gone.
  std::optional<std::stop_callback<decltype(terminate)>> on_stop;
  // If stop was requested since the check at the top, the constructor calls terminate right here,
  // and the run below starts with the flag set.
  if (run_options) on_stop.emplace(stop, terminate);

  OrtStatus* status = Fn<kRun>(api_)(session_, run_options ? run_options->get() : nullptr,
                                     in_names.data(), in_values.data(), inputs.size(),
                                     output_names.data(), output_names.size(), outputs);
  // Waits for a terminate that is running on another thread, and afterwards none can start.
  on_stop.reset();
  // A run that finished keeps its result even if stop came meanwhile, and a failure without a stop
  // keeps the runtime's own message. Any failure after a stop request counts as cancelled.
  if (status != nullptr && stop.stop_requested()) {
    Status terminated(api_, status);  // says less than ErrCanceled does
    return Fail(ErrCanceled);
  }
  return Check(api_, status);
}

Result<std::vector<Value>> Session::Run(std::span<const Input> inputs,
                                        std::span<const NameRef> output_names,
                                        std::stop_token stop) const {
  std::vector<const char*> names(output_names.size());
  for (size_t i = 0; i < output_names.size(); ++i) names[i] = output_names[i].c_str();
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  if (Result<void> r = RunRaw(inputs, names, raw.data(), std::move(stop)); !r) {
    return Fail(r.error());
  }
  std::vector<Value> out;
  out.reserve(raw.size());
  for (OrtValue* v : raw) out.push_back(Value::Adopt(api_, v));
  return out;
}

Result<void> Session::RunInto(std::span<const Input> inputs, std::span<const Output> outputs,
                              std::stop_token stop) const {
  Scratch<const char*> names(outputs.size());
  Scratch<OrtValue*> raw(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    names[i] = outputs[i].name.c_str();
    // Null for an empty value, which is how the runtime knows to allocate.
    raw[i] = outputs[i].value.get();
  }
  if (Result<void> r = RunRaw(inputs, std::span<const char* const>(names.data(), outputs.size()),
                              raw.data(), std::move(stop));
      !r) {
    return Fail(r.error());
  }
  // Only outputs that were empty take over a new tensor. For the others raw[i] is the pointer
  // their Value already holds, and adopting it would give it two owners.
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].value.empty()) outputs[i].value = Value::Adopt(api_, raw[i]);
  }
  return {};
}

}  // namespace tavik::ort
