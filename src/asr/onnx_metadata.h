// Reads the metadata properties of an ONNX model file without ONNX Runtime:
// a streaming scan of the top level of the ModelProto wire encoding that keeps
// only the metadata_props entries (field 14) and skips everything else, the
// graph and its weights included, in constant memory.
//
//   auto props = ReadONNXMetadata("/models/sense-voice/model.onnx");
//   if (!props) return Fail(props.error());
//   std::string vocab = (*props)["vocab_size"];
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/eof.h"
#include "base/error.h"

namespace tavik::asr {

// A file that ends inside a field, or a declared length beyond its end.
inline const Error ErrUnexpectedEOF = tavik::ErrUnexpectedEOF;
// A varint longer than 10 bytes or above 64 bits.
inline const Error ErrVarintOverflow = Error::Sentinel("binary: varint overflows a 64-bit integer");

// Every metadata property of the model; a later entry with the same key
// replaces an earlier one. Failures: the open or read error of the file as
// it is, ErrUnexpectedEOF or ErrVarintOverflow inside a field, "解析 ONNX: %w"
// around a bad tag, "解析 ONNX: 不支持的 wire type %d" for groups and invalid
// wire types. No allocation exceeds what the file actually holds.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadONNXMetadata(const std::string& path);

// The key (field 1) and value (field 2) of one StringStringEntryProto. Never
// fails: a malformed entry yields what was read before the fault.
[[nodiscard]] std::pair<std::string, std::string> ParseStringEntry(std::string_view entry);

}  // namespace tavik::asr
