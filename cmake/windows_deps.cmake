# The libraries of the Windows cross-build: Windows' own (WinHTTP, BCrypt, the Win32 API), the ones
# scripts/setup-windows-deps builds or unpacks into MORVIK_WINDOWS_DEPS, and nlohmann-json, taken
# from the build machine as its one header folder (/usr/include as a whole holds Linux headers
# that must not shadow mingw's).
if(NOT MORVIK_WINDOWS_DEPS OR NOT EXISTS "${MORVIK_WINDOWS_DEPS}/lib/cmake/re2")
  message(FATAL_ERROR "MORVIK_WINDOWS_DEPS must name the folder that scripts/setup-windows-deps prints")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${MORVIK_WINDOWS_DEPS}")

# Windows 10 and later; wide-character Win32 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# libstdc++'s own semaphores (behind std::stop_callback, among others) lose wake-ups with mingw's
# atomic waits under load: a stop_callback being destroyed while its callback ran on another thread
# could wait for ever. The system's semaphores (winpthreads over Win32) do not.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

set(MORVIK_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${MORVIK_HOST_HEADERS})
function(morvik_host_header name)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing (scripts/setup-deps installs it)")
  endif()
  file(CREATE_LINK /usr/include/${name} ${MORVIK_HOST_HEADERS}/${name} SYMBOLIC)
endfunction()
morvik_host_header(nlohmann)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${MORVIK_HOST_HEADERS})

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(re2 CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
add_library(morvik_dep_re2 INTERFACE)
target_link_libraries(morvik_dep_re2 INTERFACE re2::re2)
add_library(morvik_dep_zip INTERFACE)
target_link_libraries(morvik_dep_zip INTERFACE libzip::zip)

find_path(MORVIK_BROTLI_INCLUDE brotli/decode.h REQUIRED)
find_library(MORVIK_BROTLIDEC brotlidec-static REQUIRED)
find_library(MORVIK_BROTLICOMMON brotlicommon-static REQUIRED)
add_library(morvik_dep_brotlidec INTERFACE)
target_include_directories(morvik_dep_brotlidec INTERFACE ${MORVIK_BROTLI_INCLUDE})
target_link_libraries(morvik_dep_brotlidec INTERFACE ${MORVIK_BROTLIDEC} ${MORVIK_BROTLICOMMON})

# The header-only form, from Debian's source package (scripts/setup-windows-deps).
find_path(MORVIK_HTTPLIB_INCLUDE httplib.h REQUIRED)
add_library(morvik_dep_httplib INTERFACE)
target_include_directories(morvik_dep_httplib INTERFACE ${MORVIK_HTTPLIB_INCLUDE})
target_link_libraries(morvik_dep_httplib INTERFACE ws2_32 crypt32)
