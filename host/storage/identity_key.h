// WinBio identities as stored keys: the identity type plus the bytes that make the
// identity what it is (the GUID, or the SID's own bytes), so that equal identities have
// equal keys whatever the unused bytes of the union hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winbio_types.h"

namespace host {

// Key bytes of a GUID or SID identity; false for the null and wildcard types, an
// unknown type, or a SID whose size exceeds its buffer.
bool IdentityKey(const WINBIO_IDENTITY& identity, std::vector<std::uint8_t>& key);

// Rebuilds an identity (zero-filled apart from its type and value) from stored key bytes;
// false when the bytes do not fit the type.
bool IdentityFromKey(WINBIO_IDENTITY_TYPE type, const std::uint8_t* key, std::size_t size, WINBIO_IDENTITY& identity);

bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b);

// A GUID identity.
WINBIO_IDENTITY GuidIdentity(const GUID& guid);

// Readable form: "{GUID}", "sid:<hex>", "wildcard" or "null".
std::string FormatIdentity(const WINBIO_IDENTITY& identity);

}  // namespace host
