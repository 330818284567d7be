// The DET curve of a verification test as a picture: FNMR against FMR on logarithmic axes
// with decade grid lines and labels, the equal-error diagonal and the operating point at the
// threshold.
#pragma once

#include <string>
#include <vector>

#include "tools/imageio/imageio.h"

namespace evaluation {

imageio::RgbImage DrawDetCurve(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold);
bool WriteDetCurve(const std::string& path, const std::vector<int>& genuine, const std::vector<int>& impostor,
                   int threshold, std::string& error);

}  // namespace evaluation
