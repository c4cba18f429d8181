# The stand-in WebView2 runtime the window's tests load under Wine, where the real one cannot run.
# The launcher's loader finds it as an installed runtime when WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
# names MORVIK_STANDIN_RUNTIME_DIR (as a Windows path: Z: followed by the Unix one).
set(MORVIK_STANDIN_RUNTIME_DIR ${CMAKE_BINARY_DIR}/tests/standin-webview2)
add_library(morvik_standin_webview2 SHARED ${CMAKE_CURRENT_LIST_DIR}/standin_webview2.cpp)
set_target_properties(morvik_standin_webview2 PROPERTIES
  OUTPUT_NAME EmbeddedBrowserWebView
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${MORVIK_STANDIN_RUNTIME_DIR}/EBWebView/x64)
target_include_directories(morvik_standin_webview2 PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morvik_standin_webview2 PRIVATE nlohmann_json::nlohmann_json ole32 uuid)
# Self-contained like the programs (the toolchain's -static is for executables only), and with
# their answer to GCC bug 110572.
target_link_options(morvik_standin_webview2 PRIVATE -static -Wl,--allow-multiple-definition)
