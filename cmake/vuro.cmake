# Shared libraries must resolve everything they use at link time, except under clang's
# sanitizers, whose runtime lives in the executable and is found only when loaded.
if(VURO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VURO_SHARED_LINK_CHECKS "")
else()
  set(VURO_SHARED_LINK_CHECKS -Wl,--no-undefined -Wl,-z,defs)
endif()

# vuro_add_module(NAME <MODULE> SOURCES ...): a codec module as <MODULE>.so in the module
# directory, plus <MODULE>_core, a static library of the same objects for white-box tests.
function(vuro_add_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES" ${ARGN})
  add_library(${M_NAME}_core STATIC ${M_SOURCES})
  target_link_libraries(${M_NAME}_core PUBLIC vuro_contract modkit doscalls)
  target_include_directories(${M_NAME}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${M_NAME} SHARED ${M_SOURCES})
  target_link_libraries(${M_NAME} PRIVATE vuro_contract modkit doscalls)
  target_include_directories(${M_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${M_NAME} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${M_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${VURO_MODULE_DIR}
    BUILD_RPATH "$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN/../lib")
  target_link_options(${M_NAME} PRIVATE ${VURO_SHARED_LINK_CHECKS})
endfunction()

# Sets up GoogleTest once, built from source so that it matches the target (32-bit,
# sanitizers) of this build.
macro(vuro_use_gtest)
  if(NOT TARGET gtest)
    if(EXISTS /usr/src/googletest/CMakeLists.txt)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
      foreach(t gtest gtest_main)
        target_compile_options(${t} PRIVATE -w)
      endforeach()
    else()
      find_package(GTest REQUIRED)
      add_library(gtest ALIAS GTest::gtest)
    endif()
  endif()
endmacro()
