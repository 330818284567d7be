# The demo's family A firmware image is built with fpctl.
if(TARGET family_a_firmware)
  add_dependencies(fpctl family_a_firmware)
endif()
