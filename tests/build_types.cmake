# Configures the project as a user or packager would, once per build type, without the native
# libraries or the desktop layer, and builds the core library: no build type may fail on a
# compiler's warning. The trees stay in the build folder, so later runs rebuild only what changed.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<folder for the trees> -P build_types.cmake
foreach(type Release Debug)
  set(tree "${WORK_DIR}/${type}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${tree}" -G Ninja -DCMAKE_BUILD_TYPE=${type}
      -DCORVANE_WITH_ML=OFF -DCORVANE_WITH_GUI=OFF
    RESULT_VARIABLE configured OUTPUT_QUIET)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring a ${type} build failed")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build "${tree}" --target corvane_core -j 2
    RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "a ${type} build of the core failed:\n${output}")
  endif()
  message(STATUS "${type} build of the core: ok")
endforeach()
