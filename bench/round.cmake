# The check-round benchmark and its loopback peers (Linux only: it reads descriptor limits and
# per-thread CPU time).
if(NOT WIN32)
  add_library(nimbora_bench_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_servers.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/compare_cases.cpp)
  target_link_libraries(nimbora_bench_loopback PUBLIC nimbora_options nimbora_collector)

  add_executable(nimbora_bench_loopback_test ${CMAKE_CURRENT_LIST_DIR}/loopback_servers_test.cpp)
  target_link_libraries(nimbora_bench_loopback_test PRIVATE nimbora_bench_loopback
                        GTest::gtest_main)
  gtest_discover_tests(nimbora_bench_loopback_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

  add_executable(nimbora-bench-round ${CMAKE_CURRENT_LIST_DIR}/round_bench.cpp)
  target_link_libraries(nimbora-bench-round PRIVATE nimbora_engine nimbora_bench_loopback
                        nlohmann_json::nlohmann_json)

  # The side-by-side benchmark's parts (bench/compare.sh): the servers of one case in a process of
  # their own, and the driver of the blackbox exporter.
  add_executable(nimbora-bench-compare-peers ${CMAKE_CURRENT_LIST_DIR}/compare_peers.cpp)
  target_link_libraries(nimbora-bench-compare-peers PRIVATE nimbora_bench_loopback)
  add_executable(nimbora-bench-exporter-driver ${CMAKE_CURRENT_LIST_DIR}/exporter_driver.cpp)
  target_link_libraries(nimbora-bench-exporter-driver PRIVATE nimbora_engine nimbora_bench_loopback
                        nlohmann_json::nlohmann_json)

  # The floor of the side-by-side benchmark: the same checks with bare system calls.
  add_library(nimbora_bench_floor_packets STATIC ${CMAKE_CURRENT_LIST_DIR}/floor_packets.cpp)
  target_link_libraries(nimbora_bench_floor_packets PUBLIC nimbora_options)
  add_executable(nimbora-bench-floor ${CMAKE_CURRENT_LIST_DIR}/floor_prober.cpp)
  target_link_libraries(nimbora-bench-floor PRIVATE nimbora_bench_floor_packets
                        nimbora_bench_loopback)
  add_executable(nimbora_bench_floor_test ${CMAKE_CURRENT_LIST_DIR}/floor_packets_test.cpp)
  target_link_libraries(nimbora_bench_floor_test PRIVATE nimbora_bench_floor_packets
                        GTest::gtest_main)
  gtest_discover_tests(nimbora_bench_floor_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
