// multipart/form-data request bodies. Values and small files stay in
// memory; once the files held in memory would pass `max_memory` (10 MiB by
// default), further file parts are written to temporary files, which the
// form removes when it is destroyed.
//
//   Result<MultipartForm> form = ParseMultipartForm(r);
//   if (!form) return WriteError(w, form.error().message(), 400);
//   if (const FormFile* f = form->File("image")) bytes = f->ReadAll();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"

namespace tavik::http {

inline const Error ErrNotMultipart =
    Error::Sentinel("request Content-Type isn't multipart/form-data");
inline const Error ErrMultipartTooLarge = Error::Sentinel("multipart: message too large");

inline constexpr int64_t kDefaultMultipartMemory = 10 << 20;

struct FormFile {
  std::string field;
  std::string filename;  // its last element only, as sent
  Headers headers;       // the part's own headers
  int64_t size = 0;
  std::string data;       // the content, when held in memory
  std::string temp_path;  // else the temporary file holding it

  std::string_view content_type() const { return headers.Get("Content-Type"); }
  bool in_memory() const { return temp_path.empty(); }
  [[nodiscard]] Result<std::string> ReadAll() const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  // The first value or file of `field`.
  std::string_view Value(std::string_view field) const;
  const FormFile* File(std::string_view field) const;

  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;

 private:
  void RemoveTemps();
};

// Reads the whole body of `r`. Fails with ErrNotMultipart for another
// content type, ErrMultipartTooLarge when the values alone pass
// max_memory plus 10 MiB, and with "multipart: ..." for a malformed body.
// Temporary files go to `temp_dir` ($TMPDIR or /tmp when empty).
[[nodiscard]] Result<MultipartForm> ParseMultipartForm(Request& r,
                                                       int64_t max_memory = kDefaultMultipartMemory,
                                                       const std::string& temp_dir = "");

// The boundary of a multipart Content-Type, "" when it has none.
std::string MultipartBoundary(std::string_view content_type);

}  // namespace tavik::http
