// Our own declarations of the part of the ONNX Runtime C API that tavik uses.
//
// The runtime is loaded with dlopen, so nothing here is linked: the library
// hands out one table of function pointers (OrtApi), a flat array whose slot
// i sits at offset 8·i and which only ever grows at its end. Each function is
// reached through its slot number with the signature declared beside it.
// The calling convention on Linux is the plain C ABI; enums are 4-byte ints;
// a function returning OrtStatus* reports success as NULL.
//
// Only slots present in C API version 29 are declared, which is the version
// we ask the library for.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque types: code here only passes pointers to them. They sit outside the namespace so that the
// forward declarations in the public headers name the same types.
struct OrtApi;
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtModelMetadata;

// The entry point the library exports. The order of the two members is part of the ABI, so they
// must not be swapped. Library::Load takes a null from GetApi to mean that the runtime is too old.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

}  // extern "C"

namespace tavik::ort::internal {

// library.cpp asserts at compile time that this equals kMinApiVersion, so the two must be raised
// together. Load also prints it as the minor number of the oldest release it accepts, "1.29".
inline constexpr uint32_t kApiVersion = 29;
inline constexpr const char* kApiBaseSymbol = "OrtGetApiBase";

// C enums of the API, by value.
enum class CErrorCode : int {};
// Enums without enumerators but with a fixed underlying type can hold any int, so callers convert
// with static_cast, as Env::Create does for its logging level. Being separate types, they keep one
// kind of code from being passed where a signature wants another.
enum class CLoggingLevel : int {};
enum class CElementType : int {};
enum class COnnxType : int {};
enum class CGraphOptimizationLevel : int {};
enum class CExecutionMode : int {};
// This enum and CMemType have named values because MemoryInfo::Cpu passes kDevice and kDefault
// directly.
enum class CAllocatorType : int { kDevice = 0, kArena = 1 };
enum class CMemType : int { kDefault = 0 };

// Left undefined on purpose: asking Fn for a slot that is not listed below fails to compile.
template <size_t kSlot>
struct Slot;

// TAVIK_ORT_SLOT(CreateEnv, 3, ...) defines kCreateEnv as 3 and Slot<3>::Fn as the signature.
// Listing the same index twice is a compile error, since Slot<3> would be defined again. Commas in
// a signature do no harm as they stand inside its parentheses.
#define TAVIK_ORT_SLOT(name, index, signature) \
  inline constexpr size_t k##name = index;     \
  template <>                                  \
  struct Slot<index> {                         \
    using Fn = signature;                      \
  }

// The compiler cannot check an index or a signature against the library: a wrong one calls some
// other function or passes it the wrong arguments. Gaps in the numbering are table entries that
// are not declared here.
TAVIK_ORT_SLOT(CreateStatus, 0, OrtStatus* (*)(CErrorCode, const char*));
TAVIK_ORT_SLOT(GetErrorCode, 1, CErrorCode (*)(const OrtStatus*));
TAVIK_ORT_SLOT(GetErrorMessage, 2, const char* (*)(const OrtStatus*));
TAVIK_ORT_SLOT(CreateEnv, 3, OrtStatus* (*)(CLoggingLevel, const char*, OrtEnv**));
TAVIK_ORT_SLOT(CreateSession, 7,
               OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**));
TAVIK_ORT_SLOT(CreateSessionFromArray, 8,
               OrtStatus* (*)(const OrtEnv*, const void*, size_t, const OrtSessionOptions*,
                              OrtSession**));
// Each count follows an array it measures: the first covers the input names and input values, the
// second the output names and the output values that come after it.
TAVIK_ORT_SLOT(Run, 9,
               OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                              const OrtValue* const*, size_t, const char* const*, size_t,
                              OrtValue**));
TAVIK_ORT_SLOT(CreateSessionOptions, 10, OrtStatus* (*)(OrtSessionOptions**));
TAVIK_ORT_SLOT(SetOptimizedModelFilePath, 11, OrtStatus* (*)(OrtSessionOptions*, const char*));
TAVIK_ORT_SLOT(SetSessionExecutionMode, 13, OrtStatus* (*)(OrtSessionOptions*, CExecutionMode));
TAVIK_ORT_SLOT(SetSessionGraphOptimizationLevel, 23,
               OrtStatus* (*)(OrtSessionOptions*, CGraphOptimizationLevel));
TAVIK_ORT_SLOT(SetIntraOpNumThreads, 24, OrtStatus* (*)(OrtSessionOptions*, int));
TAVIK_ORT_SLOT(SetInterOpNumThreads, 25, OrtStatus* (*)(OrtSessionOptions*, int));
TAVIK_ORT_SLOT(SessionGetInputCount, 30, OrtStatus* (*)(const OrtSession*, size_t*));
TAVIK_ORT_SLOT(SessionGetOutputCount, 31, OrtStatus* (*)(const OrtSession*, size_t*));
TAVIK_ORT_SLOT(SessionGetInputTypeInfo, 33, OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**));
TAVIK_ORT_SLOT(SessionGetOutputTypeInfo, 34,
               OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**));
// The name is allocated with the allocator passed in, and the caller gives it back through
// AllocatorFree with that same allocator.
TAVIK_ORT_SLOT(SessionGetInputName, 36,
               OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**));
TAVIK_ORT_SLOT(SessionGetOutputName, 37,
               OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**));
TAVIK_ORT_SLOT(CreateRunOptions, 39, OrtStatus* (*)(OrtRunOptions**));
TAVIK_ORT_SLOT(RunOptionsSetTerminate, 46, OrtStatus* (*)(OrtRunOptions*));
TAVIK_ORT_SLOT(RunOptionsUnsetTerminate, 47, OrtStatus* (*)(OrtRunOptions*));
TAVIK_ORT_SLOT(CreateTensorAsOrtValue, 48,
               OrtStatus* (*)(OrtAllocator*, const int64_t*, size_t, CElementType, OrtValue**));
// Wraps the caller's buffer without copying, so the buffer must outlive the value. The first
// size_t is the buffer's length in bytes, the second the number of dimensions.
TAVIK_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49,
               OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t,
                              CElementType, OrtValue**));
TAVIK_ORT_SLOT(IsTensor, 50, OrtStatus* (*)(const OrtValue*, int*));
TAVIK_ORT_SLOT(GetTensorMutableData, 51, OrtStatus* (*)(OrtValue*, void**));
TAVIK_ORT_SLOT(FillStringTensor, 52, OrtStatus* (*)(OrtValue*, const char* const*, size_t));
TAVIK_ORT_SLOT(GetStringTensorDataLength, 53, OrtStatus* (*)(const OrtValue*, size_t*));
// The strings are written end to end without terminators, followed by where each one starts: "ab"
// and "c" give "abc" with offsets 0 and 2. The first size_t is the buffer's size in bytes, the
// last the number of offsets.
TAVIK_ORT_SLOT(GetStringTensorContent, 54,
               OrtStatus* (*)(const OrtValue*, void*, size_t, size_t*, size_t));
// The result is a view into the OrtTypeInfo, hence the const: it must not be released and is valid
// only as long as that type info. GetTensorTypeAndShape, in contrast, hands out a record the
// caller must release.
TAVIK_ORT_SLOT(CastTypeInfoToTensorInfo, 55,
               OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**));
TAVIK_ORT_SLOT(GetOnnxTypeFromTypeInfo, 56, OrtStatus* (*)(const OrtTypeInfo*, COnnxType*));
TAVIK_ORT_SLOT(GetTensorElementType, 60,
               OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, CElementType*));
TAVIK_ORT_SLOT(GetDimensionsCount, 61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*));
// The caller provides the array, sized by GetDimensionsCount.
TAVIK_ORT_SLOT(GetDimensions, 62,
               OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t));
TAVIK_ORT_SLOT(GetSymbolicDimensions, 63,
               OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, const char**, size_t));
TAVIK_ORT_SLOT(GetTensorTypeAndShape, 65,
               OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**));
TAVIK_ORT_SLOT(GetValueType, 67, OrtStatus* (*)(const OrtValue*, COnnxType*));
TAVIK_ORT_SLOT(CreateCpuMemoryInfo, 69, OrtStatus* (*)(CAllocatorType, CMemType, OrtMemoryInfo**));
TAVIK_ORT_SLOT(AllocatorFree, 76, OrtStatus* (*)(OrtAllocator*, void*));
// The allocator belongs to the runtime, so there is nothing for the caller to release.
TAVIK_ORT_SLOT(GetAllocatorWithDefaultOptions, 78, OrtStatus* (*)(OrtAllocator**));
// The Release functions return void, so they are called directly and not through Check.
TAVIK_ORT_SLOT(ReleaseEnv, 92, void (*)(OrtEnv*));
TAVIK_ORT_SLOT(ReleaseStatus, 93, void (*)(OrtStatus*));
TAVIK_ORT_SLOT(ReleaseMemoryInfo, 94, void (*)(OrtMemoryInfo*));
TAVIK_ORT_SLOT(ReleaseSession, 95, void (*)(OrtSession*));
TAVIK_ORT_SLOT(ReleaseValue, 96, void (*)(OrtValue*));
TAVIK_ORT_SLOT(ReleaseRunOptions, 97, void (*)(OrtRunOptions*));
TAVIK_ORT_SLOT(ReleaseTypeInfo, 98, void (*)(OrtTypeInfo*));
TAVIK_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99, void (*)(OrtTensorTypeAndShapeInfo*));
TAVIK_ORT_SLOT(ReleaseSessionOptions, 100, void (*)(OrtSessionOptions*));
TAVIK_ORT_SLOT(SessionGetModelMetadata, 111, OrtStatus* (*)(const OrtSession*, OrtModelMetadata**));
TAVIK_ORT_SLOT(ModelMetadataGetProducerName, 112,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char**));
TAVIK_ORT_SLOT(ModelMetadataGetGraphName, 113,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char**));
TAVIK_ORT_SLOT(ModelMetadataGetDomain, 114,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char**));
TAVIK_ORT_SLOT(ModelMetadataGetDescription, 115,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char**));
TAVIK_ORT_SLOT(ModelMetadataLookupCustomMetadataMap, 116,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, const char*, char**));
TAVIK_ORT_SLOT(ModelMetadataGetVersion, 117, OrtStatus* (*)(const OrtModelMetadata*, int64_t*));
TAVIK_ORT_SLOT(ReleaseModelMetadata, 118, void (*)(OrtModelMetadata*));
// Both the array and each key in it come from the allocator, so each has to be freed, the keys
// before the array that holds them.
TAVIK_ORT_SLOT(ModelMetadataGetCustomMetadataMapKeys, 123,
               OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, char***, int64_t*));
TAVIK_ORT_SLOT(AddSessionConfigEntry, 130,
               OrtStatus* (*)(OrtSessionOptions*, const char*, const char*));

#undef TAVIK_ORT_SLOT

// The function in `slot` of `api`.
template <size_t kSlot>
typename Slot<kSlot>::Fn Fn(const OrtApi* api) {
  // Treats the table as an array of pointers: with 8-byte pointers, kCreateEnv (3) is read at byte
  // 24. Nothing checks the length, so api must come from a library that granted kApiVersion.
  const void* const* table = reinterpret_cast<const void* const*>(api);
  // The const_cast is needed because reinterpret_cast cannot remove const.
  return reinterpret_cast<typename Slot<kSlot>::Fn>(const_cast<void*>(table[kSlot]));
}

}  // namespace tavik::ort::internal
