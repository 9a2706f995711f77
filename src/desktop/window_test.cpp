/*
 * Pins down the desktop window's rules: which addresses it may show, what its injected script
 * carries, where the web view keeps data and cache, and where a download lands. Every test hands
 * its inputs over as plain values, including the environment, the user-dirs text and the check for
 * existing files, so results do not depend on the machine. The larger tests walk a table of inputs
 * and expected results and attach the current row to a failure message.
 */
#include "desktop/window.h"

#include <set>

#include <gtest/gtest.h>

namespace tavik::desktop {
namespace {

struct OriginCase {
  const char* url;
  bool allowed;
};

// The window shows only the panel and the service's loopback base; every
// look-alike of either is somewhere else.
TEST(AllowedInWindowTest, OnlyThePanelAndTheLoopbackBase) {
  const std::string base = "http://127.0.0.1:8765";
  for (const OriginCase& c : std::initializer_list<OriginCase>{
           {"tavik://app/ui/", true},
           {"tavik://app/ui/videos?x=1#top", true},
           {"TAVIK://APP/ui/", true},
           {"http://127.0.0.1:8765/api/videos/v/file?admin_token=t", true},
           {"about:blank", true},
           {"blob:tavik://app/6f1c2d3e-aaaa-bbbb-cccc-0123456789ab", true},
           {"blob:http://127.0.0.1:8765/6f1c2d3e", false},
           {"blob:tavik://other/6f1c2d3e", false},
           {"blob:", false},
           {"tavik://app.evil/ui/", false},
           {"tavik://other/ui/", false},
           {"http://127.0.0.1:8766/", false},
           {"http://127.0.0.1/", false},
           {"https://127.0.0.1:8765/", false},
           {"http://127.0.0.1:8765.evil.com/", false},
           {"http://localhost:8765/", false},
           {"https://example.com/", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"", false},
       }) {
    EXPECT_EQ(AllowedInWindow(c.url, base), c.allowed) << c.url;
  }
}

// The base passed in ends with a stray double quote. It has to come out as \" inside the script's
// string, since an unescaped one would end the literal early and break the script.
TEST(InjectedScriptTest, CarriesTheLoopbackBaseAsJSON) {
  std::string script = InjectedScript("http://127.0.0.1:8765\"");
  EXPECT_NE(script.find("loopbackBase: \"http://127.0.0.1:8765\\\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("window.webkit.messageHandlers.tavik.postMessage"), std::string::npos);
}

// Linux keeps the view's data and cache where XDG says a program's data and
// cache go; elsewhere they stay in the Windows web view's folder beside the
// configuration.
TEST(WebViewDirsTest, XDGPlacesOnLinuxAndTheOldFolderElsewhere) {
  struct Case {
    const char* name;
    std::string os;
    Environment env;
    WebViewDirs want;
  };
  const std::string cfg = "/home/u/.config/tavik";
  // The trailing slash in "/c/" must not double up in the result. Without HOME, Linux falls back
  // to "webview" under the configuration folder, while the other systems use "webview2" there and
  // ignore the XDG variables, as the darwin row shows.
  const Case cases[] = {
      {"defaults", "linux", {{"HOME", "/home/u"}},
       {"/home/u/.local/share/tavik/webview", "/home/u/.cache/tavik/webview"}},
      {"xdg", "linux", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c/"}},
       {"/d/tavik/webview", "/c/tavik/webview"}},
      // A relative value is no XDG directory: the default applies.
      {"relative xdg", "linux", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", ""}},
       {"/home/u/.local/share/tavik/webview", "/home/u/.cache/tavik/webview"}},
      {"no home", "linux", {}, {cfg + "/webview", cfg + "/webview/cache"}},
      {"darwin", "darwin", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}}, {cfg + "/webview2", cfg + "/webview2/cache"}},
      {"windows", "windows", {{"HOME", "/home/u"}}, {cfg + "/webview2", cfg + "/webview2/cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WebViewDirs got = webViewDirs(c.os, cfg, c.env);
    EXPECT_EQ(got.data, c.want.data);
    EXPECT_EQ(got.cache, c.want.cache);
  }
}

TEST(DownloadDirTest, TheUserDirsEntryElseDownloadsInTheHome) {
  // Spaces around the key and value are dropped, \" inside the quotes becomes a plain quote, and
  // of two assignments the later wins, giving "/b". $HOME counts only as a whole name, so
  // "$HOMEX/dl" falls back to the default.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
      {"  XDG_DOWNLOAD_DIR = \"/srv/dl\"  \n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", "/home/u/a \"b\""},
      // Neither under the home nor absolute: not a place the file may name.
      {"XDG_DOWNLOAD_DIR=\"dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DownloadDir(text, "/home/u"), want);
  }
  EXPECT_EQ(DownloadDir("", ""), "");
}

TEST(UniqueDownloadPathTest, NumbersAfterTheStemAndOnlyTheLastName) {
  std::set<std::string> taken = {"/d/a.mp4", "/d/a (1).mp4", "/d/logs", "/d/x.tar.gz"};
  // Stands in for the disk: a path exists exactly when it is in the set above.
  const auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  // The number goes before the last extension and rises until a name is free: "a.mp4" and "a
  // (1).mp4" are taken, so the result is "a (2).mp4", and "x.tar.gz" becomes "x.tar (1).gz".
  // Directory parts of the suggested name are dropped, which keeps "../../etc/passwd" inside /d.
  const std::pair<std::string, std::string> cases[] = {
      {"b.mp4", "/d/b.mp4"},
      {"a.mp4", "/d/a (2).mp4"},
      {"logs", "/d/logs (1)"},
      {"x.tar.gz", "/d/x.tar (1).gz"},
      {"../../etc/passwd", "/d/passwd"},
      {"..", "/d/download"},
      {"", "/d/download"},
      {".hidden", "/d/.hidden"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UniqueDownloadPath("/d", name, exists), want);
  }
}

}  // namespace
}  // namespace tavik::desktop
