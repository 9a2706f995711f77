// A JSON reply whose one large array is written element by element in
// chunks, so a list of thousands of rows is never held as one text (nor
// copied again to add its line feed).
//
//   JsonArrayReply out(w, "{\"folder\":\"/x\",\"videos\":[");
//   for (const row& r : rows) out.AddRecord(r);
//   out.Finish("]}");                        // also the final line feed
//
// One request's writer; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "httpx/httpx.h"
#include "platform/http/response.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace tavik::server {

class JsonArrayReply {
 public:
  // Sets the JSON content type; nothing is sent before the first chunk fills.
  JsonArrayReply(http::ResponseWriter& w, std::string_view head) : w_(w) {
    w_.header().Set("Content-Type", httpx::kJSONContentType);
    buf_.reserve(kChunk + kChunk / 4);
    buf_ = head;
  }
  // One record, encoded in place as json::Marshal would write it (with the
  // HTML escapes of the replies). REQUIRES: `v` holds only finite numbers.
  template <typename T>
  void AddRecord(const T& v) {
    if (!first_) buf_ += ',';
    first_ = false;
    json::Writer jw(buf_, {.escape_html = true});
    json::Codec<T>::Encode(jw, v);
    if (buf_.size() >= kChunk) Flush();
  }
  // One element, already encoded.
  void Add(std::string_view element) {
    if (!first_) buf_ += ',';
    first_ = false;
    buf_ += element;
    if (buf_.size() >= kChunk) Flush();
  }
  // One element appended to the buffer by `write(std::string&)`, for rows
  // encoded by hand.
  template <typename F>
  void AddWith(F&& write) {
    if (!first_) buf_ += ',';
    first_ = false;
    write(buf_);
    if (buf_.size() >= kChunk) Flush();
  }
  // Closes the document with `tail` and a line feed and sends the rest.
  void Finish(std::string_view tail) {
    buf_ += tail;
    buf_ += '\n';
    Flush();
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  void Flush() {
    (void)w_.Write(buf_);  // a client that went away sees a partial body
    buf_.clear();
  }
  http::ResponseWriter& w_;
  std::string buf_;
  bool first_ = true;
};

}  // namespace tavik::server
