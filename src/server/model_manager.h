// modelManager: the installation queue of one local engine kind (speech,
// text embedding, CLIP, multimodal). The Server holds four and closes them
// first at shut-down; their queues and jobs belong to the admin API's model
// installation, which fills this type in.
#pragma once

#include <string>
#include <utility>

namespace tavik::server {

class modelManager {
 public:
  explicit modelManager(std::string kind) : kind_(std::move(kind)) {}
  modelManager(const modelManager&) = delete;
  modelManager& operator=(const modelManager&) = delete;

  // Cancels the queued and running installations. Idempotent.
  void Close() {}

  const std::string& kind() const { return kind_; }

 private:
  const std::string kind_;
};

}  // namespace tavik::server
