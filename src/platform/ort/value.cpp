/*
 * Creates, owns and reads the runtime's tensors. The factories make an OrtValue through the C API,
 * by wrapping the caller's memory or by allocating, and hand it to a Value, which releases it
 * once. Reading goes through a chain of checks: Type rejects an empty value, Info one that is not
 * a tensor, and DataOf and ReadStrings a wrong element type. Runtime failures come back as Results
 * by way of Check.
 */
#include "platform/ort/value.h"

#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform/ort/internal/c_api.h"
#include "platform/ort/internal/tensor_info.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

namespace {

// Bytes per element of the fixed-size types; 0 for strings and unknowns.
size_t ElementSize(ElementType type) {
  switch (type) {
    case ElementType::kUint8:
    case ElementType::kInt8:
    case ElementType::kBool: return 1;
    case ElementType::kUint16:
    case ElementType::kInt16:
    case ElementType::kFloat16:
    case ElementType::kBfloat16: return 2;
    case ElementType::kFloat:
    case ElementType::kInt32:
    case ElementType::kUint32: return 4;
    case ElementType::kInt64:
    case ElementType::kUint64:
    case ElementType::kDouble:
    case ElementType::kComplex64: return 8;
    case ElementType::kComplex128: return 16;
    case ElementType::kUndefined:
    case ElementType::kString: return 0;
  }
  return 0;
}

// Carries the api pointer because the release function is looked up through it.
struct TensorInfoDeleter {
  const OrtApi* api;
  void operator()(OrtTensorTypeAndShapeInfo* p) const { Fn<kReleaseTensorTypeAndShapeInfo>(api)(p); }
};

}  // namespace

// Copies everything out of the runtime's description, so the result stays valid after info is
// released. The rank is asked for first because the two later calls fill arrays that must already
// have that many entries.
Result<TensorInfo> internal::TensorInfoOf(const OrtApi* api, const OrtTensorTypeAndShapeInfo* info) {
  TensorInfo out;
  CElementType type;
  if (Result<void> r = Check(api, Fn<kGetTensorElementType>(api)(info, &type)); !r) {
    return Fail(r.error());
  }
  out.element_type = static_cast<ElementType>(type);
  size_t rank = 0;
  if (Result<void> r = Check(api, Fn<kGetDimensionsCount>(api)(info, &rank)); !r) {
    return Fail(r.error());
  }
  out.shape.resize(rank);
  if (Result<void> r = Check(api, Fn<kGetDimensions>(api)(info, out.shape.data(), rank)); !r) {
    return Fail(r.error());
  }
  std::vector<const char*> names(rank, nullptr);
  if (Result<void> r = Check(api, Fn<kGetSymbolicDimensions>(api)(info, names.data(), rank)); !r) {
    return Fail(r.error());
  }
  out.symbolic.reserve(rank);
  // A null name becomes "", so symbolic has one entry for each dimension.
  for (const char* n : names) out.symbolic.emplace_back(n != nullptr ? n : "");
  return out;
}

Value::~Value() { Reset(); }

Value::Value(Value&& other) noexcept : api_(other.api_), value_(std::exchange(other.value_, nullptr)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old value has to go before api_ is replaced, since it must be released through the api
    // that made it.
    Reset();
    api_ = other.api_;
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

void Value::Reset() {
  // Clearing the pointer as it is released makes a second Reset, or the destructor after it, do
  // nothing.
  if (value_ != nullptr) Fn<kReleaseValue>(api_)(std::exchange(value_, nullptr));
}

Value Value::Adopt(const OrtApi* api, OrtValue* value) { return Value(api, value); }

// The tensor uses the caller's buffer in place, without a copy, so data must outlive the returned
// Value.
Result<Value> Value::WrapBytes(const MemoryInfo& memory, ElementType type, void* data, size_t bytes,
                               const std::vector<int64_t>& shape) {
  const OrtApi* api = memory.api();
  OrtValue* value = nullptr;
  Result<void> r = Check(api, Fn<kCreateTensorWithDataAsOrtValue>(api)(
                                  memory.get(), data, bytes, shape.data(), shape.size(),
                                  static_cast<CElementType>(type), &value));
  if (!r) return Fail(r.error());
  return Value(api, value);
}

// Makes a tensor in memory from the environment's allocator and fills fixed-size elements with
// zeros. Types without a fixed size, such as strings, are returned as the runtime made them.
Result<Value> Value::Allocate(const Env& env, ElementType type, const std::vector<int64_t>& shape) {
  const OrtApi* api = env.api();
  OrtValue* raw = nullptr;
  Result<void> r = Check(api, Fn<kCreateTensorAsOrtValue>(api)(env.allocator(), shape.data(),
                                                               shape.size(),
                                                               static_cast<CElementType>(type), &raw));
  if (!r) return Fail(r.error());
  // Owned from here on, so the error return below also releases the tensor.
  Value value(api, raw);
  size_t size = ElementSize(type);
  if (size == 0) return value;
  // The runtime leaves fresh memory as it finds it.
  Result<std::pair<void*, size_t>> data = value.DataOf(type);
  if (!data) return Fail(data.error());
  // DataOf counts elements, not bytes: a float tensor of shape [2 3] clears 6 * 4 = 24 bytes. An
  // empty tensor is skipped because its data pointer may be null.
  if (data->second > 0) std::memset(data->first, 0, data->second * size);
  return value;
}

// Checks the element count against the shape before allocating, then copies into the new tensor,
// so data is needed only during the call. Shape [2 3] takes exactly 6 elements.
Result<Value> Value::CopyBytes(const Env& env, ElementType type, const void* data, size_t count,
                               const std::vector<int64_t>& shape) {
  int64_t want = 1;
  for (int64_t d : shape) want *= d;
  // The sign is tested first, as a negative product would turn into a huge number in the cast.
  if (want < 0 || static_cast<size_t>(want) != count) {
    return Fail(Errorf("tensor of shape %s needs %d elements, %d given", FormatShape(shape), want,
                       count));
  }
  Result<Value> value = Value::Allocate(env, type, shape);
  if (!value) return Fail(value.error());
  Result<std::pair<void*, size_t>> dst = value->DataOf(type);
  if (!dst) return Fail(dst.error());
  // With no elements, data may be null, which memcpy does not allow even for zero bytes.
  if (count > 0) std::memcpy(dst->first, data, count * ElementSize(type));
  return value;
}

Result<Value> Value::FromStrings(const Env& env, std::span<const std::string> strings,
                                 const std::vector<int64_t>& shape) {
  Result<Value> value = Value::Allocate(env, ElementType::kString, shape);
  if (!value) return Fail(value.error());
  std::vector<const char*> ptrs;
  ptrs.reserve(strings.size());
  // The pointers borrow from strings, which must stay unchanged until the runtime has copied the
  // text below.
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
  const OrtApi* api = env.api();
  Result<void> r =
      Check(api, Fn<kFillStringTensor>(api)(value->get(), ptrs.data(), ptrs.size()));
  if (!r) return Fail(r.error());
  return value;
}

Result<OnnxType> Value::Type() const {
  // The other readers reach the runtime only after this check, so an empty or moved-from Value
  // gives an error there too.
  if (value_ == nullptr) return Fail("onnxruntime: the value is empty");
  COnnxType type;
  if (Result<void> r = Check(api_, Fn<kGetValueType>(api_)(value_, &type)); !r) {
    return Fail(r.error());
  }
  return static_cast<OnnxType>(type);
}

Result<TensorInfo> Value::Info() const {
  Result<OnnxType> type = Type();
  if (!type) return Fail(type.error());
  if (*type != OnnxType::kTensor) return Fail("onnxruntime: the value is not a tensor");
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (Result<void> r = Check(api_, Fn<kGetTensorTypeAndShape>(api_)(value_, &raw)); !r) {
    return Fail(r.error());
  }
  // From here the description is released on each way out, also when TensorInfoOf fails.
  std::unique_ptr<OrtTensorTypeAndShapeInfo, TensorInfoDeleter> info(raw, {api_});
  return TensorInfoOf(api_, info.get());
}

// Returns the tensor's own memory with its element count. The pointer is borrowed and ends with
// the Value; the type check keeps callers from reading the elements as another type.
Result<std::pair<void*, size_t>> Value::DataOf(ElementType want) const {
  Result<TensorInfo> info = Info();
  if (!info) return Fail(info.error());
  if (info->element_type != want) {
    return Fail(Errorf("onnxruntime: the tensor holds %s, not %s",
                       ElementTypeName(info->element_type), ElementTypeName(want)));
  }
  void* data = nullptr;
  if (Result<void> r = Check(api_, Fn<kGetTensorMutableData>(api_)(value_, &data)); !r) {
    return Fail(r.error());
  }
  return std::pair<void*, size_t>(data, static_cast<size_t>(info->ElementCount()));
}

// The runtime hands over all strings as one run of bytes without separators, plus the offset where
// each starts; this cuts the run back into strings.
Result<std::vector<std::string>> Value::ReadStrings() const {
  Result<TensorInfo> info = Info();
  if (!info) return Fail(info.error());
  if (info->element_type != ElementType::kString) {
    return Fail(Errorf("onnxruntime: the tensor holds %s, not string",
                       ElementTypeName(info->element_type)));
  }
  size_t count = static_cast<size_t>(info->ElementCount());
  size_t bytes = 0;
  if (Result<void> r = Check(api_, Fn<kGetStringTensorDataLength>(api_)(value_, &bytes)); !r) {
    return Fail(r.error());
  }
  std::string all(bytes, '\0');
  std::vector<size_t> offsets(count);
  if (count > 0) {
    Result<void> r = Check(api_, Fn<kGetStringTensorContent>(api_)(value_, all.data(), bytes,
                                                                   offsets.data(), count));
    if (!r) return Fail(r.error());
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // A string ends where the next begins, the last at the end of the bytes. For "ab", "" and "c"
    // the offsets are 0, 2, 2 and the ends 2, 2, 3.
    size_t end = i + 1 < count ? offsets[i + 1] : bytes;
    out.push_back(all.substr(offsets[i], end - offsets[i]));
  }
  return out;
}

}  // namespace tavik::ort
