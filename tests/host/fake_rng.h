// EFI_RNG_PROTOCOL for the fake firmware: GetRNG answers the raw algorithm
// and the default one (NULL) each with a status of the test's choosing, and
// fills the buffer with counting bytes, so that each call gives new ones.
// Calls go through the fake's log and failure injection as "Rng.GetRNG"
// (args: the length; detail: the algorithm).
#ifndef TOVRA_TESTS_HOST_FAKE_RNG_H
#define TOVRA_TESTS_HOST_FAKE_RNG_H

#include <string.h>

#include "tests/host/fake_firmware.h"

struct fake_rng {
    EFI_RNG_PROTOCOL protocol;  // first: the interface the stub gets is the record's
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    uint8_t next_byte = 0xA0;

    fake_rng() : protocol{nullptr, get_rng} {}
    fake_rng(const fake_rng &) = delete;

    // Puts the protocol on a handle of its own.
    void install(fake_firmware &fw)
    {
        fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &protocol);
    }

    // The bytes that calls will give, from the next one on.
    std::vector<uint8_t> bytes(size_t count) const
    {
        std::vector<uint8_t> out(count);
        for (size_t i = 0; i < count; i++)
            out[i] = static_cast<uint8_t>(next_byte + i);
        return out;
    }

    static EFI_STATUS get_rng(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *out)
    {
        fake_call call =
            fake_firmware::current->enter("Rng.GetRNG", {length}, algorithm ? guid_name(*algorithm) : "NULL");
        if (call.failed())
            return call.status();
        auto *self = reinterpret_cast<fake_rng *>(This);
        EFI_STATUS status = EFI_UNSUPPORTED;
        if (!algorithm)
            status = self->default_status;
        else if (!memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm))
            status = self->raw_status;
        if (status != EFI_SUCCESS)
            return call.finish(status);
        for (UINTN i = 0; i < length; i++)
            out[i] = self->next_byte++;
        return call.finish(EFI_SUCCESS);
    }
};
static_assert(offsetof(fake_rng, protocol) == 0);

#endif
