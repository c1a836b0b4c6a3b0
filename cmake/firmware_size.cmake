# Prints the flash and RAM use of the image: cmake -DSIZE=<size tool> -DELF=<image> -P firmware_size.cmake
execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the section sizes of ${ELF}")
endif()

set(flash 0)
set(ram 0)
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([.a-zA-Z_0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(bytes ${CMAKE_MATCH_2})
    set(address ${CMAKE_MATCH_3})
    if(address GREATER_EQUAL 134217728 AND address LESS 134348800)      # 0x08000000, 128 KiB of flash
      math(EXPR flash "${flash} + ${bytes}")
    elseif(address GREATER_EQUAL 603979776 AND address LESS 604504064)  # 0x24000000, 512 KiB of AXI SRAM
      math(EXPR ram "${ram} + ${bytes}")
      if(name STREQUAL ".data")
        math(EXPR flash "${flash} + ${bytes}")  # its initial image is in flash too
      endif()
    endif()
  endif()
endforeach()
math(EXPR flash_pct "${flash} * 100 / 131072")
math(EXPR ram_pct "${ram} * 100 / 524288")
message("acquisition_firmware: flash ${flash} of 131072 bytes (${flash_pct} %), "
        "RAM ${ram} of 524288 bytes (${ram_pct} %, heap and stack reservation included)")
