/* Stands in for an ONNX Runtime older than 1.29: it has the entry point but
   hands out no function table for C API versions above 16 (ONNX Runtime
   1.16's own limit). */
#include <stddef.h>
#include <stdint.h>

struct FakeApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
};

static const void* table[1];

static const void* GetApi(uint32_t version) { return version <= 16 ? (const void*)table : NULL; }

static const char* GetVersionString(void) { return "1.16.3"; }

static const struct FakeApiBase base = {GetApi, GetVersionString};

const struct FakeApiBase* OrtGetApiBase(void) { return &base; }
