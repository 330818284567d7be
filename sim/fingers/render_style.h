// How an impression is drawn: the ridge profile, contrast and artefacts of live skin in
// its conditions and of the spoof materials.
#pragma once

#include "sim/fingers/synth.h"

namespace sim {

struct RenderStyle {
  double ridgeBias = 0;       // ridge threshold on the master pattern; < 0 widens ridges
  double edgeSoftness = 0.5;  // width of the ridge edge on the master pattern scale
  double contrast = 1.0;      // scale of the ridge darkness
  double breaks = 0;          // 0..1, share of ridge lost in small pieces (dry skin)
  double blotches = 0;        // 0..1, dark patches filling valleys (wet skin)
  bool pores = true;
  int blurPasses = 1;     // extra smoothing of the ridge edges
  int bubbles = 0;        // light round voids (casts)
  double bubbleSize = 3;  // largest bubble radius in pixels
  int seams = 0;          // straight lines where a cast mould joined
  double texture = 0;     // fine grain of the material surface, grey levels
};

RenderStyle LiveStyle(SkinCondition skin);
RenderStyle SpoofStyle(SpoofMaterial material);

}  // namespace sim
