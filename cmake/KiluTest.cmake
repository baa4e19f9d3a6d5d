# kilu_add_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABEL unit|integration|page]
#               [X11] [PULSE] [TSAN] [TIMEOUT <seconds>])
#
# A GoogleTest executable registered with CTest. Unit tests (the default label) also run in the
# sanitizer builds; integration tests run in the normal build only, except those marked TSAN, which
# the ThreadSanitizer build also builds and runs (label "tsan"). X11 runs the test under its own
# Xvfb server, PULSE under its own PulseAudio daemon.
find_package(GTest REQUIRED)

function(kilu_add_test)
  cmake_parse_arguments(T "X11;PULSE;TSAN" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(KILU_UNIT_ONLY AND NOT T_LABEL STREQUAL "unit" AND NOT (KILU_TSAN AND T_TSAN))
    return()
  endif()
  set(labels ${T_LABEL})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(cmd $<TARGET_FILE:${T_NAME}>)
  if(T_PULSE)
    set(cmd ${PROJECT_SOURCE_DIR}/tests/support/with-pulse ${cmd})
  endif()
  if(T_X11)
    set(cmd ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KILU_SOURCE_DIR=${PROJECT_SOURCE_DIR};KILU_BINARY_DIR=${PROJECT_BINARY_DIR};QTWEBENGINE_DISABLE_SANDBOX=1")
  # Under ThreadSanitizer's slowdown the thread tests' real-time waits need the machine to
  # themselves.
  if(KILU_TSAN AND T_TSAN)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# kilu_add_program_test(NAME <name> SCRIPT <file.mjs> [PULSE] [SERIAL] [TIMEOUT <seconds>]
#                       [ENVIRONMENT <VAR=value>...])
#
# A node test of the real program (label integration), run under its own Xvfb server (and, with
# PULSE, its own PulseAudio daemon) from the tests folder, told where the sources and the build are
# and which service origin the build has. SERIAL runs it alone (tests that measure in real time).
function(kilu_add_program_test)
  cmake_parse_arguments(T "PULSE;SERIAL" "NAME;SCRIPT;TIMEOUT" "ENVIRONMENT" ${ARGN})
  find_program(KILU_NODE node REQUIRED)
  set(cmd ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb)
  if(T_PULSE)
    list(APPEND cmd ${PROJECT_SOURCE_DIR}/tests/support/with-pulse)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd} ${KILU_NODE} --experimental-websocket --test ${T_SCRIPT}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "KILU_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "KILU_BINARY_DIR=${PROJECT_BINARY_DIR}"
                  "KILU_SERVICE_ORIGIN=${KILU_SERVICE_ORIGIN}" ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
  if(T_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
