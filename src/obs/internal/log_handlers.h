// The handlers SetupLogging builds; exposed for its tests.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/log/handler.h"
#include "platform/log/writer.h"

namespace tavik::obs::internal {

// The base handler: a text or JSON line handler on `writer` whose least level
// is parsed from `level_text`.
std::shared_ptr<log::Handler> newHandler(std::shared_ptr<log::Writer> writer,
                                         std::string_view level_text,
                                         std::string_view format_text);

// Passes every record on to each handler of a fixed list, in order, asking
// each one's Enabled first. Keeps no state beyond the list, so no lock.
class fanoutHandler final : public log::Handler {
 public:
  explicit fanoutHandler(std::vector<std::shared_ptr<log::Handler>> hs) : hs_(std::move(hs)) {}

  // True as soon as one handler is enabled; false for an empty list.
  bool Enabled(log::Level level) const override;
  // Every enabled handler gets the record, also after another failed; the
  // result is the first failure.
  [[nodiscard]] Result<void> Handle(const log::Record& record) override;
  // Position by position what each handler gives for the same call.
  [[nodiscard]] std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  [[nodiscard]] std::shared_ptr<log::Handler> WithGroup(std::string_view name) override;

  const std::vector<std::shared_ptr<log::Handler>>& handlers() const { return hs_; }

 private:
  const std::vector<std::shared_ptr<log::Handler>> hs_;
};

}  // namespace tavik::obs::internal
