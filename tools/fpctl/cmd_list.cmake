# Template database commands: the engine plug-in is loaded at run time, never linked.
target_link_libraries(fpctl PRIVATE fp_host_service fp_host_storage OpenSSL::Crypto)
add_dependencies(fpctl MatchEngine)
