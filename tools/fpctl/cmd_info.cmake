# Sensor commands: the sensor driver is loaded at run time by the framework host, never linked.
target_link_libraries(fpctl PRIVATE fp_host_umdf fp_host_usb fp_sim_sensors)
if(TARGET SensorDriver)
  add_dependencies(fpctl SensorDriver)
endif()
