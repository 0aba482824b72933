# Small helpers shared by the per-folder CMakeLists.

# Keeps the sources that exist. Several people work in one tree at once, and
# a file listed a moment before it is written must not break everybody's
# configure step; a missing file is reported and skipped.
function(orvik_existing_sources out)
  set(found)
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src} OR EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src} OR src MATCHES "^\\$<")
      list(APPEND found ${src})
    elseif(EXISTS ${CMAKE_CURRENT_BINARY_DIR}/${src})
      list(APPEND found ${src})
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: source ${src} does not exist yet; skipped")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orvik_library(<name> SOURCES ... DEPS ...)
# Declares the static library orvik_<name> with src/ on its include path.
function(orvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  orvik_existing_sources(sources ${ARG_SOURCES})
  if(NOT sources)
    message(WARNING "orvik_${name}: no sources yet; library skipped")
    return()
  endif()
  add_library(orvik_${name} STATIC ${sources})
  target_include_directories(orvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvik_${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvik_test(<name> SOURCES ... DEPS ...)
# Declares the GoogleTest executable <name> and registers its cases with CTest.
function(orvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  orvik_existing_sources(sources ${ARG_SOURCES})
  if(NOT sources)
    message(WARNING "${name}: no sources yet; test skipped")
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Adds every immediate sub-folder of the current source folder that has a
# CMakeLists.txt, in name order, so new subsystems need no edit here.
function(orvik_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
