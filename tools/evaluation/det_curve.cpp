/*
 * Turns two lists of comparison scores into a log-log picture of false non-matches against false
 * matches. DrawDetCurve takes the axis range from the number of scores, paints grid, labels and
 * frame, then joins the points of BuildErrorCurve from threshold 0 upwards and circles the
 * operating point. Later strokes cover earlier ones, so the drawing order shapes the result.
 * WriteDetCurve passes the finished picture to the PNG writer.
 */
#include "tools/evaluation/det_curve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tools/evaluation/error_rates.h"

namespace evaluation {

namespace {

// A 3 x 5 pixel font for the axis labels.
const char* Glyph(char ch) {
  // Five rows of three cells, top row first, with '1' as ink. A character without a case is blank
  // but still takes up its width in DrawText.
  switch (ch) {
    case '0':
      return "111101101101111";
    case '1':
      return "010110010010111";
    case '2':
      return "111001111100111";
    case '3':
      return "111001111001111";
    case '4':
      return "101101111001001";
    case '5':
      return "111100111001111";
    case '6':
      return "111100111101111";
    case '7':
      return "111001001001001";
    case '8':
      return "111101111101111";
    case '9':
      return "111101111001111";
    case '.':
      return "000000000000010";
    case '%':
      return "101001010100101";
    case 'F':
      return "111100110100100";
    case 'M':
      return "101111111101101";
    case 'N':
      return "101111111111101";
    case 'R':
      return "110101110101101";
    case 'D':
      return "110101101101110";
    case 'E':
      return "111100110100111";
    case 'T':
      return "111010010010010";
    default:
      return "000000000000000";
  }
}

void DrawText(imageio::RgbImage& img, int x, int y, const std::string& text, int scale, std::uint8_t grey) {
  for (char ch : text) {
    const char* g = Glyph(ch);
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (g[row * 3 + col] == '1')
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) img.set(x + col * scale + dx, y + row * scale + dy, grey, grey, grey);
    // Three columns of ink and one of gap: at scale 2 a character takes 8 pixels, which the label
    // placement in DrawDetCurve relies on.
    x += 4 * scale;
  }
}

std::string PercentLabel(int exponent) {
  // 10^exponent as a percentage: -4 -> "0.01%", 0 -> "100%".
  const int e = std::clamp(exponent + 2, -8, 8);
  std::string label = e >= 0 ? "1" : "0.";
  // Exponent -4 gives e = -2 and so one zero between "0." and "1%"; exponent -2 gives e = 0, no
  // zeros and "1%".
  label.append(static_cast<std::size_t>(e >= 0 ? e : -e - 1), '0');
  label += e >= 0 ? "%" : "1%";
  return label;
}

}  // namespace

imageio::RgbImage DrawDetCurve(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold) {
  const int width = 640, height = 560, left = 70, right = 20, top = 30, bottom = 60;
  const int plotW = width - left - right, plotH = height - top - bottom;
  imageio::RgbImage img(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img.set(x, y, 255, 255, 255);

  // The axes reach one decade below the finest rate the comparisons can show.
  const double finest = 1.0 / static_cast<double>(std::max<std::size_t>({genuine.size(), impostor.size(), 10}));
  // If the longer list has 500 scores, the finest rate is 0.002, its logarithm about -2.7, and the
  // axes start at 10^-3. The upper clamp keeps lowest from reaching 0, since px and py divide by
  // it.
  const int lowest = std::clamp(static_cast<int>(std::floor(std::log10(finest))), -5, -1);
  auto px = [&](double rate) {
    // A rate of 0 has no finite logarithm, so it is raised to the lowest decade and lands on the
    // plot's edge. With lowest = -3, rate 0.01 lies a third of the way along 550 pixels, at x = 70
    // + 183 = 253.
    const double v = std::log10(std::max(rate, std::pow(10.0, lowest)));
    return left + static_cast<int>(std::lround((v - lowest) / -lowest * plotW));
  };
  auto py = [&](double rate) {
    const double v = std::log10(std::max(rate, std::pow(10.0, lowest)));
    return top + plotH - static_cast<int>(std::lround((v - lowest) / -lowest * plotH));
  };
  for (int e = lowest; e <= 0; ++e) {
    // The decade e = 0 gets only k = 1, because its other multiples would be rates above 1.
    for (int k = 1; k <= 9 && (e < 0 || k == 1); ++k) {
      const double rate = k * std::pow(10.0, e);
      const std::uint8_t shade = k == 1 ? 190 : 230;
      imageio::DrawLine(img, px(rate), top, px(rate), top + plotH, shade, shade, shade);
      imageio::DrawLine(img, left, py(rate), left + plotW, py(rate), shade, shade, shade);
    }
    const std::string label = PercentLabel(e);
    DrawText(img, px(std::pow(10.0, e)) - static_cast<int>(label.size()) * 4, top + plotH + 8, label, 2, 40);
    // Right-aligned to end 8 pixels before the axis; the 5 is half the text height at scale 2.
    DrawText(img, left - 8 - static_cast<int>(label.size()) * 8, py(std::pow(10.0, e)) - 5, label, 2, 40);
  }
  imageio::DrawLine(img, left, top, left, top + plotH, 0, 0, 0);
  imageio::DrawLine(img, left, top + plotH, left + plotW, top + plotH, 0, 0, 0);
  imageio::DrawLine(img, left, top, left + plotW, top, 0, 0, 0);
  imageio::DrawLine(img, left + plotW, top, left + plotW, top + plotH, 0, 0, 0);
  // Equal error diagonal.
  imageio::DrawLine(img, px(std::pow(10.0, lowest)), py(std::pow(10.0, lowest)), px(1), py(1), 150, 150, 220);
  DrawText(img, left + plotW / 2 - 12, top + plotH + 34, "FMR", 3, 0);
  DrawText(img, 8, 8, "FNMR", 2, 0);
  DrawText(img, left + plotW / 2 - 12, 6, "DET", 3, 0);

  const ErrorCurve c = BuildErrorCurve(genuine, impostor);
  int lastX = -1, lastY = -1;
  for (int t = 0; t <= kScoreLimit; ++t) {
    const int x = px(c.fmr[t]), y = py(c.fnmr[t]);
    // lastX is negative only before the first point, as px never returns less than left. Many
    // neighbouring thresholds fall on the same pixel and are skipped.
    if (lastX >= 0 && (x != lastX || y != lastY)) {
      imageio::DrawLine(img, lastX, lastY, x, y, 200, 30, 30);
      imageio::DrawLine(img, lastX, lastY + 1, x, y + 1, 200, 30, 30);
    }
    lastX = x;
    lastY = y;
  }
  // Counted from the scores and not looked up in the curve, so a threshold outside 0..kScoreLimit
  // cannot index past its ends.
  const int tx = px(FalseMatchRate(impostor, threshold)), ty = py(FalseNonMatchRate(genuine, threshold));
  imageio::DrawCircle(img, tx, ty, 6, 20, 120, 20);
  imageio::DrawCircle(img, tx, ty, 5, 20, 120, 20);
  return img;
}

bool WriteDetCurve(const std::string& path, const std::vector<int>& genuine, const std::vector<int>& impostor,
                   int threshold, std::string& error) {
  return imageio::WritePng(path, DrawDetCurve(genuine, impostor, threshold), error);
}

}  // namespace evaluation
