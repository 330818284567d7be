// Enrollment and identification from finger minutiae records. The engine takes samples as
// images only, so a record's features go the rest of the engine's way here, with the
// engine's own pieces: fitted to the 1024-byte template budget and encoded as compact
// template entries, checked against every stored finger for a duplicate and stored; or
// compared with every stored finger, the first at or above the threshold being the answer,
// as the engine's identification walks its gallery.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/winbio_types.h"
#include "tools/fpctl/support_service.h"

namespace fpctl {

// Whether the files given are minutiae records (true), images (false), or a mix (error set).
// A file that cannot be read counts as an image: the image road reports it.
bool GivenMinutiaeRecords(const std::vector<std::string>& paths, std::string& error);

// enroll NAME FINGER from the records at `paths` into the session's database; reports as
// the command does and returns the exit code.
int EnrollRecords(const std::string& command, const std::optional<std::string>& jsonTarget,
                  const std::vector<std::string>& paths, const std::string& name, WINBIO_BIOMETRIC_SUBTYPE finger,
                  ServiceSession& session);

// identify from the record at `path` against the session's database; reports as the
// command does and returns the exit code.
int IdentifyRecord(const std::string& command, const std::optional<std::string>& jsonTarget, const std::string& path,
                   ServiceSession& session);

}  // namespace fpctl
