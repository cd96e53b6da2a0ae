# The upload benchmark: the real upload pass against the development collector in-process
# (Linux only, like the collector).
if(NOT WIN32)
  add_executable(nimbora-bench-upload ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(nimbora-bench-upload PRIVATE nimbora_engine nimbora_collector PkgConfig::HTTPLIB
                        nlohmann_json::nlohmann_json)
endif()
