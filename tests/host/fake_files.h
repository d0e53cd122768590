// Protocol fakes for loading files: a volume (the simple file system
// protocol and the file protocol of its root and files), with files of
// chosen sizes and scripted reads, and an initrd provider (LoadFile2 on the
// initrd media device path). Both are plain structs of function pointers
// installed on a handle of the current fake firmware; every member goes
// through fake_firmware::enter ("SimpleFileSystem.OpenVolume", "File.Open",
// "File.GetInfo", "File.Read", "File.Close", "LoadFile2.LoadFile"), so it is
// logged, can be made to fail and obeys the exit rule. Every file handle,
// the root's included, is open in the firmware's accounting from Open (or
// OpenVolume) to Close.
//
// Files deliver fake_content(seed, ...) bytes. Read and LoadFile write only
// into memory that the stub took (its pages and pool buffers): a buffer
// anywhere else is a fault, and nothing is written.
#ifndef TOVRA_TESTS_HOST_FAKE_FILES_H
#define TOVRA_TESTS_HOST_FAKE_FILES_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_firmware.h"

// The bytes a fake file or initrd of a seed delivers, from offset on.
std::vector<uint8_t> fake_content(uint8_t seed, uint64_t bytes, uint64_t offset = 0);

struct fake_file {
    uint64_t size = 0;  // FileSize, as GetInfo reports it
    uint8_t seed = 0;
    // The bytes Read delivers before the end of the file; the rest of size
    // never comes (Read then transfers 0 bytes, as at the end of a file).
    std::optional<uint64_t> readable;
    // What successive Read calls report transferred. Each writes no more
    // than was asked for and is left, whatever it reports; once the list is
    // used up, a Read transfers all it can.
    std::vector<uint64_t> reads;
};

struct fake_volume {
    // First, so that This leads back to the volume.
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    EFI_HANDLE handle;  // a device with the protocol installed

    // The files by the name Open must be given (exact units, no leading
    // backslash).
    std::map<std::u16string, fake_file> files;
    // For a name not in files, when set: the file to open, or NULL for
    // EFI_NOT_FOUND.
    std::function<const fake_file *(const std::u16string &name)> resolve;
    // Every name Open was given, in order, failed calls included.
    std::vector<std::u16string> opened;

    explicit fake_volume(fake_firmware &fw);
    ~fake_volume();
    fake_volume(const fake_volume &) = delete;
    fake_volume &operator=(const fake_volume &) = delete;

    struct file_handle;
    std::vector<std::unique_ptr<file_handle>> handles;  // kept after Close, so that a late call is a fault
};

struct fake_initrd_provider {
    // First, so that This leads back to the provider.
    EFI_LOAD_FILE2_PROTOCOL protocol;
    EFI_HANDLE handle;  // its device path is the initrd media path

    uint32_t size;  // the initrd's bytes
    uint8_t seed = 0x5A;
    // The answer to a call without a buffer large enough, with the size.
    EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;
    // The transfer writes what fits of the initrd, then answers this and
    // reports transfer_report bytes when set, else what it wrote.
    EFI_STATUS transfer_status = EFI_SUCCESS;
    std::optional<uint64_t> transfer_report;

    fake_initrd_provider(fake_firmware &fw, uint32_t size);
    fake_initrd_provider(const fake_initrd_provider &) = delete;
    fake_initrd_provider &operator=(const fake_initrd_provider &) = delete;
};

#endif
