/*
 * Turns GUID and SID identities into plain byte keys and back, and compares, builds and prints
 * identities. The key leaves out the type, so whoever stores or compares a key must keep the type
 * beside it, as SameIdentity does by comparing the types first. Both directions apply the same
 * size limits, so a key made here can be read back.
 */
#include "host/storage/identity_key.h"

#include <cstdio>
#include <cstring>

namespace host {

bool IdentityKey(const WINBIO_IDENTITY& identity, std::vector<std::uint8_t>& key) {
  key.clear();
  switch (identity.Type) {
    case WINBIO_ID_TYPE_GUID: {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&identity.Value.TemplateGuid);
      key.assign(bytes, bytes + sizeof(GUID));
      return true;
    }
    case WINBIO_ID_TYPE_SID: {
      const ULONG size = identity.Value.AccountSid.Size;
      // The size is checked before the copy because it decides how many bytes are read from the
      // fixed Data array. The key was cleared at the top, so it is empty on refusal.
      if (size == 0 || size > SECURITY_MAX_SID_SIZE) return false;
      key.assign(identity.Value.AccountSid.Data, identity.Value.AccountSid.Data + size);
      return true;
    }
    default:
      return false;
  }
}

bool IdentityFromKey(WINBIO_IDENTITY_TYPE type, const std::uint8_t* key, std::size_t size, WINBIO_IDENTITY& identity) {
  // Zeroing the structure first leaves no stale bytes behind a SID shorter than its buffer. It
  // comes before the checks, so a refused key still overwrites the caller's identity.
  std::memset(&identity, 0, sizeof identity);
  identity.Type = type;
  switch (type) {
    case WINBIO_ID_TYPE_GUID:
      if (size != sizeof(GUID) || key == nullptr) return false;
      std::memcpy(&identity.Value.TemplateGuid, key, sizeof(GUID));
      return true;
    case WINBIO_ID_TYPE_SID:
      if (size == 0 || size > SECURITY_MAX_SID_SIZE || key == nullptr) return false;
      identity.Value.AccountSid.Size = static_cast<ULONG>(size);
      std::memcpy(identity.Value.AccountSid.Data, key, size);
      return true;
    default:
      return false;
  }
}

bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
  if (a.Type != b.Type) return false;
  switch (a.Type) {
    case WINBIO_ID_TYPE_NULL:
      return true;
    case WINBIO_ID_TYPE_WILDCARD:
      return a.Value.Wildcard == b.Value.Wildcard;
    // An identity of an unknown type has no key and so equals nothing, not even itself.
    default: {
      std::vector<std::uint8_t> ka, kb;
      return IdentityKey(a, ka) && IdentityKey(b, kb) && ka == kb;
    }
  }
}

WINBIO_IDENTITY GuidIdentity(const GUID& guid) {
  WINBIO_IDENTITY identity;
  std::memset(&identity, 0, sizeof identity);
  identity.Type = WINBIO_ID_TYPE_GUID;
  identity.Value.TemplateGuid = guid;
  return identity;
}

std::string FormatIdentity(const WINBIO_IDENTITY& identity) {
  switch (identity.Type) {
    case WINBIO_ID_TYPE_NULL:
      return "null";
    case WINBIO_ID_TYPE_WILDCARD:
      return "wildcard";
    case WINBIO_ID_TYPE_GUID:
      return platform::FormatGuid(identity.Value.TemplateGuid);
    case WINBIO_ID_TYPE_SID: {
      std::string text = "sid:";
      const ULONG size = identity.Value.AccountSid.Size;
      for (ULONG i = 0; i < size && i < SECURITY_MAX_SID_SIZE; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", identity.Value.AccountSid.Data[i]);
        text += hex;
      }
      return text;
    }
    default:
      return "type " + std::to_string(identity.Type);
  }
}

}  // namespace host
