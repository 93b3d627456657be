# The flash layer and its tests alone, for a target without ICU (the cross
# build for the appliance's PowerPC): the key/value reader, the platform
# layer the flash code stands on, and GoogleTest compiled from its sources.
add_library(velq_flash STATIC
  lib/rewrite.cpp lib/velqerr.cpp lib/velqfile.cpp lib/velqstr.cpp
  platform/diag.cpp platform/fs.cpp platform/mtd.cpp platform/replace.cpp platform/root.cpp
  platform/sim/device_time.cpp platform/sim/faults.cpp platform/sim/flash_driver.cpp platform/sim/flash_state.cpp platform/sim/free_space.cpp
  platform/sim/run_log.cpp platform/sim/session.cpp platform/sim/state_file.cpp
  sdk/velqmtd.cpp sdk/velqplatform.cpp)
target_link_libraries(velq_flash PUBLIC velq_headers velq_base)
foreach(layer platform lib sdk)
  velq_layer_includes(velq_flash ${layer})
endforeach()
# The tools' side of the simulated flash, which the tests set up with.
add_library(velq_sim_tools STATIC sim/flash_tools.cpp)
target_link_libraries(velq_sim_tools PUBLIC velq_flash)
velq_layer_includes(velq_sim_tools sim)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest keeps its own warning flags, not the project's.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")

enable_testing()
include(GoogleTest)
foreach(name mtd_test board_test)
  add_executable(sdk_${name} tests/sdk/${name}.cpp tests/support/temp_dir.cpp tests/support/appliance.cpp)
  target_link_libraries(sdk_${name} PRIVATE velq_flash velq_sim_tools gtest_main)
  velq_white_box(sdk_${name})
  # Discovery and every test run through CMAKE_CROSSCOMPILING_EMULATOR when
  # one is set (qemu-ppc), which is slow to start: generous timeouts.
  gtest_discover_tests(sdk_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300)
endforeach()
