#include "driver/sensor/sensor_factory.h"

#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/packet_sensor_device.h"

namespace driver {

std::unique_ptr<SensorDevice> CreateSensorDevice(std::uint16_t productId, SensorLink* link) {
  if (productId == PacketSensorDevice::kProductId) return std::make_unique<PacketSensorDevice>(link);
  return std::make_unique<Fx2SensorDevice>(link);
}

}  // namespace driver
