# libFuzzer targets: tests/<folder>/fuzz/<name>_fuzz.cpp links dorivan_<folder>.
# Built with clang (-DDORIVAN_FUZZ=ON); each runs briefly as a CTest test
# labelled "fuzz", and for as long as one likes by hand.
set(DORIVAN_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under CTest")
add_custom_target(fuzzers)
# Fuzz builds configure without the tests, so the fuzzers' view of tests/ is
# made here when the tests did not make it.
if(NOT TARGET dorivan_test_support)
  add_library(dorivan_test_support INTERFACE)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/include/tests)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/include/tests/tests SYMBOLIC)
  target_include_directories(dorivan_test_support INTERFACE ${CMAKE_BINARY_DIR}/include/tests)
endif()
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/fuzz/*_fuzz.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(fuzz_dir ${src} DIRECTORY)
  get_filename_component(folder_dir ${fuzz_dir} DIRECTORY)
  get_filename_component(folder ${folder_dir} NAME)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  # libFuzzer brings the C++ library in ahead of a shared sanitizer runtime,
  # which must load first: a fuzzer links the runtime into itself.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer -static-libsan)
  target_link_libraries(${name} PRIVATE dorivan_${folder} dorivan_test_support)
  # FFmpeg is the pipeline's own: a target that calls it itself links it.
  file(STRINGS ${src} uses_ffmpeg REGEX "#include <lib(av|sw)")
  if(uses_ffmpeg)
    target_link_libraries(${name} PRIVATE PkgConfig::PIPELINE_FFMPEG)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${DORIVAN_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=0)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  # Every input a target ever crashed on is kept beside it and replayed once.
  file(GLOB regressions CONFIGURE_DEPENDS ${fuzz_dir}/regressions/${name}/*)
  if(regressions)
    add_test(NAME fuzz.${name}.regressions
             COMMAND ${name} -rss_limit_mb=2048 -print_final_stats=0 ${regressions})
    set_tests_properties(fuzz.${name}.regressions PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endforeach()
