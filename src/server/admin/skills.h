// SkillsAPI: the skill installer, SKILL.md documents written into the skill
// directories of known assistant applications or of folders the user names
// (GET /api/skills/targets, POST /api/skills/install).
//
// Holds only the environment function; "HOME" is read at each request.
// Thread-safe.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"

namespace tavik::server {

class SkillsAPI {
 public:
  explicit SkillsAPI(EnvironmentFunc environment) : environment_(std::move(environment)) {}

  void Targets(http::ResponseWriter& w, http::Request& r);
  void Install(http::ResponseWriter& w, http::Request& r);

 private:
  const EnvironmentFunc environment_;
};

}  // namespace tavik::server
