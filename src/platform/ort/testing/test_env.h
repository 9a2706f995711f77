// One ONNX Runtime environment for a test program, from the library the
// build copies beside the tests.
#pragma once

#include "platform/ort/env.h"

namespace tavik::ort::testing {

// Loaded on first use and kept until the program ends; aborts the program
// with the reason when the library cannot be loaded. Thread-safe.
const Env& EnvForTesting();

}  // namespace tavik::ort::testing
