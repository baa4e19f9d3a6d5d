# Runs the build's update-key check on keys it must accept and keys it must refuse.
# Usage: cmake -DTOOL=<kilu-update-key-check> -P update_key_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(accepted
  ""                                                                    # a build without updates
  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c\n"  # a signer's key, as a file line
  "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A")
set(refused
  "0100000000000000000000000000000000000000000000000000000000000000"    # the neutral point
  "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"    # order 2
  "0000000000000000000000000000000000000000000000000000000000000080"    # order 4
  "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"    # order 8
  "0200000000000000000000000000000000000000000000000000000000000000"    # no point
  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af466"      # too short
  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660g")   # not hexadecimal
function(expect_exit expected)
  foreach(key IN LISTS ARGN)
    execute_process(COMMAND ${TOOL} "${key}" RESULT_VARIABLE result ERROR_VARIABLE reason)
    if(NOT result EQUAL expected)
      message(SEND_ERROR "key '${key}': exit code ${result}, expected ${expected} ${reason}")
    endif()
  endforeach()
endfunction()
expect_exit(0 "${accepted}")
expect_exit(1 "${refused}")
