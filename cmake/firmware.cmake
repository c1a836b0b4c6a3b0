# The firmware image acquisition_firmware.elf (+ .bin, .hex, .map).
# Each source unit is compiled into its own object and linked into the image
# only; soft float, no exceptions, no RTTI (see arm-none-eabi.cmake).
file(GLOB CORE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Core/Src/*.cpp ${CMAKE_SOURCE_DIR}/Core/Startup/*.cpp)
file(GLOB HAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Drivers/hal/src/*.cpp)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/STM32H750VBTX_FLASH.ld)

add_executable(acquisition_firmware ${APP_SOURCES} ${CORE_SOURCES} ${HAL_SOURCES})
set_target_properties(acquisition_firmware PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${LINKER_SCRIPT})
target_include_directories(acquisition_firmware PRIVATE ${APP_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/Core/Inc)
target_compile_options(acquisition_firmware PRIVATE -O2 -g)
target_link_options(acquisition_firmware PRIVATE -T${LINKER_SCRIPT}
                    -Wl,-Map=${CMAKE_BINARY_DIR}/acquisition_firmware.map -Wl,--print-memory-usage)
target_link_libraries(acquisition_firmware PRIVATE m project_version)

add_custom_command(TARGET acquisition_firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:acquisition_firmware> ${CMAKE_BINARY_DIR}/acquisition_firmware.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:acquisition_firmware> ${CMAKE_BINARY_DIR}/acquisition_firmware.hex
  VERBATIM)

# Flash and RAM use, printed on every build (also when the image is up to date).
add_custom_target(firmware_size ALL
  COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:acquisition_firmware>
          -P ${CMAKE_SOURCE_DIR}/cmake/firmware_size.cmake
  DEPENDS acquisition_firmware
  COMMENT "Flash and RAM use of acquisition_firmware"
  VERBATIM)
