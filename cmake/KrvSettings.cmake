# SPDX-License-Identifier: ISC
# The installation key and the token words are build settings, never literals
# in the sources: a vendor sets its own with -D at configure time.
set(KRV_KEY_CONSTANT "6cc865478b5bdc3180c1b030843c0d6f751f8d52eedce1760e3f83a464559f31"
    CACHE STRING "Stored key constant: 64 lowercase hexadecimal digits")
set(KRV_KEY_MASK "0x274ff5c2" CACHE STRING "Key mask: 0x and 8 hexadecimal digits")
set(KRV_TOKEN_WORD1 "launchstamp" CACHE STRING "First token word: 11 ASCII letters")
set(KRV_TOKEN_WORD2 "verified" CACHE STRING "Second token word: 8 ASCII letters")
# Empty: no release signature is required. Otherwise a minisign public key
# file (several keys put one after another, to rotate one): the launcher then
# starts only an installation whose krv.sig carries a krv.sig.minisig made with
# one of their secret keys.
set(KRV_RELEASE_KEY "" CACHE FILEPATH
    "minisign public key file whose keys must sign krv.sig (empty: none required)")
# Off only for an application that cannot live with it: Perl then compiles,
# and the loader maps, files of the installation by path again after the sweep.
option(KRV_VERIFIED_LOADING
       "Compile Perl sources and map XS objects of the installation only from checked bytes" ON)

# The loader's auditor, which the launcher names by this absolute path in its
# dynamic section: the loader maps it before main, as root, so it must lie
# where only root can change it. A package puts it in a system folder. Left
# empty, a build made by root places it in /run (root's, and readable by the
# users the tests run as, wherever the checkout lies) and any other build
# keeps it in the build tree.
set(KRV_LOADER_AUDITOR "" CACHE FILEPATH
    "Absolute path of the loader's auditor the launcher names (empty: the build's own place)")
if(KRV_LOADER_AUDITOR STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _krv_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_krv_uid STREQUAL "0")
    string(SHA256 _krv_tree "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${_krv_tree}" 0 16 _krv_tree)
    set(KRV_LOADER_AUDITOR "/run/krv-launcher/${_krv_tree}/libkrv-audit.so")
    set(KRV_LOADER_AUDITOR_PLACED ON)
  else()
    set(KRV_LOADER_AUDITOR "${CMAKE_BINARY_DIR}/libkrv-audit.so")
  endif()
endif()
# The loader splits the list at ':' and expands '$' tokens; the linker's
# option file splits at blanks.
if(NOT IS_ABSOLUTE "${KRV_LOADER_AUDITOR}" OR KRV_LOADER_AUDITOR MATCHES "[:$ \t\n\\\"']")
  message(FATAL_ERROR "KRV_LOADER_AUDITOR must be an absolute path without ':', '$', quotes, "
                      "backslashes or blanks; got '${KRV_LOADER_AUDITOR}'")
endif()

# Off: a refused start leaves no record in the system log.
option(KRV_SYSLOG "Send one LOG_AUTHPRIV record to the system log for every refused start" ON)

function(krv_require_match setting regex what)
  if(NOT "${${setting}}" MATCHES "${regex}")
    message(FATAL_ERROR "${setting} must be ${what}; got '${${setting}}'")
  endif()
endfunction()

krv_require_match(KRV_KEY_CONSTANT "^[0-9a-f]+$" "64 lowercase hexadecimal digits")
string(LENGTH "${KRV_KEY_CONSTANT}" _krv_len)
if(NOT _krv_len EQUAL 64)
  message(FATAL_ERROR "KRV_KEY_CONSTANT must be 64 lowercase hexadecimal digits; got ${_krv_len} characters")
endif()
krv_require_match(KRV_KEY_MASK "^0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$"
                  "0x followed by 8 hexadecimal digits")
krv_require_match(KRV_TOKEN_WORD1 "^[A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z]$"
                  "exactly 11 ASCII letters")
krv_require_match(KRV_TOKEN_WORD2 "^[A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z]$"
                  "exactly 8 ASCII letters")

set(KRV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/krv_settings.h.in ${KRV_GENERATED_DIR}/krv_settings.h @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/KrvReleaseKey.cmake)
if(NOT KRV_RELEASE_KEY STREQUAL "")
  # cmake makes a relative -D path absolute from the folder it runs in; one
  # set any other way is taken from the source folder.
  get_filename_component(_krv_release_key "${KRV_RELEASE_KEY}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_krv_release_key})
  krv_write_release_keys("${_krv_release_key}" ${KRV_GENERATED_DIR})
else()
  krv_write_release_keys("" ${KRV_GENERATED_DIR})
endif()
add_library(krv_settings INTERFACE)
target_include_directories(krv_settings INTERFACE ${KRV_GENERATED_DIR})
