# Capture: the service's sensor side over the framework host; the driver is loaded at run time.
target_link_libraries(fpctl PRIVATE fp_host_service fp_host_umdf fp_host_usb fp_sim_sensors)
