// The providers' constructors, one per row of NewProvider's table.
#pragma once

#include <memory>

#include "adsync/provider.h"

namespace tavik::adsync::internal {

// Declares one factory function per ad platform. Each takes its setup by value and hands back
// either a provider the caller owns or an error, so the result has to be checked before use.
[[nodiscard]] Result<std::unique_ptr<Provider>> MakeMetaProvider(ProviderSetup setup);
[[nodiscard]] Result<std::unique_ptr<Provider>> MakeGoogleProvider(ProviderSetup setup);
[[nodiscard]] Result<std::unique_ptr<Provider>> MakeTencentProvider(ProviderSetup setup);
[[nodiscard]] Result<std::unique_ptr<Provider>> MakeQianchuanProvider(ProviderSetup setup);
[[nodiscard]] Result<std::unique_ptr<Provider>> MakeOceanEngineProvider(ProviderSetup setup);

}  // namespace tavik::adsync::internal
