# Sensor commands: the sensor driver is loaded at run time by the framework host, never
# linked (and not a build dependency, so fpctl builds while the driver is being worked on).
target_link_libraries(fpctl PRIVATE fp_host_umdf fp_host_usb fp_sim_sensors)
