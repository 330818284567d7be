# The group the udev rules give the sensors to, named in the fixes `fpctl devices` prints.
target_compile_definitions(fpctl PRIVATE FP_UDEV_GROUP="${FP_UDEV_GROUP}")
