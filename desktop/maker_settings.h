#pragma once
// The maker's hosts, fixed when the program is built (CMake cache variables).
#include <string_view>

namespace vorlune::desktop {

struct MakerSettings {
  std::string_view productServiceHost;
  std::string_view webSiteHost;
  std::string_view caFile;  // empty: the system's certificate authorities
};

extern const MakerSettings kMakerSettings;

}  // namespace vorlune::desktop
