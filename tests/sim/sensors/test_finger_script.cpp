// The scripted finger: text form, what the platform shows over time.
#include <gtest/gtest.h>

#include "sim/sensors/finger_script.h"

namespace sim {
namespace {

using std::chrono::milliseconds;

TEST(FingerScript, ParsesEventsAndRejectsMalformedText) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  } cases[] = {
      {"", true, ""},
      {"place@0", true, "place@0ms:1/1"},
      {"place@500ms:3/2 lift@2.5s", true, "place@500ms:3/2 lift@2500ms"},
      {"lift@2s; fake@1s:4", true, "fake@1000ms:4/1 lift@2000ms"},
      {"place@1s:2/7,lift@3s", true, "place@1000ms:2/7 lift@3000ms"},
      {"place", false, ""},
      {"place@", false, ""},
      {"place@-5", false, ""},
      {"place@1x", false, ""},
      {"press@1s", false, ""},
      {"place@1s:0", false, ""},
      {"place@1s:2/", false, ""},
      {"place@1s:a/1", false, ""},
      {"lift@1s:2", false, ""},
      // Casts by material: gelatine is the default and is not written out.
      {"fake@1s:gelatine", true, "fake@1000ms:1/1"},
      {"fake@1s:silicone", true, "fake@1000ms:silicone:1/1"},
      {"fake@700ms:latex:3/2", true, "fake@700ms:latex:3/2"},
      {"fake@1s:glue:4", true, "fake@1000ms:glue:4/1"},
      {"fake@1s:wax", false, ""},
      {"fake@1s:latex:", false, ""},
      {"fake@1s:3/1:latex", false, ""},
      {"place@1s:latex", false, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto script = FingerScript::Parse(c.text, &error);
    ASSERT_EQ(script.has_value(), c.ok) << c.text << " " << error;
    if (c.ok) {
      EXPECT_EQ(script->ToString(), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(FingerScript, ThePlatformOverTime) {
  FingerScript s;
  s.Touch(milliseconds(1000), milliseconds(2000), 3, 2)
      .Place(milliseconds(5000), 4, 1)
      .Place(milliseconds(6000), 4, 1)   // the same touch again changes nothing
      .Place(milliseconds(7000), 5, 1);  // another finger without lifting
  struct Case {
    int at;
    bool present;
    int finger;
    int since;
  } cases[] = {
      {0, false, 0, 0},       {999, false, 0, 0},    {1000, true, 3, 1000}, {2999, true, 3, 1000},
      {3000, false, 0, 3000}, {5500, true, 4, 5000}, {6500, true, 4, 5000}, {7000, true, 5, 7000},
  };
  for (const auto& c : cases) {
    FingerState st = s.At(milliseconds(c.at));
    EXPECT_EQ(st.present, c.present) << c.at;
    EXPECT_EQ(st.finger, c.finger) << c.at;
    EXPECT_EQ(st.since.count(), c.since) << c.at;
  }
  EXPECT_EQ(s.At(milliseconds(1500)).impression, 2);
  EXPECT_EQ(s.NextChange(milliseconds(1000)), milliseconds(3000));
  EXPECT_EQ(s.NextChange(milliseconds(7000)), std::nullopt);
  FingerScript later = s.Shifted(milliseconds(3000));
  EXPECT_FALSE(later.At(milliseconds(3999)).present);
  EXPECT_EQ(later.At(milliseconds(4000)).finger, 3);
  EXPECT_EQ(later.At(milliseconds(4000)).since, milliseconds(4000));
}

TEST(FingerScript, ACastInAnotherMaterialIsAnotherTouch) {
  auto script = FingerScript::Parse("fake@1s:2 fake@2s:silicone:2 place@3s:2");
  ASSERT_TRUE(script);
  struct Case {
    int at;
    bool fake;
    SpoofMaterial material;
    int since;
  } cases[] = {
      {1500, true, SpoofMaterial::Gelatine, 1000},
      {2500, true, SpoofMaterial::Silicone, 2000},
      {3500, false, SpoofMaterial::Gelatine, 3000},
  };
  for (const auto& c : cases) {
    const FingerState st = script->At(milliseconds(c.at));
    EXPECT_TRUE(st.present) << c.at;
    EXPECT_EQ(st.fake, c.fake) << c.at;
    EXPECT_EQ(st.material, c.material) << c.at;
    EXPECT_EQ(st.since.count(), c.since) << c.at;
  }
}

}  // namespace
}  // namespace sim
