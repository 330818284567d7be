// The feature records moved to engine/features/; this forward keeps includes written before
// the move building until every branch has followed.
#pragma once

#include "engine/features/feature_set.h"
