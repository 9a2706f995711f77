// The installer's tests use the shared loopback download server.
#pragma once

#include "platform/http/testing/mirror_server.h"

namespace tavik::asrmodels::testing {

using HttpsTestServer = http::testing::MirrorServer;
using http::testing::MakeTestCert;
using http::testing::Reply;
using http::testing::TestCert;

}  // namespace tavik::asrmodels::testing
