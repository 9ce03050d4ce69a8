# SPDX-License-Identifier: ISC
# The release keys: a minisign public key file (or several put one after
# another), checked here and written into a generated header as their key
# lines. Included by KrvSettings.cmake; also runs as a script, for the tests
# and for a check of a key file before a build:
#   cmake -DKRV_RELEASE_KEY=FILE -DOUTPUT_DIR=DIR -P cmake/KrvReleaseKey.cmake

set(KRV_RELEASE_KEY_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/krv_release_keys.h.in)

# Sets ${out} to the key lines of file, each quoted and followed by a comma,
# or ends the configuration with what is wrong. Each key is the two lines
# minisign -G writes: "untrusted comment: ..." and the base64 of "Ed", the
# key id and the Ed25519 public key (42 bytes, 56 characters, "RW" first).
function(krv_read_release_keys file out)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "KRV_RELEASE_KEY: '${file}' is not a readable file")
  endif()
  file(READ "${file}" content)
  string(REPLACE ";" "," content "${content}")
  # Nothing of a comment may split or join list items.
  string(REPLACE "[" "(" content "${content}")
  string(REPLACE "]" ")" content "${content}")
  string(REPLACE "\r" "" content "${content}")
  string(REGEX REPLACE "\n+$" "" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(keys "")
  set(count 0)
  set(expect comment)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(expect STREQUAL "comment")
      if(line STREQUAL "")
        continue()
      endif()
      if(NOT line MATCHES "^untrusted comment:")
        message(FATAL_ERROR "KRV_RELEASE_KEY: ${file} line ${number}: expected the "
                            "\"untrusted comment:\" line of a minisign public key")
      endif()
      set(expect key)
    else()
      if(NOT line MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
        message(FATAL_ERROR "KRV_RELEASE_KEY: ${file} line ${number}: not a minisign Ed25519 "
                            "public key (56 base64 characters beginning \"RW\")")
      endif()
      string(LENGTH "${line}" length)
      if(NOT length EQUAL 56)
        message(FATAL_ERROR "KRV_RELEASE_KEY: ${file} line ${number}: not a minisign Ed25519 "
                            "public key (56 base64 characters beginning \"RW\")")
      endif()
      string(APPEND keys "\"${line}\", ")
      math(EXPR count "${count} + 1")
      set(expect comment)
    endif()
  endforeach()
  if(expect STREQUAL "key")
    message(FATAL_ERROR "KRV_RELEASE_KEY: ${file} ends after an \"untrusted comment:\" line, "
                        "without its key")
  endif()
  if(count EQUAL 0)
    message(FATAL_ERROR "KRV_RELEASE_KEY: ${file} holds no minisign public key")
  endif()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# Writes output_dir/krv_release_keys.h for the key file (none when empty).
function(krv_write_release_keys file output_dir)
  set(KRV_RELEASE_KEY_LINES "")
  if(NOT file STREQUAL "")
    krv_read_release_keys("${file}" KRV_RELEASE_KEY_LINES)
  endif()
  configure_file(${KRV_RELEASE_KEY_TEMPLATE} ${output_dir}/krv_release_keys.h @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  krv_write_release_keys("${KRV_RELEASE_KEY}" "${OUTPUT_DIR}")
endif()
