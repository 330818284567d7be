// Choice of the sensor family from the USB product id.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/sensor/sensor_device.h"

namespace driver {

// Product 0x0461 is a packet sensor; every other id (including 0 from an
// unreadable descriptor) a controller sensor.
std::unique_ptr<SensorDevice> CreateSensorDevice(std::uint16_t productId, SensorLink* link);

}  // namespace driver
