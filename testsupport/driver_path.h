// Where a test finds the sensor driver module: FP_SENSOR_DRIVER names another
// build of it; otherwise the path the test's build gave in FP_SENSOR_DRIVER_PATH.
#pragma once

#include <cstdlib>
#include <string>

namespace sensortest {

inline std::string DriverPath() {
  if (const char* path = std::getenv("FP_SENSOR_DRIVER")) return path;
#ifdef FP_SENSOR_DRIVER_PATH
  return FP_SENSOR_DRIVER_PATH;
#else
  return "";
#endif
}

}  // namespace sensortest
