// The first 4 KiB of the image: raw ARM boot image header words that double
// as a DOS "MZ" header, then the PE/COFF headers of the EFI application.
// Every value that follows from the layout is an absolute symbol of the
// linker script.
#include "boot/asm.h"
#include "image/layout.h"

    .section .head, "a"

object raw_image_header
    .word   0xe2255a4d          // "MZ", then eor r5, r5, #0x4d000
    .word   0xe2255a4d          // the same again: r5 is as it was
    .rept   6
    .word   0xe1a00000          // mov r0, r0
    .endr
    b       boot_entry          // 0x20
    .word   0x016f2818          // boot image magic
    .word   0                   // load address: position independent
    .word   image_end_offset    // end of the image (the file size)
    .word   0x04030201          // byte order
    .word   0x45454545          // the next word is a table offset
    .word   image_size_table_offset
    .word   pe_header - raw_image_header    // PE offset, the DOS e_lfanew
endobject raw_image_header

pe_header:
    .ascii  "PE\0\0"
    .short  0x01c2              // Machine: 32-bit ARM with Thumb interworking
    .short  2                   // NumberOfSections
    .word   0                   // TimeDateStamp
    .word   0                   // PointerToSymbolTable
    .word   0                   // NumberOfSymbols
    .short  optional_header_end - optional_header
    .short  0x0306              // executable, 32-bit, line numbers and debug stripped

optional_header:
    .short  0x010b              // PE32
    .byte   2, 20               // linker version
    .word   text_size           // SizeOfCode
    .word   data_virtual_size   // SizeOfInitializedData
    .word   0                   // SizeOfUninitializedData
    .word   pe_entry_point      // AddressOfEntryPoint: firmware_stub_entry
    .word   TEXT_START          // BaseOfCode
    .word   data_start_offset   // BaseOfData
    .word   0                   // ImageBase
    .word   SECTION_ALIGNMENT
    .word   FILE_ALIGNMENT
    .short  0, 0                // operating system version
    .short  1, 0                // image version
    .short  0, 0                // subsystem version
    .word   0                   // Win32VersionValue
    .word   size_of_image       // covers BSS, the boot stack and the boot heap
    .word   TEXT_START          // SizeOfHeaders
    .word   0                   // CheckSum
    .short  10                  // Subsystem: EFI application
    .short  0                   // DllCharacteristics
    .word   0, 0, 0, 0          // stack and heap reserve and commit
    .word   0                   // LoaderFlags
    .word   6                   // NumberOfRvaAndSizes
    // export, import, resource, exception, certificate, base relocation:
    // nothing imported, no relocation, no signature
    .rept   12
    .word   0
    .endr
optional_header_end:

section_table:
1:  .ascii  ".text"
    .fill   8 - (. - 1b)
    .word   text_size           // VirtualSize
    .word   TEXT_START          // VirtualAddress
    .word   text_size           // SizeOfRawData
    .word   TEXT_START          // PointerToRawData
    .word   0, 0                // relocations, line numbers
    .short  0, 0
    .word   0x60000020          // code, executable, readable
2:  .ascii  ".data"
    .fill   8 - (. - 2b)
    .word   data_virtual_size   // reaches past BSS, the stack and the heap
    .word   data_start_offset
    .word   data_raw_size
    .word   data_start_offset
    .word   0, 0
    .short  0, 0
    .word   0xc0000040          // initialised data, readable, writable

    .word   0xe320f000          // nop
    .word   0xe320f000          // nop
