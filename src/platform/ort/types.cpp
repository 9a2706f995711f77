/*
 * Turns element types and shapes into text for messages, and counts a tensor's elements.
 */
#include "platform/ort/types.h"

namespace tavik::ort {

std::string_view ElementTypeName(ElementType type) {
  // No default case, so a compiler that checks switches over enums can point out a missing
  // enumerator. Values cast from the runtime that match none fall through to the end.
  switch (type) {
    case ElementType::kUndefined: return "undefined";
    case ElementType::kFloat: return "float";
    case ElementType::kUint8: return "uint8";
    case ElementType::kInt8: return "int8";
    case ElementType::kUint16: return "uint16";
    case ElementType::kInt16: return "int16";
    case ElementType::kInt32: return "int32";
    case ElementType::kInt64: return "int64";
    case ElementType::kString: return "string";
    case ElementType::kBool: return "bool";
    case ElementType::kFloat16: return "float16";
    case ElementType::kDouble: return "double";
    case ElementType::kUint32: return "uint32";
    case ElementType::kUint64: return "uint64";
    case ElementType::kComplex64: return "complex64";
    case ElementType::kComplex128: return "complex128";
    case ElementType::kBfloat16: return "bfloat16";
  }
  return "unknown";  // newer types the runtime may report
}

std::string FormatShape(std::span<const int64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(shape[i]);
  }
  out += ']';
  return out;
}

// Starting at 1 makes a scalar, whose shape is empty, count as one element; [2 3] gives 6 and any
// zero dimension gives 0.
int64_t TensorInfo::ElementCount() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

}  // namespace tavik::ort
