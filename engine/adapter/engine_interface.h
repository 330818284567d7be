// The engine's static interface table, as WbioQueryEngineInterface hands it out.
#pragma once

#include "platform/winbio_adapter.h"

namespace engine {

// {DE7C2735-7C4E-43E0-B43D-47B544B6D469}
inline constexpr GUID kEngineAdapterId = {0xDE7C2735, 0x7C4E, 0x43E0, {0xB4, 0x3D, 0x47, 0xB5, 0x44, 0xB6, 0xD4, 0x69}};
// {4564A3ED-711D-4C5A-B973-A4C604492C9C}
inline constexpr GUID kEngineVendorFormat = {
    0x4564A3ED, 0x711D, 0x4C5A, {0xB9, 0x73, 0xA4, 0xC6, 0x04, 0x49, 0x2C, 0x9C}};

// Stores the address of the static table; E_POINTER for a null argument.
HRESULT QueryEngineInterface(WINBIO_ENGINE_INTERFACE** EngineInterface) noexcept;

}  // namespace engine
