# Local simulated networks (tests/fakes/devnet/README.md): release data generated at build time and the
# provider compiled against it. The native build's devnet and the Windows build's use the same functions;
# a cross build cannot run its own programs, so its generator is the native build's.

set(TESSARYN_DEVNET_PORT 27077 CACHE STRING "Loopback port of the local devnet's coordinator")

# Generates one local network's data into build/<name>/ and builds tessaryn-provider-<name> against it.
#   PORT      its coordinator's loopback port
#   TOOLS     files packed into the runtime archive as executables (named by their file names)
#   FILES     other files packed beside them
#   STAGE_RUNTIME, STAGE_FILES, MODEL, ENV, JOB_MAX_TOKENS: as the generator's options
#   GENERATOR the data generator (tessaryn-devnet-data), a program of this machine: a cross build names
#             the one of a native build (TESSARYN_HOST_DEVNET_DATA)
#   DEPENDS   targets the generation waits for
#   WINDOWS   the network of a Windows build: its runtime archive is the Windows platform's
#   REAL_GPU  no simulated GPU is named to the provider
function(tessaryn_local_network name)
  cmake_parse_arguments(PARSE_ARGV 1 net "REAL_GPU;WINDOWS" "PORT;STAGE_RUNTIME;MODEL;JOB_MAX_TOKENS;GENERATOR" "TOOLS;FILES;STAGE_FILES;ENV;DEPENDS")
  set(out ${CMAKE_BINARY_DIR}/${name})
  set(release_files ${out}/release/settings.json ${out}/release/manifest.json
    ${out}/release/resident-manifest.json ${out}/release/catalog.json)
  set(args --out ${out} --port ${net_PORT})
  set(deps ${net_GENERATOR} ${net_DEPENDS})
  foreach(tool IN LISTS net_TOOLS)
    list(APPEND args --runtime-tool ${tool})
  endforeach()
  foreach(file IN LISTS net_FILES)
    list(APPEND args --runtime-file ${file})
  endforeach()
  if(net_STAGE_RUNTIME)
    list(APPEND args --stage-runtime ${net_STAGE_RUNTIME})
  endif()
  foreach(file IN LISTS net_STAGE_FILES)
    list(APPEND args --stage-file ${file})
  endforeach()
  if(net_MODEL)
    list(APPEND args --model-file ${net_MODEL})
  endif()
  foreach(entry IN LISTS net_ENV)
    list(APPEND args --env ${entry})
  endforeach()
  if(net_JOB_MAX_TOKENS)
    list(APPEND args --job-max-tokens ${net_JOB_MAX_TOKENS})
  endif()
  if(net_REAL_GPU)
    list(APPEND args --real-gpu)
  endif()
  if(net_WINDOWS)
    list(APPEND args --windows)
  endif()

  # The generator rewrites a file only when it changes; BYPRODUCTS lets the build notice that.
  add_custom_command(
    OUTPUT ${out}/generated.stamp
    BYPRODUCTS ${release_files} ${out}/devnet.json
    COMMAND ${net_GENERATOR} ${args}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/generated.stamp
    DEPENDS ${deps} ${net_TOOLS} ${net_FILES} ${net_STAGE_FILES} ${net_MODEL}
    COMMENT "Generating the release data of the local network '${name}'"
    VERBATIM)
  add_custom_target(tessaryn_${name}_data DEPENDS ${out}/generated.stamp)

  file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/provider/ui/*)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/tessaryn_${name}_files.cc)
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DOUT=${embedded} "-DPAIRS=ui=${CMAKE_SOURCE_DIR}/src/provider/ui|.=${out}/release"
      -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${release_files} ${ui_files} ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake tessaryn_${name}_data
    COMMENT "Embedding the release data of the local network '${name}'"
    VERBATIM)
  add_library(tessaryn_${name}_files STATIC ${embedded})
  target_include_directories(tessaryn_${name}_files PRIVATE ${CMAKE_SOURCE_DIR}/src)

  add_executable(tessaryn-provider-${name} ${CMAKE_SOURCE_DIR}/src/cmd/tessaryn_provider.cc)
  target_link_libraries(tessaryn-provider-${name} PRIVATE tessaryn_provider tessaryn_${name}_files)
  tessaryn_warnings(tessaryn-provider-${name})
  add_custom_target(tessaryn_${name} DEPENDS tessaryn-provider-${name} tessaryn_${name}_data)
endfunction()


# The devnet made of the stand-ins that the build's fakes register. They put their parts into it through
# global properties, read once every folder is done:
#   TESSARYN_DEVNET_RUNTIME_TOOLS  executable targets packed into the runtime archive (llama-server, ggml-rpc-server)
#   TESSARYN_DEVNET_RUNTIME_FILES  other files packed beside them (configuration of the fake tools)
#   TESSARYN_DEVNET_STAGE_RUNTIME  the executable target served as the pinned stage runtime
#   TESSARYN_DEVNET_STAGE_FILES    two files: stage 0 and stage 1 (placeholders are generated otherwise)
#   TESSARYN_DEVNET_MODEL_FILE     the small test model (a placeholder is generated otherwise)
#   TESSARYN_DEVNET_ENV            NAME=value entries added to the devnet provider's environment
#
# tessaryn_devnet_of_fakes(<name> PORT <port> GENERATOR <program> [DEPENDS <targets>...] [WINDOWS])
function(tessaryn_devnet_of_fakes name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WINDOWS" "PORT;GENERATOR" "DEPENDS")
  set(tools)
  set(deps ${arg_DEPENDS})
  get_property(tool_targets GLOBAL PROPERTY TESSARYN_DEVNET_RUNTIME_TOOLS)
  foreach(tool IN LISTS tool_targets)
    list(APPEND tools $<TARGET_FILE:${tool}>)
    list(APPEND deps ${tool})
  endforeach()
  get_property(runtime_files GLOBAL PROPERTY TESSARYN_DEVNET_RUNTIME_FILES)
  get_property(stage_runtime GLOBAL PROPERTY TESSARYN_DEVNET_STAGE_RUNTIME)
  set(stage_runtime_file)
  if(stage_runtime)
    set(stage_runtime_file $<TARGET_FILE:${stage_runtime}>)
    list(APPEND deps ${stage_runtime})
  endif()
  get_property(stage_files GLOBAL PROPERTY TESSARYN_DEVNET_STAGE_FILES)
  get_property(model_file GLOBAL PROPERTY TESSARYN_DEVNET_MODEL_FILE)
  get_property(environment GLOBAL PROPERTY TESSARYN_DEVNET_ENV)
  set(windows)
  if(arg_WINDOWS)
    set(windows WINDOWS)
  endif()
  tessaryn_local_network(${name} ${windows} PORT ${arg_PORT} TOOLS ${tools} FILES ${runtime_files}
    STAGE_RUNTIME "${stage_runtime_file}" STAGE_FILES ${stage_files} MODEL "${model_file}" ENV ${environment}
    GENERATOR ${arg_GENERATOR} DEPENDS ${deps})
endfunction()
