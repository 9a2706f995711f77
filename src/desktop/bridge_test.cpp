/*
 * Drives the bridge as the web view would, by handing requests to the handler in-process, and
 * compares status, type and body byte for byte. The Harness puts recording fakes in place of the
 * native dialogs, the framework, the saved configuration and the proxy, so a test sees both the
 * answer and what was called to get it. The table covers single calls with one setup each; the
 * tests after it cover sizes, routing, lasting effects, the configuration file and logging.
 * Options must be changed before Handler() is called, since the bridge copies them there.
 */
#include "desktop/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "daemoncfg/config.h"
#include "desktop/desktop_test_support.h"
#include "platform/http/url.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::desktop {
namespace {

using ::testing::ElementsAre;
using namespace tavik::desktop::fakes;

// One bridge with recording fakes around it; the proxy records what it was
// handed.
struct Harness {
  // The login items live inside the temporary folder, and the framework fake gets a pointer to
  // them, so switching autostart in a test writes only there.
  Harness() : items("Tavik", dir.Join("autostart"), "/opt/tavik/tavik"), fw(&items) {
    app.native = &native;
    app.app = &fw;
    // Recorded in the same list as the dialogs, so ShowWindow is checked like any native call.
    app.show = [this] { native.calls.push_back("show"); };
    app.opts.Addr = "127.0.0.1:8765";
    // Stands for the mirror: the change is applied to a Config in memory and no file is written.
    app.opts.UpdateDaemonConfig = [this](const DaemonConfigChange& change) -> Result<void> {
      change(mirror);
      return {};
    };
    // Reads the mirror at each call, so an address saved through the bridge is what the next query
    // returns.
    app.opts.DaemonAddr = [this] { return mirror.Addr; };
    app.opts.OnAddrSaved = [this](const std::string& a) { saved.push_back(a); };
  }

  // Builds the handler from the options as they are now. The fakes themselves can still be changed
  // later, because the bridge reaches them through the App pointer.
  http::Handler Handler() {
    return NewBridgeHandler(app, [this](http::ResponseWriter& w, http::Request& r) {
      proxied.push_back(r.method() + " " + r.target());
      // A status the bridge itself does not send, so 299 proves that the proxy answered.
      w.WriteHeader(299);
    });
  }

  // Members are built in this order: the folder comes before the items that use its path, and the
  // items before the framework.
  testsupport::TempDir dir;
  gui::LoginItems items;
  RecordingNative native;
  FakeFramework fw;
  App app;
  daemoncfg::Config mirror;
  std::vector<std::string> saved;
  std::vector<std::string> proxied;
};

struct Exchange {
  int status;
  std::string type;
  std::string body;
};

// The handler has finished when it returns, so the recorder can be read without waiting.
Exchange Send(http::Handler& h, const std::string& target, std::string body, http::Headers headers = {}) {
  auto r = MakeRequest("POST", target, std::move(body), std::move(headers));
  Recorder w;
  h(w, *r);
  return {w.status(), std::string(w.header().Get("Content-Type")), w.body};
}

constexpr const char* kJSON = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// One call and all that may be seen of it. An unset `json_header` sends no header, which differs
// from an empty one. `native_calls` is empty unless given, so a case that leaves it out also
// proves that no dialog was opened.
struct Case {
  const char* name;
  std::string method;
  std::string body;
  std::optional<std::string> json_header;
  std::function<void(Harness&)> setup;
  int status;
  std::string answer;
  std::vector<std::string> native_calls = {};
};

std::string Big(size_t n, char c) { return std::string(n, c); }

class BridgeTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(BridgeTableTest, AnswersByteForByte) {
  const Case& c = GetParam();
  Harness h;
  // The setup must run before the handler is built, or its changes to the options would be lost.
  if (c.setup) c.setup(h);
  http::Handler handler = h.Handler();
  http::Headers headers;
  headers.Set("Content-Type", "application/json");
  if (c.json_header) headers.Set("X-JSON-Body", *c.json_header);
  Exchange got = Send(handler, std::string(kBridgePrefix) + c.method, c.body, headers);
  EXPECT_EQ(got.status, c.status);
  // The type follows the status: JSON for 200, plain text for the rest.
  EXPECT_EQ(got.type, c.status == 200 ? kJSON : kText);
  EXPECT_EQ(got.body, c.answer);
  // Compared for failures too, which shows whether the error came before or after the native layer
  // was asked.
  EXPECT_EQ(h.native.calls, c.native_calls);
  EXPECT_TRUE(h.proxied.empty());
}

// The fields are kind, title, message, two buttons, default and cancel. An alert has one button
// and no cancel, so those two fields are empty.
const std::string kAlertCall = "message info|t|m|好||好|";

// The encoded header decodes to {"title":"a+b c"}: "%2B" gives the plus, "+" the space. The size
// cases wrap their filler in 13 bytes, 11 before and 2 after, so 786432 - 13 letters make a header
// of exactly the limit, which replaces the body, and one letter more leaves the body in use. In
// "ConfirmOkLabelIsCancel" both buttons carry the same label, so the comparison yields true.
// "GetServerAddrFromOptions" has an empty mirror and falls back to the options.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeTableTest,
    ::testing::Values(
        Case{"PlatformEmptyBody", "Platform", "", {}, {}, 200, "\"darwin\"\n"},
        Case{"PlatformNullBody", "Platform", " null ", {}, {}, 200, "\"darwin\"\n"},
        Case{"HelloText", "Hello", R"({"msg":"hi"})", {}, {}, 200, "\"ok\"\n"},
        Case{"HelloNumber", "Hello", R"({"msg":1})", {}, {}, 500, "参数 msg 应为字符串\n"},
        Case{"LowerCaseName", "alert", "{}", {}, {}, 404, "未知桥方法 alert\n"},
        Case{"BadJSON", "Platform", "{", {}, {}, 400, "请求体格式错误\n"},
        Case{"NotAnObject", "Platform", "[1]", {}, {}, 400, "请求体格式错误\n"},
        Case{"BadBodyBeforeUnknownName", "nope", "[", {}, {}, 400, "请求体格式错误\n"},
        Case{"TrailingDataIgnored", "Alert", R"({"title":"t","message":"m"} trailing {)", {},
             [](Harness& h) { h.native.message_answer = "好"; }, 200, "\"好\"\n", {kAlertCall}},
        Case{"HeaderEncoded", "Alert", "", "%7B%22title%22%3A%22a%2Bb+c%22%7D",
             [](Harness& h) { h.native.message_answer = "好"; }, 200, "\"好\"\n",
             {"message info|a+b c||好||好|"}},
        Case{"HeaderRawKeepsPlus", "Alert", "", R"({"title":"a+b"})",
             [](Harness& h) { h.native.message_answer = "好"; }, 200, "\"好\"\n", {"message info|a+b||好||好|"}},
        Case{"HeaderBadEscapeUsedRaw", "Alert", "", R"({"title":"100%"})",
             [](Harness& h) { h.native.message_answer = "好"; }, 200, "\"好\"\n", {"message info|100%||好||好|"}},
        Case{"HeaderReplacesBody", "Alert", R"({"title":"body"})", R"({"title":"header"})",
             [](Harness& h) { h.native.message_answer = "好"; }, 200, "\"好\"\n",
             {"message info|header||好||好|"}},
        Case{"HeaderAtLimitUsed", "Alert", R"({"title":"body"})",
             R"({"title":"h)" + Big(786432 - 13, 'x') + R"("})",
             [](Harness& h) { h.native.message_answer = ""; }, 200, "\"\"\n",
             {"message info|h" + Big(786432 - 13, 'x') + "||好||好|"}},
        Case{"HeaderPastLimitIgnored", "Alert", R"({"title":"body"})",
             R"({"title":"h)" + Big(786433 - 13, 'x') + R"("})",
             [](Harness& h) { h.native.message_answer = ""; }, 200, "\"\"\n", {"message info|body||好||好|"}},
        Case{"AlertUnknownResponse", "Alert", R"({"title":"t","message":"m"})", {}, {}, 200, "\"\"\n",
             {kAlertCall}},
        Case{"AlertFallsBackToFramework", "Alert", R"({"title":"t","message":"m"})", {},
             [](Harness& h) { h.native.message_answer = std::nullopt; }, 200, "\"好\"\n", {kAlertCall}},
        Case{"AlertWithoutAnything", "Alert", R"({"title":"t"})", {},
             [](Harness& h) {
               // No answer from the native layer and, with the next line, no framework either, so
               // both ways to show the alert are gone. The native call is still recorded, as it
               // was tried first.
               h.native.message_answer = std::nullopt;
               h.app.app = nullptr;
             },
             500, "桌面应用实例尚未就绪\n", {"message info|t||好||好|"}},
        Case{"AlertCrash", "Alert", R"({"title":"t","message":"m"})", {},
             [](Harness& h) { h.native.throw_in_message = true; }, 500, "原生能力调用异常: boom\n", {kAlertCall}},
        Case{"ConfirmNumberTitle", "Confirm", R"({"title":5})", {}, {}, 500, "参数 title 应为字符串\n"},
        Case{"ConfirmOk", "Confirm", R"({"title":"t","message":"m","okLabel":"删除"})", {},
             [](Harness& h) { h.native.message_answer = "删除"; }, 200, "true\n",
             {"message warning|t|m|取消|删除|删除|取消"}},
        Case{"ConfirmDefaultLabelCancelled", "Confirm", R"({"title":"t","message":null})", {},
             [](Harness& h) { h.native.message_answer = "取消"; }, 200, "false\n",
             {"message warning|t||取消|确定|确定|取消"}},
        Case{"ConfirmOkLabelIsCancel", "Confirm", R"({"okLabel":"取消"})", {},
             [](Harness& h) { h.native.message_answer = "取消"; }, 200, "true\n",
             {"message warning|||取消|取消|取消|取消"}},
        Case{"OpenURLUpperCaseScheme", "OpenURL", R"({"url":"HTTPS://example.com"})", {}, {}, 500,
             "仅支持打开 http/https 链接\n"},
        Case{"OpenURLWithoutApplication", "OpenURL", R"({"url":"https://example.com"})", {},
             [](Harness& h) { h.app.app = nullptr; }, 500, "桌面应用未就绪\n"},
        Case{"ShowWindow", "ShowWindow", "", {}, {}, 200, "{\"ok\":true}\n", {"show"}},
        Case{"SaveCancelled", "SaveTextFile", R"({"content":"x"})", {}, {}, 200, "\"\"\n",
             {"save 保存文件|导出.txt"}},
        Case{"SaveUnavailable", "SaveTextFile", R"({"defaultFilename":"a.txt","title":"T"})", {},
             [](Harness& h) { h.native.save_answer = std::nullopt; }, 500, "本地保存对话框不可用\n",
             {"save T|a.txt"}},
        Case{"SelectFolderDefaultTitle", "SelectFolder", "", {},
             [](Harness& h) { h.native.dir_answer = "/videos/a&b"; }, 200, "\"/videos/a\\u0026b\"\n",
             {"opendir 选择目录|create"}},
        Case{"SelectFolderUnavailable", "SelectFolder", R"({"title":"选择视频目录"})", {},
             [](Harness& h) { h.native.dir_answer = std::nullopt; }, 500, "本地目录选择器不可用\n",
             {"opendir 选择视频目录|create"}},
        Case{"SetAutoStartWrongType", "SetAutoStart", R"({"enable":"yes"})", {}, {}, 500, "参数 enable 应为布尔\n"},
        Case{"SetServerAddrPortZero", "SetServerAddr", R"({"addr":" :0 "})", {}, {}, 500, "端口非法（1-65535）: 0\n"},
        Case{"SetServerAddrNoPort", "SetServerAddr", R"({"addr":"127.0.0.1"})", {}, {}, 500,
             "地址格式错误，应为 host:port（如 127.0.0.1:8765）: address 127.0.0.1: missing port in address\n"},
        Case{"SetServerAddrTooManyColons", "SetServerAddr", R"({"addr":"::1:80"})", {}, {}, 500,
             "地址格式错误，应为 host:port（如 127.0.0.1:8765）: address ::1:80: too many colons in address\n"},
        Case{"SetServerAddrPortText", "SetServerAddr", R"({"addr":"h:http"})", {}, {}, 500,
             "端口非法（1-65535）: http\n"},
        Case{"GetServerAddrFromMirror", "GetServerAddr", "", {},
             [](Harness& h) { h.mirror.Addr = "0.0.0.0:9000"; }, 200, "\"0.0.0.0:9000\"\n"},
        Case{"GetServerAddrFromOptions", "GetServerAddr", "", {}, {}, 200, "\"127.0.0.1:8765\"\n"},
        Case{"GetServerAddrDefault", "GetServerAddr", "", {}, [](Harness& h) { h.app.opts.Addr = ""; }, 200,
             "\"127.0.0.1:8765\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeTest, BodyOfSixtyFourMiBPlusOneIsRefusedAndOfSixtyFourMiBAccepted) {
  Harness h;
  http::Handler handler = h.Handler();
  // {"msg":"aaa…"} filling exactly the limit, then one byte more.
  const std::string head = R"({"msg":")", tail = R"("})";
  // The wrapping takes 8 + 2 bytes, so 67,108,854 letters bring the body to 67,108,864 bytes.
  std::string body = head + std::string(kMaxBridgeBody - head.size() - tail.size(), 'a') + tail;
  Exchange at = Send(handler, "/desktop/bridge/Hello", body);
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.body, "\"ok\"\n");
  // Put inside the string, so the JSON stays well formed and only its size can be the reason for
  // the refusal. The closing brace is now the byte that is not read.
  body.insert(head.size(), "a");
  Exchange over = Send(handler, "/desktop/bridge/Hello", body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "请求体格式错误\n");
  // A value complete within the limit passes, whatever follows it.
  std::string padded = R"({"msg":"x"})" + std::string(kMaxBridgeBody, ' ');
  // The value is complete after 11 bytes, so reading stops long before the padding reaches the
  // limit.
  EXPECT_EQ(Send(handler, "/desktop/bridge/Hello", padded).status, 200);
}

TEST(BridgeTest, OnlyPathsBelowTheBridgeReachIt) {
  Harness h;
  http::Handler handler = h.Handler();
  http::Headers headers;
  headers.Set("X-JSON-Body", "%7B%7D");
  // The header is decoded before routing, yet an empty method name still sends the request to the
  // proxy.
  EXPECT_EQ(Send(handler, "/desktop/bridge/", "", headers).status, 299);
  EXPECT_EQ(Send(handler, "/desktop/bridge", "").status, 299);
  EXPECT_EQ(Send(handler, "/api/overview?x=1", "").status, 299);
  // The target reaches the proxy unchanged, query included.
  EXPECT_THAT(h.proxied, ElementsAre("POST /desktop/bridge/", "POST /desktop/bridge", "POST /api/overview?x=1"));
}

TEST(BridgeTest, ReconcileSetsBodyAndLengthAndDropsTheHeader) {
  http::Headers headers;
  // Decodes to {"a":"+ "}, with the escaped plus kept and the bare one made a space.
  headers.Set("X-JSON-Body", "%7B%22a%22%3A%22%2B+%22%7D");
  auto r = MakeRequest("POST", "/x", "ignored body", headers);
  reconcileSchemeBody(*r);
  EXPECT_FALSE(r->headers().Has("X-JSON-Body"));
  // The ten decoded bytes, neither the header's length nor that of the body it replaces.
  EXPECT_EQ(r->content_length(), 10);
  EXPECT_EQ(*r->ReadAll(), R"({"a":"+ "})");

  http::Headers long_header;
  // One byte past the limit: both the header and the body that arrived must stay.
  long_header.Set("X-JSON-Body", std::string(kMaxJSONBodyHeader + 1, 'x'));
  auto kept = MakeRequest("POST", "/x", "arrived", long_header);
  reconcileSchemeBody(*kept);
  EXPECT_TRUE(kept->headers().Has("X-JSON-Body"));
  EXPECT_EQ(*kept->ReadAll(), "arrived");
}

TEST(BridgeTest, MethodsWithEffects) {
  Harness h;
  http::Handler handler = h.Handler();

  // SaveTextFile writes only after the dialog gave a path.
  const std::string file = h.dir.Join("导出 & 1.txt");
  // Set after the handler was built; the fake is asked only during the call, so this still takes
  // effect.
  h.native.save_answer = file;
  // The "\n" is a JSON escape in the raw string and reaches the file as a real line break.
  Exchange saved = Send(handler, "/desktop/bridge/SaveTextFile", R"({"content":"第一行\n"})");
  EXPECT_EQ(saved.status, 200);
  // The ampersand is escaped only in the JSON answer; the file on disk has the plain name.
  EXPECT_EQ(saved.body, "\"" + h.dir.Join("导出 \\u0026 1.txt") + "\"\n");
  EXPECT_EQ(*ReadFile(file), "第一行\n");

  // OpenURL trims and hands the link to the framework.
  EXPECT_EQ(Send(handler, "/desktop/bridge/OpenURL", R"({"url":"  https://example.com/a?b=1 "})").body,
            "{\"ok\":true}\n");
  // The spaces around the link are gone, and the framework was called just once.
  EXPECT_THAT(h.fw.calls, ElementsAre("open https://example.com/a?b=1"));

  // Autostart through the framework's login items: on, then {} turns it off.
  EXPECT_EQ(Send(handler, "/desktop/bridge/SetAutoStart", R"({"enable":true})").body, "{\"ok\":true}\n");
  // Reads back through the login items, the same backend the switch has just written to.
  EXPECT_EQ(Send(handler, "/desktop/bridge/GetAutoStart", "").body, "true\n");
  EXPECT_EQ(Send(handler, "/desktop/bridge/SetAutoStart", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(Send(handler, "/desktop/bridge/GetAutoStart", "").body, "false\n");

  // SetServerAddr saves through the mirror exactly as sent, then tells the shell.
  for (const char* addr : {"[::1]:9000", ":8765"}) {
    // One address has brackets and the other an empty host. Both must be stored as sent, not
    // rebuilt from the split parts.
    Exchange r = Send(handler, "/desktop/bridge/SetServerAddr", std::string(R"({"addr":")") + addr + "\"}");
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(h.mirror.Addr, addr);
  }
  // One notice for each successful save, in order.
  EXPECT_THAT(h.saved, ElementsAre("[::1]:9000", ":8765"));
  EXPECT_EQ(Send(handler, "/desktop/bridge/GetServerAddr", "").body, "\":8765\"\n");
}

TEST(BridgeTest, WithoutTheMirrorTheFileIsUsedAndAnUnreadableOneKept) {
  Harness h;
  // Cleared before Handler(), since the bridge copies the options; with both gone it works on the
  // file at ConfigPath.
  h.app.opts.UpdateDaemonConfig = nullptr;
  h.app.opts.DaemonAddr = nullptr;
  h.app.opts.ConfigPath = h.dir.Join("cfg/daemon.toml");
  http::Handler handler = h.Handler();
  // There is no file yet. The failed load is passed over and the address comes from the options.
  EXPECT_EQ(Send(handler, "/desktop/bridge/GetServerAddr", "").body, "\"127.0.0.1:8765\"\n");
  // A missing file is no error for saving: it starts from a default Config, in a folder that was
  // not there either.
  EXPECT_EQ(Send(handler, "/desktop/bridge/SetServerAddr", R"({"addr":" 0.0.0.0:9100 "})").body, "{\"ok\":true}\n");
  Result<daemoncfg::Config> cfg = daemoncfg::Load(h.app.opts.ConfigPath);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Loaded from disk rather than asked of the bridge, to show that the trimmed address was really
  // written.
  EXPECT_EQ(cfg->Addr, "0.0.0.0:9100");
  EXPECT_EQ(Send(handler, "/desktop/bridge/GetServerAddr", "").body, "\"0.0.0.0:9100\"\n");

  ASSERT_TRUE(WriteFile(h.app.opts.ConfigPath, "addr = [broken\n").has_value());
  Exchange refused = Send(handler, "/desktop/bridge/SetServerAddr", R"({"addr":"127.0.0.1:9200"})");
  EXPECT_EQ(refused.status, 500);
  // Only the start is compared: the bridge's prefix, then that of the failed load.
  EXPECT_EQ(refused.body.rfind("保存配置文件失败: 解析配置 ", 0), 0u) << refused.body;
  // The broken text is untouched, so what the user had in the file can still be repaired by hand.
  EXPECT_EQ(*ReadFile(h.app.opts.ConfigPath), "addr = [broken\n");
  // The refused address was not announced; only the first save was.
  EXPECT_THAT(h.saved, ElementsAre("0.0.0.0:9100"));
}

TEST(BridgeTest, DebugLinesFollowTheVariableAtEachCall) {
  Harness h;
  http::Handler handler = h.Handler();
  // Collects log lines across the blocks below, so lines that must be absent are checked too.
  testsupport::CapturedLog capture;
  {
    // Set after the handler was built, which shows that the variable is read at each call and not
    // once at the start.
    testsupport::ScopedEnv debug("TAVIK_DESKTOP_DEBUG", "1");
    Send(handler, "/desktop/bridge/Alert", R"({"title":"a\"b"})");
    Send(handler, "/desktop/bridge/SetAutoStart", "{}");
    Send(handler, "/desktop/bridge/SelectFolder", "{}");
    Send(handler, "/desktop/bridge/Platform", "");
    // Writes no debug line of its own, so the expected list has none for it.
    Send(handler, "/desktop/bridge/GetServerAddr", "");
  }
  {
    // A value other than "1" keeps the bridge quiet.
    testsupport::ScopedEnv debug("TAVIK_DESKTOP_DEBUG", "true");
    Send(handler, "/desktop/bridge/Alert", R"({"title":"quiet"})");
  }
  // The variable is back to its former state here. The crash line must appear all the same,
  // because it goes straight to the logger, while Confirm's own debug line stays out.
  h.native.throw_in_message = true;
  Send(handler, "/desktop/bridge/Confirm", "{}");
  // The whole list in order: the quotes in the title are escaped by %q, and neither the quiet
  // alert nor GetServerAddr shows up.
  EXPECT_THAT(capture.Messages(),
              ElementsAre("[bridge] Alert 调用: title=\"a\\\"b\"", "[bridge] SetAutoStart 调用: false",
                          "[bridge] SelectFolder 调用: title=\"\"", "[bridge] Platform 调用（绑定通道可用性探针）",
                          "⚠️  原生能力桥 Confirm 调用异常: boom"));
}

}  // namespace
}  // namespace tavik::desktop
