#include "sim/fingers/render_style.h"

namespace sim {

RenderStyle LiveStyle(SkinCondition skin) {
  RenderStyle s;
  switch (skin) {
    case SkinCondition::Dry:
      s.ridgeBias = 0.25;
      s.contrast = 0.85;
      s.breaks = 0.12;
      break;
    case SkinCondition::Wet:
      s.ridgeBias = -0.35;
      s.edgeSoftness = 0.6;
      s.blotches = 0.35;
      break;
    case SkinCondition::Random:
    case SkinCondition::Normal:
      break;
  }
  return s;
}

// Casts copy the ridge relief but not the sweat pores or the skin's fine texture;
// each material adds its own flaws.
RenderStyle SpoofStyle(SpoofMaterial material) {
  RenderStyle s;
  s.pores = false;
  switch (material) {
    case SpoofMaterial::Gelatine:  // soft, swells: wide smooth ridges, weak contrast
      s.ridgeBias = -0.25;
      s.edgeSoftness = 0.8;
      s.contrast = 0.7;
      s.blurPasses = 3;
      s.bubbles = 6;
      s.bubbleSize = 4;
      break;
    case SpoofMaterial::Silicone:  // water-repellent rubber: thin, faint, even ridges, air bubbles
      s.ridgeBias = 0.2;
      s.edgeSoftness = 0.45;
      s.contrast = 0.75;
      s.blurPasses = 2;
      s.bubbles = 14;
      s.bubbleSize = 3;
      break;
    case SpoofMaterial::Latex:  // thin film: faint, grainy, with a seam
      s.ridgeBias = 0.3;
      s.edgeSoftness = 0.6;
      s.contrast = 0.55;
      s.blurPasses = 2;
      s.seams = 1;
      s.texture = 10;
      break;
    case SpoofMaterial::Glue:  // wood glue: uneven fill, patches lost, bubbles
      s.ridgeBias = -0.1;
      s.edgeSoftness = 0.7;
      s.contrast = 0.8;
      s.blurPasses = 2;
      s.breaks = 0.3;
      s.bubbles = 10;
      s.bubbleSize = 6;
      s.seams = 1;
      break;
  }
  return s;
}

const char* MaterialName(SpoofMaterial material) {
  switch (material) {
    case SpoofMaterial::Gelatine:
      return "gelatine";
    case SpoofMaterial::Silicone:
      return "silicone";
    case SpoofMaterial::Latex:
      return "latex";
    case SpoofMaterial::Glue:
      return "glue";
  }
  return "unknown";
}

}  // namespace sim
