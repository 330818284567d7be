# The whole road: service sensor side, framework host, simulated sensor, engine and database.
target_link_libraries(fpctl PRIVATE fp_host_service fp_host_storage fp_host_umdf fp_host_usb fp_sim_sensors)
