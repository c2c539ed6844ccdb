# Every library comes from Debian's packages; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

add_library(kiv_deps INTERFACE)
target_link_libraries(kiv_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl fmt::fmt nlohmann_json::nlohmann_json
  pugixml::pugixml LibArchive::LibArchive PkgConfig::RABBITMQ PkgConfig::SECCOMP)
