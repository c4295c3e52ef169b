# Build helpers of the tree.  tessel_component() and
# tessel_install_component() are those the SDK installs
# (cmake/TesselComponent.cmake), as are tessel_package() and
# tessel_install_service() (cmake/TesselPackage.cmake, included by
# TesselInstallDirs.cmake); tessel_install_man_page() makes man pages.
include(${CMAKE_CURRENT_LIST_DIR}/TesselComponent.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TesselManPage.cmake)

# The standard headers that most files of the runtime and the server
# include, compiled once per target (target_precompile_headers) instead of
# parsed again for every file: about a third of the build time of those
# targets.  Standard headers only, so that a file that forgets to include
# one of the tree's own headers still fails to build.
set(TESSEL_STD_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <new> <optional> <string> <string_view> <thread> <unordered_map>
  <utility> <vector>)
