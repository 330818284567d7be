// The image commands' intake: frames from large-area readers cut to the finger area (and
// kept whole with --no-crop), refused samples named with the figure that failed, JPEG files,
// and finger minutiae records standing in for images in match, enroll and identify.
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fingers/synth.h"
#include "tests/tools/fpctl/fpctl_runner.h"
#include "tests/tools/imageio/jpeg_writer.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/record_features.h"
#include "tools/fpctl/sample_diagnosis.h"
#include "tools/fpctl/support_features.h"
#include "tools/imageio/imageio.h"
#include "tools/interchange/minutiae_record.h"

namespace {

using fpctl_test::RunResult;

imageio::GreyImage Print(int finger, int impression, int width = 300, int height = 400) {
  sim::ImpressionOptions options;
  options.width = width;
  options.height = height;
  const auto im = sim::MakeImpression(sim::MakeMaster(47, finger), impression, options);
  imageio::GreyImage grey;
  grey.width = im.image.width;
  grey.height = im.image.height;
  grey.pixels = im.image.pixels;
  return grey;
}

imageio::GreyImage Plain(int width, int height, std::uint8_t value) {
  imageio::GreyImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height, value);
  return image;
}

// `print` placed at (left, top) of a `background` frame.
imageio::GreyImage Framed(const imageio::GreyImage& print, imageio::GreyImage frame, int left, int top) {
  for (int y = 0; y < print.height; ++y)
    std::copy_n(print.pixels.begin() + static_cast<std::ptrdiff_t>(y) * print.width, print.width,
                frame.pixels.begin() + static_cast<std::ptrdiff_t>(top + y) * frame.width + left);
  return frame;
}

// The frame of the examples: 640 x 480, saturated white, a 200 x 240 print at (300, 120): the
// finger covers less than a sixth of it.
imageio::GreyImage LargeFrame(const imageio::GreyImage& print) {
  return Framed(print, Plain(640, 480, 255), 300, 120);
}

TEST(FingerArea, CutsToTheRidgesWithAMarginAndLeavesSensorWindowsWhole) {
  const imageio::GreyImage print = Print(1, 1, 200, 240);
  imageio::GreyImage noisy = Plain(640, 480, 200);
  for (std::size_t i = 0; i < noisy.pixels.size(); ++i)
    noisy.pixels[i] = static_cast<std::uint8_t>(196 + (i * 2654435761u >> 13) % 9);  // +-4 around 200
  imageio::GreyImage speck = LargeFrame(print);
  for (int y = 440; y < 446; ++y)
    for (int x = 20; x < 26; ++x) speck.pixels[static_cast<std::size_t>(y) * 640 + x] = 0;
  struct Case {
    const char* name;
    imageio::GreyImage image;
    bool whole;
    int left, top;  // where the print lies when cut
  };
  const Case cases[] = {
      {"white frame", LargeFrame(print), false, 300, 120},
      {"print in the corner", Framed(print, Plain(640, 480, 255), 0, 0), false, 0, 0},
      {"a speck of dust far away", speck, false, 300, 120},
      {"noisy grey background", Framed(print, noisy, 100, 200), false, 100, 200},
      {"a sensor's own window", Print(1, 1), true, 0, 0},
      {"no ridges at all", Plain(640, 480, 255), true, 0, 0},
  };
  for (const auto& c : cases) {
    const fpctl::CropBox box = fpctl::FingerArea(c.image, 500);
    if (c.whole) {
      EXPECT_TRUE(box.left == 0 && box.top == 0 && box.width == c.image.width && box.height == c.image.height)
          << c.name;
      continue;
    }
    // The print's ridges are inside, with a margin of about 32 pixels (less at the frame's
    // edge), and nothing much beyond.
    const int margin = 32;
    EXPECT_LE(box.left, std::max(0, c.left + 16 - margin)) << c.name;
    EXPECT_LE(box.top, std::max(0, c.top + 16 - margin)) << c.name;
    EXPECT_GE(box.left, std::max(0, c.left - margin - 16)) << c.name;
    EXPECT_GE(box.top, std::max(0, c.top - margin - 16)) << c.name;
    EXPECT_GE(box.left + box.width, c.left + print.width - 16 + margin) << c.name;
    EXPECT_LE(box.left + box.width, c.left + print.width + margin + 16) << c.name;
    EXPECT_LE(box.top + box.height, c.top + print.height + margin + 16) << c.name;
  }
  // Kept whole on request.
  const fpctl::CropBox kept = [&] {
    fpctl::CropBox b;
    fpctl::TakeImage(cases[0].image, 500, true, &b);
    return b;
  }();
  EXPECT_EQ(kept.width, 640);
  EXPECT_EQ(kept.height, 480);
}

TEST(SampleDiagnosis, NamesTheStepThatFailsWithItsFigure) {
  imageio::GreyImage twoLevels = Plain(300, 300, 60);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x)
      if ((x / 8 + y / 8) % 2) twoLevels.pixels[static_cast<std::size_t>(y) * 300 + x] = 190;
  imageio::GreyImage gradient = Plain(300, 300, 0);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x)
      gradient.pixels[static_cast<std::size_t>(y) * 300 + x] = static_cast<std::uint8_t>((x + y) * 255 / 598);
  struct Case {
    const char* name;
    imageio::GreyImage image;
    std::string pattern;
    int ppi = 500;
  };
  const Case cases[] = {
      // About 84 % of the frame is white (48 000 print pixels of 307 200).
      {"large white frame", LargeFrame(Print(1, 1, 200, 240)),
       "low contrast: 8[345] % of the pixels are one grey level"},
      // At 550 ppi, unresampled, so no edge brings in grey values between the two.
      {"two grey levels", twoLevels, "low contrast: only 2 grey levels occur more than 10 times \\(5 needed\\)", 550},
      {"too small", Plain(20, 20, 128), "the image is 22 x 22 pixels at 550 ppi, outside 34..1024"},
      {"no ridges", gradient, "too few minutiae: [0-9]+ found, 12 needed"},
      {"a good print", Print(2, 1), ""},
  };
  for (const auto& c : cases) {
    const std::string why = fpctl::WhyRefused(c.image, c.ppi);
    EXPECT_TRUE(std::regex_match(why, std::regex(c.pattern))) << c.name << ": " << why;
  }
}

// The map derived from a print's minutiae agrees with the map the extractor measured on the
// print itself, block by block (a map turned the wrong way would agree only by chance).
TEST(RecordFeatures, OrientationFromMinutiaeAgreesWithTheExtractedMap) {
  for (int finger : {1, 2, 3}) {
    fpctl::SampleFeatures sample;
    fpctl::FeaturesFromImage(Print(finger, 1), 550, sample);
    ASSERT_EQ(sample.status, fpctl::SampleStatus::kOk);
    const engine::FeatureSet& measured = sample.features.set();
    fpctl::FeaturePair derived;
    engine::CopyFeatureSet(measured, derived.set());
    fpctl::OrientationMapFromMinutiae(derived.set(), measured.mapColumns * 16, measured.mapRows * 16);
    int both = 0, agree = 0;
    for (int r = 0; r < measured.mapRows; ++r)
      for (int c = 0; c < measured.mapColumns; ++c) {
        const int a = measured.map[r][c], b = derived.set().map[r][c];
        if (!engine::IsDefined(static_cast<std::uint8_t>(a)) || !engine::IsDefined(static_cast<std::uint8_t>(b)))
          continue;
        ++both;
        const int d = std::abs(a - b) % engine::kOrientationUnits;
        agree += std::min(d, engine::kOrientationUnits - d) <= 20 ? 1 : 0;  // 30 degrees
      }
    ASSERT_GT(both, 50) << finger;
    EXPECT_GT(agree * 100 / both, 75) << "finger " << finger << ": " << agree << " of " << both;
  }
}

class FpctlIntake : public fpctl_test::FpctlTest {
 protected:
  std::string Save(const std::string& name, const imageio::GreyImage& image) {
    std::string error;
    EXPECT_TRUE(imageio::WritePng(Path(name), image, error)) << error;
    return Path(name);
  }
};

TEST_F(FpctlIntake, LargeFramesAreCutToTheFingerInEveryImageCommand) {
  const std::string framed = Save("framed.png", LargeFrame(Print(1, 1, 200, 240)));
  const std::string plain = Save("plain.png", Print(1, 1, 200, 240));
  const std::string other = Save("other.png", Print(1, 2, 200, 240));
  const std::regex contrast("low contrast: [0-9]+ % of the pixels are one grey level");

  // Kept whole, the frame fails the engine's contrast test, and every command says so.
  const RunResult whole = Fpctl("match --no-crop " + framed + " " + other);
  EXPECT_EQ(whole.exitCode, 2);
  EXPECT_TRUE(std::regex_search(whole.err, contrast)) << whole.err;
  EXPECT_TRUE(std::regex_search(Fpctl("extract --no-crop " + framed).err, contrast));
  const RunResult refused = Fpctl("enroll --no-crop --identity a --finger 1 " + framed);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(std::regex_search(refused.err, std::regex("not used: low contrast: [0-9]+ %"))) << refused.err;

  // Cut, it is accepted and matches the print it was made from and another impression.
  for (const std::string& gallery : {plain, other}) {
    const RunResult r = Fpctl("match " + framed + " " + gallery);
    EXPECT_EQ(r.exitCode, 0) << gallery << "\n" << r.out << r.err;
  }
  const RunResult extracted = Fpctl("extract --json " + framed);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(extracted.err, "");
  // Minutiae in the frame's own pixels: on the print, not in the white around it.
  const std::regex xy("\"x\": ([0-9]+), \"y\": ([0-9]+), \"angle\"");
  int minutiae = 0;
  for (auto it = std::sregex_iterator(extracted.out.begin(), extracted.out.end(), xy); it != std::sregex_iterator();
       ++it, ++minutiae) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    EXPECT_TRUE(x >= 300 && x < 500 && y >= 120 && y < 360) << x << ", " << y;
  }
  EXPECT_GE(minutiae, 12);
  ASSERT_EQ(Fpctl("enroll --identity a --finger 1 " + framed).exitCode, 0);
  EXPECT_EQ(Fpctl("verify --identity a " + other).exitCode, 0);
  EXPECT_EQ(Fpctl("identify " + framed).exitCode, 0);

  // eval cuts the same way: no failure to enrol among framed prints, all of them without.
  const std::string set = Path("set");
  std::filesystem::create_directories(set);
  for (int f = 1; f <= 2; ++f)
    for (int i = 1; i <= 2; ++i)
      Save("set/" + std::to_string(f) + "_" + std::to_string(i) + ".png", LargeFrame(Print(f, i, 200, 240)));
  EXPECT_NE(Fpctl("eval " + set + " --json -").out.find("\"failures\":0,"), std::string::npos);
  EXPECT_NE(Fpctl("eval --no-crop " + set + " --json -").out.find("\"failures\":4,"), std::string::npos);
}

// Singular points are reported in the frame's own pixels like the minutiae, not in the
// working image of the part that was cut out.
TEST_F(FpctlIntake, SingularPointsOfACutFrameLieOnThePrint) {
  const std::regex point("\"x\": ([0-9]+), \"y\": ([0-9]+), \"direction\"");
  int points = 0;
  for (int finger = 1; finger <= 4; ++finger) {
    const std::string framed =
        Save("far" + std::to_string(finger) + ".png", Framed(Print(finger, 1), Plain(1200, 900, 255), 700, 450));
    const RunResult r = Fpctl("extract --json " + framed);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), point); it != std::sregex_iterator();
         ++it, ++points) {
      const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
      EXPECT_TRUE(x >= 700 && x < 1000 && y >= 450 && y < 850) << "finger " << finger << ": " << x << ", " << y;
    }
  }
  EXPECT_GE(points, 1) << "no print had a singular point";
}

TEST_F(FpctlIntake, MinutiaeRecordsStandInForImages) {
  const std::string first = Save("2_1.png", Print(2, 1)), second = Save("2_2.png", Print(2, 2));
  const std::string stranger = Save("3_1.png", Print(3, 1));
  const RunResult extracted = Fpctl("extract " + first + " --json --iso " + Path("2.iso") + " --ansi " +
                                    Path("2.ansi") + " --xyt " + Path("2.xyt"));
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  ASSERT_EQ(Fpctl("extract " + stranger + " --iso " + Path("3.iso")).exitCode, 0);

  // Each minutia's quality is the same in the JSON list, the record and the text list.
  std::vector<int> listed;
  const std::regex quality("\"quality\": ([0-9]+)\\}");
  for (auto it = std::sregex_iterator(extracted.out.begin(), extracted.out.end(), quality);
       it != std::sregex_iterator(); ++it)
    listed.push_back(std::stoi((*it)[1]));
  const std::string isoText = fpctl_test::ReadAll(Path("2.iso"));
  const std::vector<std::uint8_t> iso(isoText.begin(), isoText.end());
  interchange::MinutiaeRecord record;
  interchange::RecordFormat format{};
  std::string error;
  ASSERT_TRUE(interchange::DecodeMinutiaeRecord(iso.data(), iso.size(), record, format, error)) << error;
  ASSERT_EQ(record.views.size(), 1u);
  ASSERT_EQ(record.views[0].minutiae.size(), listed.size());
  std::istringstream xyt(fpctl_test::ReadAll(Path("2.xyt")));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_GE(listed[i], 1);
    EXPECT_LE(listed[i], 100);
    EXPECT_EQ(record.views[0].minutiae[i].quality, listed[i]);
    int x = 0, y = 0, theta = 0, q = 0;
    ASSERT_TRUE(xyt >> x >> y >> theta >> q);
    EXPECT_EQ(q, listed[i]);
  }

  struct Case {
    std::string arguments;
    int exitCode;
  };
  const Case cases[] = {
      {"match " + Path("2.iso") + " " + second, 0},    // the record against another impression
      {"match " + second + " " + Path("2.ansi"), 0},   // either layout, either side
      {"match " + Path("2.iso") + " " + first, 0},     // against the image it came from
      {"match " + Path("2.iso") + " " + stranger, 1},  // another finger
      {"match " + Path("2.iso") + " " + Path("3.iso"), 1},
      {"enroll --identity rec --finger 2 " + Path("2.iso"), 0},
      {"enroll --identity again --finger 3 " + Path("2.ansi"), 5},  // the same finger twice
      {"identify " + second, 0},                                    // an image against the stored record
      {"identify " + Path("2.ansi"), 0},                            // a record against it
      {"identify " + Path("3.iso"), 1},
      {"enroll --identity mixed --finger 4 " + Path("3.iso") + " " + stranger, 2},
  };
  for (const auto& c : cases) {
    const RunResult r = Fpctl(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.out << r.err;
  }
  EXPECT_NE(Fpctl("identify --json " + Path("2.iso")).out.find("\"identity\":\"rec\""), std::string::npos);

  // The record's resolution is honoured: minutiae of a 400 ppi reading match that reading.
  ASSERT_EQ(Fpctl("extract --ppi 400 " + first + " --iso " + Path("2_400.iso")).exitCode, 0);
  EXPECT_EQ(Fpctl("match --ppi 400 " + Path("2_400.iso") + " " + second).exitCode, 0);
}

TEST_F(FpctlIntake, JpegFilesAreReadAndWsqFilesRefusedInWords) {
  const imageio::GreyImage print = Print(4, 1);
  const auto jpeg = imageio_test::EncodeJpeg(print, true);
  {
    std::ofstream out(Path("4_1.jpg"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  const RunResult r = Fpctl("match " + Path("4_1.jpg") + " " + Save("4_1.png", print));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  {
    std::ofstream out(Path("print.wsq"), std::ios::binary);
    out << "\xFF\xA0\xFF\xA8" << std::string(64, '\0');
  }
  const RunResult wsq = Fpctl("extract " + Path("print.wsq"));
  EXPECT_EQ(wsq.exitCode, 2);
  EXPECT_NE(wsq.err.find("WSQ images are not supported"), std::string::npos) << wsq.err;
}

}  // namespace
