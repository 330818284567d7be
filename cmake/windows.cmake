# Windows x64 build (windows preset, cmake/mingw-w64-x86_64.cmake): the two modules
# SensorDriver.dll and MatchEngine.dll, the framework host with the simulated sensor for
# their tests, and the test programs that run under Wine. SQLite, libusb, image files,
# GoogleTest and the benchmarks stay Linux-only.

find_package(Threads REQUIRED)
find_program(FP_CCACHE ccache)
if(FP_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${FP_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${FP_CCACHE})
endif()

# The driver's log directory of the Windows build; a C string literal, so the backslashes
# are doubled here.
if(FP_LOG_DIR STREQUAL "/var/log/2020_DriverTest_0518/")
  set(FP_LOG_DIR "c:\\\\2020_DriverTest_0518\\\\" CACHE STRING "Directory of the driver's diagnostic log" FORCE)
endif()

# PE images have no indirect functions, so the row loops are built for baseline x86-64
# only; both variants give the same bytes.
add_compile_definitions(FP_EXTRACT_BASELINE_ONLY WIN32_LEAN_AND_MEAN NOMINMAX)
# The Windows C runtime's printf family understands the C99 formats the code uses.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

include(cmake/FpHelpers.cmake)

add_subdirectory(platform)
file(GLOB FP_WINDOWS_SOURCE_DIRS LIST_DIRECTORIES true CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/driver/* ${CMAKE_SOURCE_DIR}/engine/* ${CMAKE_SOURCE_DIR}/sim/*)
foreach(dir IN LISTS FP_WINDOWS_SOURCE_DIRS)
  if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
# Win32 implementations of the platform layer.
file(GLOB FP_PLATFORM_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
target_sources(fp_platform PRIVATE ${FP_PLATFORM_WIN32_SOURCES})

# The host side of the driver tests: the framework host and the simulated USB backend
# (neither the libusb backend nor recorded sessions, which need zlib, are built here).
file(GLOB FP_HOST_USB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/usb/*.cpp)
list(FILTER FP_HOST_USB_SOURCES EXCLUDE REGEX "(libusb_[^/]*|usb_recording)\\.cpp$")
fp_library(fp_host_usb SOURCES ${FP_HOST_USB_SOURCES} LIBS fp_platform Threads::Threads)
file(GLOB FP_HOST_UMDF_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/umdf/*.cpp)
fp_library(fp_host_umdf SOURCES ${FP_HOST_UMDF_SOURCES} LIBS fp_host_usb fp_platform Threads::Threads)

# Modules: exports named by a module-definition file, the C++ runtime linked in, so that
# they import nothing but the system's own libraries.
set(FP_WINDOWS_MODULE_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -Wl,--no-undefined
    -Wl,--exclude-all-symbols)

add_library(SensorDriver SHARED ${CMAKE_SOURCE_DIR}/driver/sensor_driver_exports.cpp ${CMAKE_SOURCE_DIR}/cmake/windows/SensorDriver.def)
target_include_directories(SensorDriver PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(SensorDriver PRIVATE fp_driver_core fp_driver_usb fp_driver_sensor fp_driver_liveness fp_diag
                      fp_platform)
target_link_options(SensorDriver PRIVATE ${FP_WINDOWS_MODULE_LINK_OPTIONS})

add_library(MatchEngine SHARED ${CMAKE_SOURCE_DIR}/engine/match_engine_entry.cpp ${CMAKE_SOURCE_DIR}/cmake/windows/MatchEngine.def)
target_include_directories(MatchEngine PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(MatchEngine PRIVATE fp_adapter fp_template fp_match fp_extract)
target_link_options(MatchEngine PRIVATE ${FP_WINDOWS_MODULE_LINK_OPTIONS})

foreach(module SensorDriver MatchEngine)
  # SensorDriver.dll, not libSensorDriver.dll; no import library is needed.
  set_target_properties(${module} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()

if(FP_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
