# Host build: unit tests of the firmware against the host stand-in of the
# vendor layer, the virtual board, the host tools and the benchmarks.
enable_testing()

option(ENABLE_SANITIZERS "Build host code with AddressSanitizer and UBSan" ON)
if(ENABLE_SANITIZERS)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Path of the cross-built image, for the image checks and the end-to-end tests.
set(FIRMWARE_ELF "${CMAKE_SOURCE_DIR}/build/firmware/acquisition_firmware.elf" CACHE FILEPATH
    "the firmware image the image checks and the virtual board use")

find_package(GTest REQUIRED)
include(GoogleTest)

# The frame codec, one unit with two users: the firmware and the host tools.
if(EXISTS ${CMAKE_SOURCE_DIR}/APP/VORN_Method.cpp)
  add_library(vorn_codec STATIC ${CMAKE_SOURCE_DIR}/APP/VORN_Method.cpp)
  target_include_directories(vorn_codec PUBLIC ${CMAKE_SOURCE_DIR}/APP)
endif()

foreach(dir tests/host tests/host/core tests/image tests/lint emulator tests/emu tests/fuzz tools tools/python bench)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
