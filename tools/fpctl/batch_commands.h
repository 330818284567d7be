// The folder forms of extract, match and identify, each in its own source file and reached
// from its command when the command line asks for it (extract --out, match --matrix,
// identify --gallery).
#pragma once

#include <string>
#include <vector>

namespace fpctl {

int RunExtractBatch(std::vector<std::string> argv);
int RunMatchMatrix(std::vector<std::string> argv);
int RunIdentifyGallery(std::vector<std::string> argv);

// Their help, appended to the help of the command.
extern const char* const kExtractBatchUsage;
extern const char* const kMatchMatrixUsage;
extern const char* const kIdentifyGalleryUsage;

}  // namespace fpctl
