#include "desktop/window.h"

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

TEST(InjectedScriptTest, CarriesTheLoopbackBaseAsJSON) {
  std::string script = InjectedScript("http://127.0.0.1:8765\"");
  EXPECT_NE(script.find("loopbackBase: \"http://127.0.0.1:8765\\\"\""), std::string::npos) << script;
  EXPECT_NE(script.find("window.webkit.messageHandlers.tavik.postMessage"), std::string::npos);
}

}  // namespace
}  // namespace tavik::desktop
