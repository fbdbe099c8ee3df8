# The Debian libraries every layer may use. script/bootstrap installs them.
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)

pkg_check_modules(JSONPARSER REQUIRED IMPORTED_TARGET json-parser)
find_library(MBEDTLS_LIB NAMES mbedtls REQUIRED)
find_library(MBEDX509_LIB NAMES mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB NAMES mbedcrypto REQUIRED)

add_library(vexa_deps INTERFACE)
target_link_libraries(vexa_deps INTERFACE
  PkgConfig::JANSSON PkgConfig::UUID PkgConfig::CURL PkgConfig::TOMCRYPT PkgConfig::TOMMATH
  PkgConfig::JSONPARSER ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} m)
# libtomcrypt's headers need to know which big-number library provides its math.
target_compile_definitions(vexa_deps INTERFACE LTM_DESC USE_LTM)
