// A value the runtime reads or produces: in this system always a tensor.
//
//   std::vector<float> samples(512);
//   Result<Value> x = Value::Wrap(env.cpu(), std::span(samples), {1, 512});  // no copy
//   Result<Value> ids = Value::Copy(env, std::span<const int64_t>(tokens), {1, n});
//   Result<Value> out = Value::Allocate(env, ElementType::kFloat, {1, 256});
//   Result<std::span<const float>> v = std::as_const(*out).Data<float>();
//
// A tensor made by Wrap uses the caller's buffer as its data: the buffer must
// stay alive and in place until the Value is released, and whatever the
// runtime writes into the tensor lands there. Every other tensor owns its
// memory. Move-only. Reading one Value from several threads at once is fine
// (the runtime only reads inputs); writing needs the caller's own lock.
#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/ort/env.h"
#include "platform/ort/memory_info.h"
#include "platform/ort/types.h"

extern "C" {
struct OrtValue;
}

namespace tavik::ort {

class Value {
 public:
  // No value; a run fills an empty output with the tensor it allocates.
  Value() = default;
  ~Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // A tensor of `shape` over `data`, without copying. The runtime checks that
  // the buffer holds exactly as many elements as the shape.
  template <Element T>
    requires(!std::is_const_v<T>)
  [[nodiscard]] static Result<Value> Wrap(const MemoryInfo& memory, std::span<T> data,
                                          const std::vector<int64_t>& shape) {
    return WrapBytes(memory, ElementTypeOf<T>::value, data.data(), data.size_bytes(), shape);
  }

  // A tensor in memory of the runtime's, zero-filled unless it holds strings
  // (those start empty).
  [[nodiscard]] static Result<Value> Allocate(const Env& env, ElementType type,
                                              const std::vector<int64_t>& shape);

  // A tensor of the runtime's holding a copy of `data`, which must have as
  // many elements as the shape.
  template <Element T>
  [[nodiscard]] static Result<Value> Copy(const Env& env, std::span<const T> data,
                                          const std::vector<int64_t>& shape) {
    return CopyBytes(env, ElementTypeOf<std::remove_const_t<T>>::value, data.data(), data.size(),
                     shape);
  }

  // A string tensor holding copies of `strings` (any bytes but NUL).
  [[nodiscard]] static Result<Value> FromStrings(const Env& env,
                                                 std::span<const std::string> strings,
                                                 const std::vector<int64_t>& shape);

  // Takes over `value`, which `api` made; null gives an empty Value.
  [[nodiscard]] static Value Adopt(const OrtApi* api, OrtValue* value);

  bool empty() const { return value_ == nullptr; }
  OrtValue* get() const { return value_; }

  [[nodiscard]] Result<OnnxType> Type() const;
  // Element type and shape; fails for an empty value or one that is not a
  // tensor.
  [[nodiscard]] Result<TensorInfo> Info() const;

  // The elements of a tensor of T, in row-major order. Fails when the value
  // is empty, not a tensor, or holds another element type.
  template <Element T>
  [[nodiscard]] Result<std::span<T>> Data() {
    Result<std::pair<void*, size_t>> d = DataOf(ElementTypeOf<T>::value);
    if (!d) return Fail(d.error());
    return std::span<T>(static_cast<T*>(d->first), d->second);
  }
  template <Element T>
  [[nodiscard]] Result<std::span<const T>> Data() const {
    Result<std::pair<void*, size_t>> d = DataOf(ElementTypeOf<T>::value);
    if (!d) return Fail(d.error());
    return std::span<const T>(static_cast<const T*>(d->first), d->second);
  }

  // Copies of the strings of a string tensor, in row-major order.
  [[nodiscard]] Result<std::vector<std::string>> ReadStrings() const;

 private:
  Value(const OrtApi* api, OrtValue* value) : api_(api), value_(value) {}

  static Result<Value> WrapBytes(const MemoryInfo& memory, ElementType type, void* data,
                                 size_t bytes, const std::vector<int64_t>& shape);
  static Result<Value> CopyBytes(const Env& env, ElementType type, const void* data, size_t count,
                                 const std::vector<int64_t>& shape);
  Result<std::pair<void*, size_t>> DataOf(ElementType want) const;
  void Reset();

  const OrtApi* api_ = nullptr;
  OrtValue* value_ = nullptr;
};

}  // namespace tavik::ort
