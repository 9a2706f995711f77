// Reading a TensorInfo from the runtime's type-and-shape record, shared by
// values and sessions.
#pragma once

#include "base/error.h"
#include "platform/ort/internal/c_api.h"
#include "platform/ort/types.h"

namespace tavik::ort::internal {

[[nodiscard]] Result<TensorInfo> TensorInfoOf(const OrtApi* api,
                                              const OrtTensorTypeAndShapeInfo* info);

}  // namespace tavik::ort::internal
