# kovra_program(<name> <sources...>)
# Builds one of the system's programs into build/bin/, where the scripts and the README expect it.
function(kovra_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
