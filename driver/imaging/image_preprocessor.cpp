/*
 * Builds a geometric correction from calibration points and resamples sensor frames through it.
 * Rebuild lays a cubic B-spline surface over the control grid and stores, for each output pixel,
 * the source coordinate it comes from, or -1 if there is none. BuildPlan turns those coordinates
 * into source offsets and weight keys for one source size, and Preprocess applies 5 x 5 Lanczos
 * taps from that plan. The spline, kernel and weight tables are built once on first use and shared
 * between instances. A new map discards the plan, so the next Preprocess call plans again before
 * it samples.
 */
#include "driver/imaging/image_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace driver {

namespace {

constexpr int kBasisSteps = 10000;     // B-spline basis sampled at t = i / 10 000
constexpr int kBasisEntries = 10002;   // ... plus one repeat of the last entry
constexpr int kLanczosEntries = 8193;  // L[i] = lambda((i - 4095) / 1024)
constexpr int kLanczosCentre = 4095;
constexpr float kLanczosScale = 1024.0f;

// Normalised sensor coordinates of the kestrel calibration points: x is
// symmetric about column 5 (mirrored sign), y varies mainly by row.
constexpr float kKestrelX[11][6] = {
    {1.784227f, 1.431344f, 1.075561f, 0.717895f, 0.359186f, 0.0f},
    {1.736117f, 1.3924f, 1.04608f, 0.698133f, 0.349284f, 0.0f},
    {1.690315f, 1.355353f, 1.01807f, 0.679381f, 0.339894f, 0.0f},
    {1.646681f, 1.320092f, 0.991444f, 0.661571f, 0.330979f, 0.0f},
    {1.605086f, 1.286513f, 0.966115f, 0.64464f, 0.322505f, 0.0f},
    {1.56541f, 1.254516f, 0.942f, 0.628526f, 0.31444f, 0.0f},
    {1.527539f, 1.224005f, 0.91902f, 0.613171f, 0.306754f, 0.0f},
    {1.491368f, 1.194886f, 0.897099f, 0.598525f, 0.299421f, 0.0f},
    {1.456796f, 1.167074f, 0.876169f, 0.584541f, 0.292418f, 0.0f},
    {1.423727f, 1.140488f, 0.856167f, 0.571176f, 0.285724f, 0.0f},
    {1.392073f, 1.115052f, 0.837033f, 0.558391f, 0.27932f, 0.0f},
};
// y is symmetric about column 5 (same sign).
constexpr float kKestrelY[11][6] = {
    {0.642873f, 0.646067f, 0.648337f, 0.649803f, 0.650638f, 0.650916f},
    {0.499945f, 0.502518f, 0.504327f, 0.50551f, 0.506206f, 0.506442f},
    {0.364419f, 0.366473f, 0.367916f, 0.368881f, 0.369465f, 0.369667f},
    {0.235782f, 0.237409f, 0.238562f, 0.239351f, 0.23984f, 0.240012f},
    {0.113564f, 0.114841f, 0.115759f, 0.116402f, 0.116806f, 0.116948f},
    {-0.00267f, -0.001681f, -0.000955f, -0.000439f, -0.000114f, 0.0f},
    {-0.113323f, -0.112571f, -0.112007f, -0.111602f, -0.11135f, -0.111263f},
    {-0.218766f, -0.218211f, -0.217784f, -0.217479f, -0.217293f, -0.217231f},
    {-0.319341f, -0.318953f, -0.318644f, -0.318426f, -0.318299f, -0.318258f},
    {-0.415364f, -0.415118f, -0.414912f, -0.41477f, -0.414694f, -0.414671f},
    {-0.507127f, -0.507003f, -0.506886f, -0.506809f, -0.506776f, -0.506769f},
};

PreprocessorParams MakeKestrel() {
  PreprocessorParams p;
  p.extendMode = 1;
  p.gridOriginX = 637;
  p.gridOriginY = 230;
  p.gridColumns = 11;
  p.gridRows = 11;
  p.scaleX = 357.0f;
  p.scaleY = 352.0f;
  p.outputWidth = 433;
  p.outputHeight = 300;
  p.cellWidth = 43.3f;
  p.cellHeight = 32.5f;
  for (int r = 0; r < 11; ++r) {
    for (int c = 0; c < 11; ++c) {
      // Only columns 0 to 5 are tabulated: column 7 reads entry 3 and negates x, while y keeps its
      // sign.
      const int half = c <= 5 ? c : 10 - c;
      const float sign = c <= 5 ? 1.0f : -1.0f;
      p.gridX[static_cast<std::size_t>(r * 11 + c)] = sign * kKestrelX[r][half];
      p.gridY[static_cast<std::size_t>(r * 11 + c)] = kKestrelY[r][half];
    }
  }
  p.reservedInt = 1;
  p.reservedA = 1.0f;
  p.reservedB = 2.0f;
  return p;
}

struct Tables {
  std::array<std::vector<double>, 4> basis;
  std::vector<float> lanczos;

  Tables() {
    for (auto& b : basis) b.resize(kBasisEntries);
    for (int i = 0; i <= kBasisSteps; ++i) {
      const double t = static_cast<double>(i) / kBasisSteps;
      const double t2 = t * t, t3 = t2 * t;
      const auto at = static_cast<std::size_t>(i);
      // The four weights sum to 1 for every t. At t = 0 they are 1/6, 4/6, 1/6 and 0, so the
      // second control point dominates.
      basis[0][at] = (1 - t) * (1 - t) * (1 - t) / 6;
      basis[1][at] = (3 * t3 - 6 * t2 + 4) / 6;
      basis[2][at] = (-3 * t3 + 3 * t2 + 3 * t + 1) / 6;
      basis[3][at] = t3 / 6;
    }
    // A fraction just below 1, times 10001 in single precision, may round up to index 10001; the
    // repeated entry keeps that lookup in bounds.
    for (auto& b : basis) b[kBasisEntries - 1] = b[kBasisEntries - 2];
    lanczos.resize(kLanczosEntries);
    for (int i = 0; i < kLanczosEntries; ++i) {
      const double x = static_cast<double>(i - kLanczosCentre) / kLanczosScale;
      lanczos[static_cast<std::size_t>(i)] = static_cast<float>(Lanczos3(x));
    }
  }

  static double Sinc(double x) {
    // Avoids 0 / 0 at the kernel's centre, where the limit is 1.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
  }
  static double Lanczos3(double x) { return std::fabs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }
};

// Constructed on the first call and kept for the life of the process; the language runs this
// initialisation once even if threads race for it.
const Tables& SharedTables() {
  static const Tables tables;
  return tables;
}

// Control points scaled and shifted into sensor pixels, embedded at (c + 1,
// r + 1) of a grid one larger on the top and left and two larger on the bottom
// and right, the border filled by linear extrapolation (rows first).
std::vector<float> ExtendedGrid(const PreprocessorParams& p, const std::array<float, 121>& grid, float centre,
                                float scale, int origin) {
  // An 11 x 11 grid becomes 14 x 14. With a centre of 0, kestrel's x of 1.56541 in row 5, column 0
  // lands at 1.56541 * 357 + 637, about 1195.9.
  const int g = p.gridColumns, r = p.gridRows, ew = g + 3, eh = r + 3;
  std::vector<float> e(static_cast<std::size_t>(ew * eh), 0.0f);
  auto at = [&](int row, int col) -> float& { return e[static_cast<std::size_t>(row * ew + col)]; };
  for (int row = 0; row < r; ++row)
    for (int col = 0; col < g; ++col)
      at(row + 1, col + 1) =
          (grid[static_cast<std::size_t>(row * g + col)] - centre) * scale + static_cast<float>(origin);
  // In any other mode the border entries stay 0.
  if (p.extendMode == 1) {
    // Each border point continues the last step: neighbours 10 and 14 give 6. Row r + 2 reads row
    // r + 1, so it has to be filled second.
    for (int col = 1; col <= g; ++col) {
      at(0, col) = 2 * at(1, col) - at(2, col);
      at(r + 1, col) = 2 * at(r, col) - at(r - 1, col);
      at(r + 2, col) = 2 * at(r + 1, col) - at(r, col);
    }
    // Covers the extended rows as well, because the corners are derived from the border rows
    // filled just above.
    for (int row = 0; row < eh; ++row) {
      at(row, 0) = 2 * at(row, 1) - at(row, 2);
      at(row, g + 1) = 2 * at(row, g) - at(row, g - 1);
      at(row, g + 2) = 2 * at(row, g + 1) - at(row, g);
    }
  }
  return e;
}

// The five taps at fraction f read the table at 4096 - trunc(1024 (k - f)),
// which depends only on q = floor(1024 f) and on whether 1024 f is whole:
// for k <= 0 the index is 4096 - 1024 k + q, for k >= 1 one more unless
// 1024 f is whole. Key = 2 q + whole.
constexpr int kWeightKeys = 2048;

// Expects f in [0, 1). Scaling by 1024, a power of two, is exact, so the comparison truly detects
// a whole step. For example f = 0.25 gives q = 256 and key 513, while f = 0.3 gives q = 307 and
// key 614.
std::uint16_t WeightKey(float f) {
  const float scaled = kLanczosScale * f;
  const int q = std::clamp(static_cast<int>(scaled), 0, 1023);
  const bool whole = static_cast<float>(q) == scaled;
  return static_cast<std::uint16_t>(2 * q + (whole ? 1 : 0));
}

// Normalised weight sets by key (divided by their sum unless it is 0).
struct WeightSets {
  std::vector<std::array<float, 5>> sets;
  explicit WeightSets(const std::vector<float>& lanczos) : sets(kWeightKeys) {
    for (int key = 0; key < kWeightKeys; ++key) {
      const int q = key / 2;
      const bool whole = key % 2 == 1;
      float sum = 0.0f;
      auto& w = sets[static_cast<std::size_t>(key)];
      for (int k = -2; k <= 2; ++k) {
        // For f = 0.25 the taps k = -2 to 2 read entries 6400, 5376, 4352, 3328 and 2304. Over all
        // keys the index stays between 2048 and 7167.
        const int index = 4096 - 1024 * k + q + (k >= 1 && !whole ? 1 : 0);
        w[static_cast<std::size_t>(k + 2)] =
            lanczos[static_cast<std::size_t>(std::clamp(index, 0, kLanczosEntries - 1))];
        sum += w[static_cast<std::size_t>(k + 2)];
      }
      // Five sampled taps do not add up to exactly 1; dividing by the sum keeps a flat area at its
      // own grey level.
      if (sum != 0.0f)
        for (float& v : w) v /= sum;
    }
  }
};

// Calls SharedTables first, so the kernel table is complete before the weights are derived from
// it.
const WeightSets& SharedWeights() {
  static const WeightSets weights(SharedTables().lanczos);
  return weights;
}

}  // namespace

const PreprocessorParams& KestrelParams() {
  static const PreprocessorParams kestrel = MakeKestrel();
  return kestrel;
}

ImagePreprocessor::ImagePreprocessor() : params_(KestrelParams()) {
  Rebuild();
  ConfigureModel("kestrel");
}

// An unknown name returns false and leaves the current parameters and map in place; a known one
// rebuilds the map before returning.
bool ImagePreprocessor::ConfigureModel(std::string_view model) {
  // The other two models of the family are never selected by the driver and
  // their calibration grids are not carried.
  if (model != "kestrel") return false;
  params_ = KestrelParams();
  Rebuild();
  return true;
}

// Recomputes the coordinate map from params_. Each output pixel is placed in a field of
// calibration cells, and the spline is evaluated at its position within its cell.
void ImagePreprocessor::Rebuild() {
  const PreprocessorParams& p = params_;
  const Tables& tables = SharedTables();
  const int g = p.gridColumns, r = p.gridRows, ew = g + 3;
  const std::vector<float> px = ExtendedGrid(p, p.gridX, p.gridCentreX, p.scaleX, p.gridOriginX);
  const std::vector<float> py = ExtendedGrid(p, p.gridY, p.gridCentreY, p.scaleY, p.gridOriginY);
  // Products in single precision, as the calibration was made.
  const int fieldW = static_cast<int>(static_cast<float>(g - p.trimColumns - 1) * p.cellWidth);
  // Single precision matters for the truncation: ten cells of 43.3f round to 433.0f, whereas a
  // double product would fall just short and truncate to 432.
  const int fieldH = static_cast<int>(static_cast<float>(r - p.trimRows - 1) * p.cellHeight);
  width_ = std::max(p.outputWidth, 0);
  height_ = std::max(p.outputHeight, 0);
  mapX_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), -1.0f);
  mapY_.assign(mapX_.size(), -1.0f);
  // Aligns the output with the field's right and bottom ends, less the crop. With no trim or crop,
  // kestrel's 300 rows start at field row 325 - 300 = 25.
  const int col0 = fieldW - width_ - p.cropX, row0 = fieldH - height_ - p.cropY;
  for (int y = 0; y < height_; ++y) {
    const int v = row0 + y;
    // Skipped pixels keep the -1 set above, which BuildPlan treats as outside the source.
    if (v < 0 || v >= fieldH) continue;
    const float gy = static_cast<float>(v) / p.cellHeight;
    const int cy = static_cast<int>(gy);
    const auto iy = static_cast<std::size_t>((gy - static_cast<float>(cy)) * 10001.0f);
    for (int x = 0; x < width_; ++x) {
      const int fieldCol = col0 + x;
      if (fieldCol < 0 || fieldCol >= fieldW) continue;
      // In a 433-wide field, column 0 becomes u = 432: gx is about 9.977, so cx = 9 and ix = 9770.
      const int u = fieldW - 1 - fieldCol;  // the field is mirrored left to right
      const float gx = static_cast<float>(u) / p.cellWidth;
      const int cx = static_cast<int>(gx);
      const auto ix = static_cast<std::size_t>((gx - static_cast<float>(cx)) * 10001.0f);
      // The 4 x 4 patch starts at (cy, cx), and the extended grid ends at row r + 2 and column g +
      // 2; a patch reaching further would read past it.
      if (cy + 3 > r + 2 || cx + 3 > g + 2) continue;
      float sx = 0.0f, sy = 0.0f;
      for (int a = 0; a < 4; ++a) {
        // Weighted average of 16 control points. At a whole gx the heaviest column is cx + 1 of
        // the extended grid, which is calibration column cx; that is why the points are embedded
        // one in.
        for (int b = 0; b < 4; ++b) {
          const auto w = static_cast<float>(tables.basis[static_cast<std::size_t>(a)][iy] *
                                            tables.basis[static_cast<std::size_t>(b)][ix]);
          const auto at = static_cast<std::size_t>((cy + a) * ew + cx + b);
          sx += w * px[at];
          sy += w * py[at];
        }
      }
      mapX_[Index(x, y)] = sx + static_cast<float>(p.offsetX);
      mapY_[Index(x, y)] = sy + static_cast<float>(p.offsetY);
    }
  }
  // The emptied offset table no longer matches the map's size, which makes Preprocess build a new
  // plan.
  plan_ = Plan{};
  rebuildPending_ = false;
}

// Does the per-pixel work that depends only on the map and the source size, so frames of equal
// size share it. Offset -1 marks a pixel without a source.
void ImagePreprocessor::BuildPlan(int sourceWidth, int sourceHeight) {
  plan_.sourceWidth = sourceWidth;
  plan_.sourceHeight = sourceHeight;
  const std::size_t count = mapX_.size();
  plan_.offset.assign(count, -1);
  plan_.keyX.assign(count, 0);
  plan_.keyY.assign(count, 0);
  plan_.edge.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const float gx = mapX_[i], gy = mapY_[i];
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    // Negative coordinates are outside even where truncation gives 0.
    if (gx < 0.0f || gy < 0.0f || ix >= sourceWidth - 1 || iy >= sourceHeight - 1) continue;
    plan_.offset[i] = iy * sourceWidth + ix;
    plan_.keyX[i] = WeightKey(gx - static_cast<float>(ix));
    plan_.keyY[i] = WeightKey(gy - static_cast<float>(iy));
    // Taps reach two pixels each way. In a source 100 wide, columns 2 to 97 can be read directly;
    // the others need clamped coordinates.
    plan_.edge[i] = ix < 2 || ix + 2 >= sourceWidth || iy < 2 || iy + 2 >= sourceHeight ? 1 : 0;
  }
}

// Creates an empty destination at the map's size; one that already has a size is filled only where
// it overlaps the map.
void ImagePreprocessor::Preprocess(const GrayImage& source, GrayImage& destination) {
  if (destination.empty()) destination.Create(width_, height_);
  const int srcW = source.width(), srcH = source.height();
  // The plan is kept between calls and rebuilt only after a change of source size or of the map.
  if (plan_.sourceWidth != srcW || plan_.sourceHeight != srcH || plan_.offset.size() != mapX_.size())
    BuildPlan(srcW, srcH);
  const int outW = std::min(destination.width(), width_), outH = std::min(destination.height(), height_);
  const auto& sets = SharedWeights().sets;
  const std::uint8_t* src = source.data();
  for (int y = 0; y < outH; ++y) {
    std::uint8_t* out = destination.row(y);
    for (int x = 0; x < outW; ++x) {
      const std::size_t i = Index(x, y);
      const std::int32_t offset = plan_.offset[i];
      if (offset < 0) {
        // Pixels without a source get grey level 1, not 0.
        out[x] = 1;
        continue;
      }
      const auto& wx = sets[plan_.keyX[i]];
      const auto& wy = sets[plan_.keyY[i]];
      float value = 0.0f;
      if (plan_.edge[i] == 0) {
        // Starts two rows up and two columns left of the base pixel; the edge flag guarantees that
        // all 25 reads stay inside the source.
        const std::uint8_t* t = src + offset - 2 * srcW - 2;
        for (int k = 0; k < 5; ++k, t += srcW)
          value += wy[static_cast<std::size_t>(k)] *
                   (wx[0] * t[0] + wx[1] * t[1] + wx[2] * t[2] + wx[3] * t[3] + wx[4] * t[4]);
      } else {
        // Splits the offset back into column and row so that each tap can be clamped, which
        // repeats the border pixels outwards.
        const int ix = offset % srcW, iy = offset / srcW;
        for (int k = 0; k < 5; ++k) {
          const std::uint8_t* s = source.row(std::clamp(iy - 2 + k, 0, srcH - 1));
          float acc = 0.0f;
          for (int j = 0; j < 5; ++j) acc += wx[static_cast<std::size_t>(j)] * s[std::clamp(ix - 2 + j, 0, srcW - 1)];
          value += wy[static_cast<std::size_t>(k)] * acc;
        }
      }
      // The fraction is dropped, not rounded. Negative kernel lobes can push the sum below 0 or
      // above 255 near sharp edges, hence the clamp before narrowing.
      out[x] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(value), 0, 255));
    }
  }
  // Runs after the last pixel because Rebuild replaces the map and plan used by the loop; this
  // frame keeps the old map and the next one gets the new.
  if (rebuildPending_) Rebuild();
}

}  // namespace driver
