# The suite on Windows, run under Wine. Files that test what only Linux has are left out here,
# each with its reason; single tests that need a Linux-only program skip themselves, saying which.
set(MORVIK_LINUX_ONLY_TESTS
  install/kill_test.cpp              # kills an install at a file-system call through an LD_PRELOAD library
  platform/process_runner_test.cpp   # drives /bin/sh; win32_process_runner_test.cpp is its Windows counterpart
)
set(MORVIK_WINDOWS_TEST_SOURCES ${MORVIK_TEST_SOURCES})
list(REMOVE_ITEM MORVIK_WINDOWS_TEST_SOURCES ${MORVIK_LINUX_ONLY_TESTS})
list(APPEND MORVIK_WINDOWS_TEST_SOURCES
  shell/win32/webview2_abi_test.cpp
  platform/win32_files_test.cpp
  platform/win32_ipc_test.cpp
  platform/win32_process_runner_test.cpp
  platform/win32_registry_test.cpp)

# Every test program starts through Wine, in a prefix of this build's own.
if(NOT MORVIK_WINE)
  message(FATAL_ERROR "Wine is missing (scripts/setup-windows-deps installs it)")
endif()
get_filename_component(_wine_dir ${MORVIK_WINE} DIRECTORY)
find_program(MORVIK_WINESERVER NAMES wineserver64 wineserver HINTS ${_wine_dir} REQUIRED)
set(MORVIK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(support/wine_run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# The program the process runner's tests start (printing, sleeping, starting children).
add_executable(morvik_win_child support/win_child.cpp)
target_link_options(morvik_win_child PRIVATE -municode)

add_executable(morvik_tests ${MORVIK_WINDOWS_TEST_SOURCES})
target_link_libraries(morvik_tests PRIVATE morvik_test_support GTest::gtest_main morvik_dep_zip morvik_dep_re2)
target_compile_definitions(morvik_tests PRIVATE MORVIK_LAUNCHER_BINARY="$<TARGET_FILE:morvik-launcher>"
                                                 MORVIK_WIN_CHILD="$<TARGET_FILE:morvik_win_child>"
                                                 MORVIK_DEVSERVER_BINARY="${MORVIK_TEST_DEVSERVER}"
                                                 MORVIK_SOURCE_RESOURCE_DIR="${PROJECT_SOURCE_DIR}/resources")
add_dependencies(morvik_tests morvik-launcher morvik_win_child)
# Wine starts slowly: discovery and each test get more time than on Linux.
gtest_discover_tests(morvik_tests DISCOVERY_TIMEOUT 180 PROPERTIES TIMEOUT 90)

# The headless runner against the demo backend of a Linux build (MORVIK_HOST_DEVSERVER).
add_test(NAME windows_smoke COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/demo/windows_smoke.sh $<TARGET_FILE:morvik-launcher>
                                    "${MORVIK_HOST_DEVSERVER}" ${CMAKE_BINARY_DIR}/wine-run)
set_tests_properties(windows_smoke PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The launcher window with the stand-in WebView2 runtime, under a virtual X display of its own. One
# program run whole: its tests share the player's registry keys of the Wine prefix.
include(support/standin_webview2/standin.cmake)
add_executable(morvik_win32_window_tests shell/win32/win32_window_test.cpp)
target_link_libraries(morvik_win32_window_tests PRIVATE morvik_test_support morvik_shell_win32 GTest::gmock GTest::gtest_main)
target_compile_definitions(morvik_win32_window_tests PRIVATE MORVIK_STANDIN_RUNTIME_DIR="Z:${MORVIK_STANDIN_RUNTIME_DIR}"
                                                            MORVIK_LAUNCHER_BINARY="Z:$<TARGET_FILE:morvik-launcher>")
add_dependencies(morvik_win32_window_tests morvik_standin_webview2 morvik-launcher)
add_test(NAME win32_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/wine_window_run.sh ${CMAKE_BINARY_DIR}/wine-run
                                   ${MORVIK_WINESERVER} ${CMAKE_BINARY_DIR}/wine-prefix-window
                                   $<TARGET_FILE:morvik_win32_window_tests>)
set_tests_properties(win32_window PROPERTIES TIMEOUT 300)
