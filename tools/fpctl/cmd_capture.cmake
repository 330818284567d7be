# The driver's log directory: fpctl capture reads the fake-finger score the driver logs.
target_compile_definitions(fpctl PRIVATE FP_LOG_DIR="${FP_LOG_DIR}")
