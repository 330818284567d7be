// The empty-sensor model: how frames enter it and when it is updated at all.
#include <gtest/gtest.h>

#include "driver/imaging/background_model.h"

namespace {

using driver::BackgroundModel;
using driver::GrayImage;

GrayImage Frame(std::uint8_t v) {
  GrayImage img(40, 30);
  img.Fill(v);
  return img;
}

TEST(BackgroundModel, FirstUpdateStoresTheFrameAndARepeatChangesNothing) {
  BackgroundModel model;
  EXPECT_FALSE(model.present());
  GrayImage f = Frame(100);
  f.row(3)[7] = 180;
  model.Update(f);
  ASSERT_TRUE(model.present());
  EXPECT_EQ(model.model()[0], 100 * 256);
  EXPECT_EQ(model.model()[3 * 40 + 7], 180 * 256);
  const auto first = model.model();
  GrayImage again = Frame(100);
  again.row(3)[7] = 180;
  model.Update(again);
  EXPECT_EQ(model.model(), first);
  EXPECT_EQ(again.row(3)[7], 180);
  EXPECT_EQ(again.row(0)[0], 100);
}

// A pixel far darker than the model (a finger) does not enter it; a
// brighter one enters with weight 42 of 64 when 10 levels brighter.
TEST(BackgroundModel, DarkPixelsStayOutBrightOnesPullTheModelUp) {
  BackgroundModel model;
  GrayImage f = Frame(100);
  model.Update(f);
  GrayImage g = Frame(100);
  g.row(0)[0] = 40;   // d = -60
  g.row(0)[1] = 110;  // d = +10
  g.row(0)[2] = 90;   // d = -10: weight 22
  model.Update(g);
  EXPECT_EQ(model.model()[0], 100 * 256);
  EXPECT_EQ(model.model()[1], (256 * 110 * 42 + 25600 * 22 + 32) / 64);
  EXPECT_EQ(model.model()[2], (256 * 90 * 22 + 25600 * 42 + 32) / 64);
  // The frame receives the model's grey levels.
  EXPECT_EQ(g.row(0)[0], 100);
  EXPECT_EQ(g.row(0)[1], model.model()[1] / 256);
}

TEST(BackgroundModel, UpdatesStopAfterAFewAndADarkeningFrameIsIgnored) {
  BackgroundModel model;
  GrayImage f = Frame(100);
  model.Update(f);
  // Five updates are let through after the first (the counter), then none.
  for (int i = 0; i < 5; ++i) {
    GrayImage g = Frame(100);
    g.row(0)[0] = 120;
    model.Update(g);
    EXPECT_GT(model.model()[0], 100 * 256) << i;
  }
  const auto settled = model.model();
  GrayImage g = Frame(100);
  g.row(0)[0] = 120;
  model.Update(g);
  EXPECT_EQ(model.model(), settled);

  // A frame much darker overall (a finger over the sensor) leaves it alone.
  BackgroundModel fresh;
  GrayImage bright = Frame(200);
  fresh.Update(bright);
  GrayImage dark = Frame(60);
  fresh.Update(dark);
  EXPECT_EQ(fresh.model()[5], 200 * 256);
  EXPECT_EQ(dark.row(0)[5], 200);
  // Brightening again lets updates through.
  GrayImage brighter = Frame(210);
  fresh.Update(brighter);
  EXPECT_GT(fresh.model()[5], 200 * 256);
}

TEST(BackgroundModel, ANewFrameSizeStartsANewModel) {
  BackgroundModel model;
  GrayImage small = Frame(50);
  model.Update(small);
  GrayImage other(20, 10);
  other.Fill(90);
  model.Update(other);
  ASSERT_EQ(model.model().size(), 200u);
  EXPECT_EQ(model.model()[0], 90 * 256);
}

}  // namespace
