# The Windows build's dependencies: static libraries that scripts/windows-deps.sh cross-builds
# into one prefix (NIMBORA_WINDOWS_DEPS), under the target names the Linux build gets from its
# find modules, so no CMakeLists below the top one knows which platform it builds for.
if(NOT IS_DIRECTORY "${NIMBORA_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "NIMBORA_WINDOWS_DEPS must name the prefix that scripts/windows-deps.sh "
                      "prints (got \"${NIMBORA_WINDOWS_DEPS}\")")
endif()

# nimbora_windows_dep(<target> [LIBS names...] [DEPS items...] [DEFINES defs...])
function(nimbora_windows_dep target)
  cmake_parse_arguments(D "" "" "LIBS;DEPS;DEFINES" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(libs)
  foreach(name IN LISTS D_LIBS)
    set(path ${NIMBORA_WINDOWS_DEPS}/lib/lib${name}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is missing: run scripts/windows-deps.sh")
    endif()
    list(APPEND libs ${path})
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${NIMBORA_WINDOWS_DEPS}/include
    INTERFACE_LINK_LIBRARIES "${libs};${D_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${D_DEFINES}")
endfunction()

find_package(Threads REQUIRED)
nimbora_windows_dep(OpenSSL::Crypto LIBS crypto DEPS ws2_32 crypt32 bcrypt advapi32 user32)
nimbora_windows_dep(OpenSSL::SSL LIBS ssl DEPS OpenSSL::Crypto)
nimbora_windows_dep(CURL::libcurl LIBS curl DEPS OpenSSL::SSL ws2_32 crypt32 bcrypt
                    DEFINES CURL_STATICLIB)
nimbora_windows_dep(PkgConfig::CARES LIBS cares DEPS ws2_32 advapi32 iphlpapi
                    DEFINES CARES_STATICLIB)
nimbora_windows_dep(SQLite::SQLite3 LIBS sqlite3)
nimbora_windows_dep(ZLIB::ZLIB LIBS z)
nimbora_windows_dep(PkgConfig::LIBDEFLATE LIBS deflate)
nimbora_windows_dep(fmt::fmt LIBS fmt)
nimbora_windows_dep(nlohmann_json::nlohmann_json)
nimbora_windows_dep(tl::expected)
nimbora_windows_dep(PkgConfig::HTTPLIB DEPS OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32
                    DEFINES CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
nimbora_windows_dep(GTest::gtest LIBS gtest DEPS Threads::Threads)
nimbora_windows_dep(GTest::gmock LIBS gmock DEPS GTest::gtest)
nimbora_windows_dep(GTest::gtest_main LIBS gtest_main DEPS GTest::gtest)
set(ASIO_INCLUDE_DIR ${NIMBORA_WINDOWS_DEPS}/include)
