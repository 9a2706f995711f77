// Vocabulary shared by the ONNX Runtime layer: element and value types,
// option enums, and what a session says about one of its inputs or outputs.
// The numeric values are the C API's own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavik::ort {

enum class ElementType : int {
  kUndefined = 0,
  kFloat = 1,
  kUint8 = 2,
  kInt8 = 3,
  kUint16 = 4,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
  kString = 8,
  kBool = 9,
  kFloat16 = 10,
  kDouble = 11,
  kUint32 = 12,
  kUint64 = 13,
  kComplex64 = 14,
  kComplex128 = 15,
  kBfloat16 = 16,
};

enum class OnnxType : int {
  kUnknown = 0,
  kTensor = 1,
  kSequence = 2,
  kMap = 3,
  kOpaque = 4,
  kSparseTensor = 5,
  kOptional = 6,
};

enum class LoggingLevel : int { kVerbose = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

enum class GraphOptimizationLevel : int {
  kDisableAll = 0,
  kBasic = 1,
  kExtended = 2,
  kLayout = 3,
  kAll = 99,
};

enum class ExecutionMode : int { kSequential = 0, kParallel = 1 };

enum class ErrorCode : int {
  kOk = 0,
  kFail = 1,
  kInvalidArgument = 2,
  kNoSuchFile = 3,
  kNoModel = 4,
  kEngineError = 5,
  kRuntimeException = 6,
  kInvalidProtobuf = 7,
  kModelLoaded = 8,
  kNotImplemented = 9,
  kInvalidGraph = 10,
  kEpFail = 11,
  kModelLoadCanceled = 12,
  kModelRequiresCompilation = 13,
  kNotFound = 14,
  kDeviceReset = 15,
};

// The element type of tensors whose data is a T: the numeric types and bool
// (one byte per element, as the runtime stores it).
template <typename T>
struct ElementTypeOf;
template <> struct ElementTypeOf<float> { static constexpr ElementType value = ElementType::kFloat; };
template <> struct ElementTypeOf<double> { static constexpr ElementType value = ElementType::kDouble; };
template <> struct ElementTypeOf<int8_t> { static constexpr ElementType value = ElementType::kInt8; };
template <> struct ElementTypeOf<uint8_t> { static constexpr ElementType value = ElementType::kUint8; };
template <> struct ElementTypeOf<int16_t> { static constexpr ElementType value = ElementType::kInt16; };
template <> struct ElementTypeOf<uint16_t> { static constexpr ElementType value = ElementType::kUint16; };
template <> struct ElementTypeOf<int32_t> { static constexpr ElementType value = ElementType::kInt32; };
template <> struct ElementTypeOf<uint32_t> { static constexpr ElementType value = ElementType::kUint32; };
template <> struct ElementTypeOf<int64_t> { static constexpr ElementType value = ElementType::kInt64; };
template <> struct ElementTypeOf<uint64_t> { static constexpr ElementType value = ElementType::kUint64; };
template <> struct ElementTypeOf<bool> { static constexpr ElementType value = ElementType::kBool; };
static_assert(sizeof(bool) == 1, "tensors of bool are one byte per element");

template <typename T>
concept Element = requires { ElementTypeOf<std::remove_const_t<T>>::value; };

// ONNX's name of the type, as in "tensor(float)": "float", "int64", "bool", ...
std::string_view ElementTypeName(ElementType type);

// Dimensions in square brackets separated by single spaces: "[1 93 25055]".
std::string FormatShape(std::span<const int64_t> shape);

// A tensor's element type and shape. In a session's description a dimension
// the model leaves open is -1, and `symbolic` holds its name ("N"), or "" for
// fixed and unnamed dimensions.
struct TensorInfo {
  ElementType element_type = ElementType::kUndefined;
  std::vector<int64_t> shape;
  std::vector<std::string> symbolic;

  // The product of the dimensions; meaningless while one is open.
  int64_t ElementCount() const;
};

// One input or output of a session. `tensor` is filled only when `type` is
// kTensor.
struct ValueInfo {
  std::string name;
  OnnxType type = OnnxType::kUnknown;
  TensorInfo tensor;
};

}  // namespace tavik::ort
