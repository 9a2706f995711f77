// Rows of NewProvider whose platform is not wired in yet fail by name.
#include "adsync/internal/constructors.h"
#include "base/format.h"

namespace tavik::adsync::internal {
namespace {

Result<std::unique_ptr<Provider>> NotYet(const ProviderSetup& setup) {
  return Fail(Errorf("平台 %s 的接口尚未接入", setup.platform));
}

}  // namespace

Result<std::unique_ptr<Provider>> MakeTencentProvider(ProviderSetup setup) { return NotYet(setup); }
Result<std::unique_ptr<Provider>> MakeQianchuanProvider(ProviderSetup setup) { return NotYet(setup); }
Result<std::unique_ptr<Provider>> MakeOceanEngineProvider(ProviderSetup setup) { return NotYet(setup); }

}  // namespace tavik::adsync::internal
