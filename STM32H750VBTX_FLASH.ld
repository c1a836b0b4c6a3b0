/* Memory map of the acquisition firmware on the STM32H750VB.
 *
 * Code and constants in the internal flash (128 KiB from 0x08000000, vector
 * table first); every variable, the DMA buffers included, in the AXI SRAM
 * (512 KiB from 0x24000000), which DMA1 and DMA2 can reach. The heap grows up
 * from the end of .bss, the main stack down from the top of the AXI SRAM.
 */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
  RAM_D1 (rw) : ORIGIN = 0x24000000, LENGTH = 512K
}

_estack = ORIGIN(RAM_D1) + LENGTH(RAM_D1);  /* 0x24080000 */
_Min_Heap_Size = 0x200;   /* at least this much heap ... */
_Min_Stack_Size = 0x400;  /* ... and stack must fit above .bss, or the link fails */

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >FLASH

  /* The C runtime's constructor and destructor lists. */
  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >FLASH

  /* Initialised data: runs in the AXI SRAM, its image follows the code in flash. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM_D1 AT> FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM_D1

  /* The heap starts where .bss ends. */
  PROVIDE(end = _ebss);
  PROVIDE(_end = _ebss);

  /* Reserves the minimum heap and stack: an image whose data leaves less room
   * overflows RAM_D1 and does not link. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM_D1

  ASSERT(_end + _Min_Heap_Size + _Min_Stack_Size <= _estack, "heap and stack reservation does not fit the AXI SRAM")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
