// The admin routes under /api/adsync/: each turns one request into one
// Manager call and writes its answer; the host mounts them behind the
// admin access check.
#include <boost/describe/class.hpp>

#include "adsync/accounts.h"
#include "adsync/plugin.h"
#include "adsync/views.h"
#include "base/format.h"
#include "base/strconv.h"
#include "httpx/httpx.h"
#include "platform/http/file_server.h"
#include "platform/http/status.h"

namespace tavik::adsync {
namespace {

// Answers any route here while the plugin has no manager.
constexpr int kStatusNotImplemented = 501;
// Sent by handleVerify for whatever error the manager returns.
constexpr int kStatusBadGateway = 502;
constexpr std::string_view kNoManager = "广告素材同步未启用";
constexpr std::string_view kWrongMethod = "不支持的请求方式";

struct okReply {
  bool ok = true;
};
// The described member names become the JSON keys, so renaming a field in one of these structs
// changes what clients read or send.
BOOST_DESCRIBE_STRUCT(okReply, (), (ok))

struct urlReply {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(urlReply, (), (url))

struct verifyRequest {
  std::string auth_code;
};
BOOST_DESCRIBE_STRUCT(verifyRequest, (), (auth_code))

struct accountsReply {
  std::vector<PlatformAccount> accounts;
};
BOOST_DESCRIBE_STRUCT(accountsReply, (), (accounts))

// The task's two keys are written with capitals.
struct taskJSON {
  std::string ID;
  std::string State;
};
BOOST_DESCRIBE_STRUCT(taskJSON, (), (ID, State))
struct TaskReply {
  taskJSON task;
};
BOOST_DESCRIBE_STRUCT(TaskReply, (), (task))

struct runsReply {
  std::vector<RunRecord> runs;
};
BOOST_DESCRIBE_STRUCT(runsReply, (), (runs))

struct itemsReply {
  std::vector<AssetView> items;
};
BOOST_DESCRIBE_STRUCT(itemsReply, (), (items))

struct pointsReply {
  std::vector<DailyPoint> points;
};
BOOST_DESCRIBE_STRUCT(pointsReply, (), (points))

// The first value of `key` as a decimal integer; `def` when it is missing,
// empty or not one. Bounds are the manager's.
int64_t queryInt(const http::Request& r, std::string_view key, int64_t def) {
  // days=7 gives 7, while days=abc quietly gives the default instead of failing the request.
  const std::string_view v = r.Query(key);
  if (v.empty()) return def;
  Result<int64_t> n = strconv::Atoi(v);
  return n ? *n : def;
}

std::string RouteQueryText(const http::Request& r, std::string_view key) { return std::string(r.Query(key)); }

}  // namespace

// A new route needs one row in the table and one handler. The shared wrapper tests for a manager
// first, which is why the handlers use mgr_ without a check of their own.
void adsyncPlugin::registerRoutes(plugin::Host& host) {
  using Method = void (adsyncPlugin::*)(http::ResponseWriter&, http::Request&);
  const struct {
    std::string_view pattern;
    Method method;
  } routes[] = {
      {"GET /api/adsync/overview", &adsyncPlugin::handleOverview},
      {"PUT /api/adsync/accounts", &adsyncPlugin::handleAccounts},
      {"DELETE /api/adsync/accounts/{id}", &adsyncPlugin::handleAccountDelete},
      {"POST /api/adsync/authorize_url", &adsyncPlugin::handleAuthorizeURL},
      {"POST /api/adsync/accounts/{id}/verify", &adsyncPlugin::handleVerify},
      {"POST /api/adsync/accounts/{id}/sync", &adsyncPlugin::handleSync},
      {"GET /api/adsync/status", &adsyncPlugin::handleStatus},
      {"GET /api/adsync/assets", &adsyncPlugin::handleAssets},
      {"GET /api/adsync/insights", &adsyncPlugin::handleInsights},
      {"GET /api/adsync/assets/{id}/file", &adsyncPlugin::handleAssetFile},
  };
  for (const auto& route : routes) {
    // The table is local and gone once registration returns, so the lambda copies the method
    // pointer. It also holds this, so the plugin must outlive the routes.
    host.HandleRoute(route.pattern, [this, m = route.method](http::ResponseWriter& w, http::Request& r) {
      // Tested on each request, not at registration, so routes can be registered before a manager
      // exists and start working once it is set.
      if (!mgr_) {
        http::WriteError(w, kNoManager, kStatusNotImplemented);
        return;
      }
      (this->*m)(w, r);
    });
  }
}

void adsyncPlugin::handleOverview(http::ResponseWriter& w, http::Request&) { httpx::WriteJSON(w, mgr_->Overview()); }

void adsyncPlugin::handleAccounts(http::ResponseWriter& w, http::Request& r) {
  // The table lists this handler under PUT alone; the check also covers a call that arrives by
  // another way.
  if (r.method() != "PUT") {
    http::WriteError(w, kWrongMethod, http::kStatusMethodNotAllowed);
    return;
  }
  AccountInput in;
  // ReadJSON is given the writer, and nothing more is written when it returns false, so a failed
  // read gets no second answer from here.
  if (!httpx::ReadJSON(w, r, in)) return;
  if (Result<void> saved = mgr_->SaveAccount(in); !saved) {
    http::WriteError(w, saved.error().message(), http::kStatusBadRequest);
    return;
  }
  httpx::WriteJSON(w, okReply{});
}

void adsyncPlugin::handleAccountDelete(http::ResponseWriter& w, http::Request& r) {
  // The status is 404 whatever the error was; the message carries the cause.
  if (Result<void> gone = mgr_->DeleteAccount(std::string(r.PathValue("id"))); !gone) {
    http::WriteError(w, gone.error().message(), http::kStatusNotFound);
    return;
  }
  httpx::WriteJSON(w, okReply{});
}

void adsyncPlugin::handleAuthorizeURL(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, kWrongMethod, http::kStatusMethodNotAllowed);
    return;
  }
  AuthorizeURLInput in;
  if (!httpx::ReadJSON(w, r, in)) return;
  // The link goes back as JSON, not as a redirect, so the client decides how to open it.
  Result<std::string> link = mgr_->AuthorizeURL(in);
  if (!link) {
    http::WriteError(w, link.error().message(), http::kStatusBadRequest);
    return;
  }
  httpx::WriteJSON(w, urlReply{std::move(*link)});
}

void adsyncPlugin::handleVerify(http::ResponseWriter& w, http::Request& r) {
  // Starts with an empty auth_code, which is what Verify receives when the read below is skipped.
  verifyRequest body;
  // No body at all is a plain check; a chunked one has no length but is read.
  if (r.content_length() != 0 && !httpx::ReadJSON(w, r, body)) return;
  // Of the manager calls in these handlers, only this one is given the request's context.
  Result<std::vector<PlatformAccount>> found =
      mgr_->Verify(r.context(), std::string(r.PathValue("id")), body.auth_code);
  if (!found) {
    http::WriteError(w, found.error().message(), kStatusBadGateway);
    return;
  }
  httpx::WriteJSON(w, accountsReply{std::move(*found)});
}

// Submits the sync to the host as a task. The reply carries the task's id and state, not the
// outcome of a sync. The account is looked up before the disabled check, so an unknown id gets 404
// even while syncing is disabled.
void adsyncPlugin::handleSync(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.PathValue("id"));
  // The account pointer below points into this object's list, so it must live until the task has
  // been submitted.
  const adsync::Overview o = mgr_->Overview();
  const AccountView* account = nullptr;
  for (const AccountView& a : o.Accounts) {
    if (a.ID == id) {
      account = &a;
      break;
    }
  }
  if (account == nullptr) {
    http::WriteError(w, "账号 " + id + " 不存在", http::kStatusNotFound);
    return;
  }
  // The account's own enabled flag only concerns the scheduler: a manual
  // sync of a paused account is allowed.
  if (o.Disabled) {
    http::WriteError(w, kDisabledText, http::kStatusConflict);
    return;
  }
  // Without a host there is nowhere to submit the task. Like the other refusals after the account
  // has been found, this one is a 409.
  if (host_ == nullptr) {
    http::WriteError(w, "同步任务提交失败: 插件未初始化", http::kStatusConflict);
    return;
  }
  // Path holds the account id here, not a file path; Target holds the account's name.
  Result<plugin::TaskRef> ref = host_->SubmitTask(
      plugin::TaskSubmit{.Kind = "adsync", .Folder = account->Folder, .Path = account->ID, .Target = account->Name});
  if (!ref) {
    http::WriteError(w, "同步任务提交失败: " + ref.error().message(), http::kStatusConflict);
    return;
  }
  httpx::WriteJSON(w, TaskReply{taskJSON{ref->ID, ref->State}});
}

void adsyncPlugin::handleStatus(http::ResponseWriter& w, http::Request& r) {
  // The id comes from the query string, unlike verify and sync, which take it from the path.
  Result<std::vector<RunRecord>> runs = mgr_->Status(RouteQueryText(r, "id"));
  if (!runs) {
    http::WriteError(w, runs.error().message(), http::kStatusNotFound);
    return;
  }
  httpx::WriteJSON(w, runsReply{std::move(*runs)});
}

void adsyncPlugin::handleAssets(http::ResponseWriter& w, http::Request& r) {
  // Filters and sort order go to the manager as plain text, and one that is left out arrives as an
  // empty string. Only the two numbers get their defaults here.
  Result<std::vector<AssetView>> items =
      mgr_->Assets(RouteQueryText(r, "folder"), RouteQueryText(r, "platform"), queryInt(r, "days", kAssetsDefaultDays),
                   RouteQueryText(r, "order_by"), queryInt(r, "limit", kAssetsDefaultLimit));
  if (!items) {
    http::WriteError(w, items.error().message(), http::kStatusInternalServerError);
    return;
  }
  httpx::WriteJSON(w, itemsReply{std::move(*items)});
}

void adsyncPlugin::handleInsights(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<DailyPoint>> points = mgr_->Insights(RouteQueryText(r, "folder"), RouteQueryText(r, "scope"),
                                                          RouteQueryText(r, "scope_id"),
                                                          queryInt(r, "days", kInsightsDefaultDays));
  // Errors here are answered with 400, where handleAssets uses 500.
  if (!points) {
    http::WriteError(w, points.error().message(), http::kStatusBadRequest);
    return;
  }
  httpx::WriteJSON(w, pointsReply{std::move(*points)});
}

// The id in the route is not enough to find a file: OpenAsset also takes the account's target
// folder, which arrives as the path parameter and must not be empty.
void adsyncPlugin::handleAssetFile(http::ResponseWriter& w, http::Request& r) {
  const std::string folder = RouteQueryText(r, "path");
  if (folder.empty()) {
    http::WriteError(w, "缺少 path 参数（账号目标文件夹）", http::kStatusBadRequest);
    return;
  }
  Result<OpenedAsset> opened = mgr_->OpenAsset(folder, std::string(r.PathValue("id")));
  if (!opened) {
    // A missing asset gets a fixed text and 404; any other failure keeps its own message and
    // becomes a 500.
    if (Is(opened.error(), ErrNotFound)) {
      http::WriteError(w, "素材不存在", http::kStatusNotFound);
    } else {
      http::WriteError(w, opened.error().message(), http::kStatusInternalServerError);
    }
    return;
  }
  // This and the headers below must be in place before ServeContent starts the response.
  w.header().Set("Content-Type", opened->content_type);
  w.header().Set("Content-Disposition", "inline; filename=\"" + opened->name + "\"");
  // Creatives come from the platforms and are served on the panel's origin,
  // where the admin token lives: an HTML or SVG file must neither be sniffed
  // into something else nor run script with the panel's rights. A <video>
  // or <img> of the panel plays it all the same.
  w.header().Set("X-Content-Type-Options", "nosniff");
  // With no allow flags after it, sandbox gives a document an opaque origin and blocks its
  // scripts, so it cannot read the panel's storage.
  w.header().Set("Content-Security-Policy", "sandbox");
  // The file is reached through opened, which therefore has to stay alive until this call returns.
  http::ServeContent(w, r, opened->name, opened->modified, *opened->file);
}

}  // namespace tavik::adsync
