# Writes the notices file the About window reads: one entry per library this build links, with
# the version and licence of the Debian package it comes from (the machine-readable copyright
# file's first "License:" field, else the licence named below) and that file as the text, and
# whisper.cpp from its pinned npm package.
#
#   cmake -DOUTPUT=<file> -DWHISPER_PREFIX=<prefix> -DWHISPER_LICENSE=<file> -P ThirdPartyNotices.cmake

cmake_minimum_required(VERSION 3.25)

# name | Debian package | address | licence when the copyright file names none
set(_components
  "Qt 6|qt6-base-dev|https://www.qt.io|"
  "Qt 6 Multimedia|qt6-multimedia-dev|https://www.qt.io|"
  "SQLite|libsqlite3-dev|https://sqlite.org|"
  "ICU|libicu-dev|https://icu.unicode.org|"
  "OpenSSL|libssl-dev|https://www.openssl.org|"
  "nlohmann-json|nlohmann-json3-dev|https://github.com/nlohmann/json|"
  "libcurl|libcurl4-openssl-dev|https://curl.se|"
  "FFmpeg|libavformat-dev|https://ffmpeg.org|"
  "PulseAudio client|libpulse-dev|https://www.freedesktop.org/wiki/Software/PulseAudio/|"
  "Avahi client|libavahi-client-dev|https://avahi.org|LGPL-2.1+"
  "Asio|libasio-dev|https://think-async.com/Asio/|"
  "SoundTouch|libsoundtouch-dev|https://www.surina.net/soundtouch/|"
  "PocketSphinx|libpocketsphinx-dev|https://github.com/cmusphinx/pocketsphinx|"
  "PocketSphinx en-US model|pocketsphinx-en-us|https://github.com/cmusphinx/pocketsphinx|"
  "SphinxBase|libsphinxbase-dev|https://github.com/cmusphinx/sphinxbase|"
  "WebRTC audio processing|libwebrtc-audio-processing-dev|https://www.freedesktop.org/software/pulseaudio/webrtc-audio-processing/|"
  "FFTW 3|libfftw3-dev|https://www.fftw.org|"
  "ngtcp2|libngtcp2-dev|https://nghttp2.org/ngtcp2/|"
  "GnuTLS|libgnutls28-dev|https://www.gnutls.org|LGPL-2.1+"
  "XCB|libxcb1-dev|https://xcb.freedesktop.org|MIT"
)

# A JSON string literal of any text: backslashes, quotes and control characters escaped or left
# out.
function(json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  foreach(_code RANGE 1 31)
    if(NOT _code EQUAL 9 AND NOT _code EQUAL 10 AND NOT _code EQUAL 13)
      string(ASCII ${_code} _control)
      string(REPLACE "${_control}" "" text "${text}")
    endif()
  endforeach()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(append_entry name version url license text)
  json_string(_name "${name}")
  json_string(_version "${version}")
  json_string(_url "${url}")
  json_string(_license "${license}")
  json_string(_text "${text}")
  set(_entry "  {\"name\": ${_name}, \"version\": ${_version}, \"url\": ${_url}, \"license\": ${_license}, \"text\": ${_text}}")
  if(_entries)
    set(_entries "${_entries},\n${_entry}" PARENT_SCOPE)
  else()
    set(_entries "${_entry}" PARENT_SCOPE)
  endif()
endfunction()

set(_entries "")
foreach(_component IN LISTS _components)
  string(REPLACE "|" ";" _fields "${_component}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _package)
  list(GET _fields 2 _url)
  list(LENGTH _fields _count)
  set(_fallback "")
  if(_count GREATER 3)
    list(GET _fields 3 _fallback)
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${_package}
                  OUTPUT_VARIABLE _version RESULT_VARIABLE _status ERROR_QUIET)
  set(_copyright "/usr/share/doc/${_package}/copyright")
  if(NOT _status EQUAL 0 OR _version STREQUAL "" OR NOT EXISTS "${_copyright}")
    message(FATAL_ERROR "ThirdPartyNotices: the Debian package ${_package} is not installed "
                        "(run scripts/setup)")
  endif()
  file(READ "${_copyright}" _text)
  set(_license "${_fallback}")
  if(_license STREQUAL "" AND _text MATCHES "(^|\n)License: *([^\n]+)")
    set(_license "${CMAKE_MATCH_2}")
  endif()
  if(_license STREQUAL "")
    set(_license "Debian の copyright を参照")
  endif()
  append_entry("${_name}" "${_version}" "${_url}" "${_license}" "${_text}")
endforeach()

# whisper.cpp is built from the pinned npm package by scripts/setup-whisper.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/setup-whisper" _pins REGEX "^(version|package)=")
foreach(_pin IN LISTS _pins)
  if(_pin MATCHES "^version=(.+)$")
    set(_whisper_version "${CMAKE_MATCH_1}")
  elseif(_pin MATCHES "^package=(.+)$")
    set(_whisper_package "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(_whisper_license_file "${WHISPER_PREFIX}/share/whisper.cpp/LICENSE")
if(NOT EXISTS "${_whisper_license_file}")
  set(_whisper_license_file "${WHISPER_LICENSE}")
endif()
file(READ "${_whisper_license_file}" _text)
append_entry("whisper.cpp" "${_whisper_version}（npm の ${_whisper_package} から）"
             "https://github.com/ggml-org/whisper.cpp" "MIT" "${_text}")

file(WRITE "${OUTPUT}.tmp" "[\n${_entries}\n]\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
