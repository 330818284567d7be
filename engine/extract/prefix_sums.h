// Running sums of a row of 32-bit values, the serial step of every sliding-window filter.
#pragma once

#include <cstdint>

namespace engine {

// prefix[0] = 0 and prefix[x + 1] = values[0] + .. + values[x] for x < n (n + 1 entries).
void PrefixSums(const std::int32_t* values, int n, std::int32_t* prefix);

// out[x] = prefix[x + r + 1] - prefix[x - r] for first <= x < last: the window sums that need
// no clipping (prefix and out are distinct arrays).
void InnerWindowSums(const std::int32_t* __restrict prefix, int radius, int first, int last,
                     std::int32_t* __restrict out);

// Sums over windows of 2r + 1 entries of `columns`, clipped to 0..width-1:
// out[x] = sum of columns[x - r .. x + r] that exist. `prefix` is scratch of width + 1 entries.
void WindowSums(const std::int32_t* columns, int width, int radius, std::int32_t* prefix, std::int32_t* out);

// Column sums of a sliding window of rows: columns[x] += entering[x] - leaving[x]; either row
// may be null.
void SlideColumns(std::int32_t* columns, const std::uint8_t* entering, const std::uint8_t* leaving, int width);

// out[x] = values[x] for values known to be 0..255.
void NarrowRow(const std::int32_t* values, int width, std::uint8_t* out);

}  // namespace engine
