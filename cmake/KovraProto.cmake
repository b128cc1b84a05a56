# kovra_proto_library(<target> ROOT <dir> PROTOS <files relative to ROOT...> [DEPS <proto targets...>] [GRPC])
#
# Compiles .proto files with protoc (and the gRPC C++ plugin when GRPC is given) into a static
# library. Generated headers keep the path of the .proto below ROOT, so a file at
# ROOT/kovra/storage.proto is included as "kovra/storage.pb.h" and imported as "kovra/storage.proto".
# Imports may name files of the DEPS targets.
function(kovra_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;DEPS" ${ARGN})
  get_filename_component(root "${P_ROOT}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_gen")
  file(MAKE_DIRECTORY "${out}")

  set(includes -I "${root}")
  foreach(dep IN LISTS P_DEPS)
    get_target_property(dep_root ${dep} KOVRA_PROTO_ROOT)
    list(APPEND includes -I "${dep_root}")
  endforeach()

  set(srcs)
  foreach(proto IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(gen "${out}/${stem}.pb.cc" "${out}/${stem}.pb.h")
    set(args --cpp_out=${out})
    if(P_GRPC)
      list(APPEND gen "${out}/${stem}.grpc.pb.cc" "${out}/${stem}.grpc.pb.h")
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${KOVRA_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${KOVRA_PROTOC} ${includes} ${args} "${root}/${proto}"
      DEPENDS "${root}/${proto}"
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${gen})
  endforeach()

  add_library(${target} STATIC ${srcs})
  set_target_properties(${target} PROPERTIES KOVRA_PROTO_ROOT "${root}")
  target_include_directories(${target} SYSTEM PUBLIC "${out}")
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
endfunction()
