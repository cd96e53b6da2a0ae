# The Windows build's dependencies: static libraries that scripts/windows-deps.sh cross-builds
# into one prefix (NIMBORA_WINDOWS_DEPS), under the target names the Linux build gets from its
# find modules, so no CMakeLists below the top one knows which platform it builds for.
if(NOT IS_DIRECTORY "${NIMBORA_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "NIMBORA_WINDOWS_DEPS must name the prefix that scripts/windows-deps.sh "
                      "prints (got \"${NIMBORA_WINDOWS_DEPS}\")")
endif()

# nimbora_windows_dep(<target> [LIB name] [DEPS items...] [DEFINES defs...])
# A static library as an imported target of its own, so that CMake orders the archives on the
# link line by their dependencies (libssl before libcrypto).
function(nimbora_windows_dep target)
  cmake_parse_arguments(D "" "LIB" "DEPS;DEFINES" ${ARGN})
  if(D_LIB)
    set(path ${NIMBORA_WINDOWS_DEPS}/lib/lib${D_LIB}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is missing: run scripts/windows-deps.sh")
    endif()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${path})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${NIMBORA_WINDOWS_DEPS}/include
    INTERFACE_LINK_LIBRARIES "${D_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${D_DEFINES}")
endfunction()

find_package(Threads REQUIRED)
nimbora_windows_dep(OpenSSL::Crypto LIB crypto DEPS ws2_32 crypt32 bcrypt advapi32 user32)
nimbora_windows_dep(OpenSSL::SSL LIB ssl DEPS OpenSSL::Crypto)
nimbora_windows_dep(CURL::libcurl LIB curl DEPS OpenSSL::SSL ws2_32 crypt32 bcrypt
                    DEFINES CURL_STATICLIB)
nimbora_windows_dep(PkgConfig::CARES LIB cares DEPS ws2_32 advapi32 iphlpapi
                    DEFINES CARES_STATICLIB)
nimbora_windows_dep(SQLite::SQLite3 LIB sqlite3)
nimbora_windows_dep(ZLIB::ZLIB LIB z)
nimbora_windows_dep(PkgConfig::LIBDEFLATE LIB deflate)
nimbora_windows_dep(fmt::fmt LIB fmt)
nimbora_windows_dep(nlohmann_json::nlohmann_json)
nimbora_windows_dep(tl::expected)
nimbora_windows_dep(PkgConfig::HTTPLIB DEPS OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32
                    DEFINES CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
nimbora_windows_dep(GTest::gtest LIB gtest DEPS Threads::Threads)
nimbora_windows_dep(GTest::gmock LIB gmock DEPS GTest::gtest)
nimbora_windows_dep(GTest::gtest_main LIB gtest_main DEPS GTest::gtest)
set(ASIO_INCLUDE_DIR ${NIMBORA_WINDOWS_DEPS}/include)
