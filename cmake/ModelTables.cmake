# Turns a trained model's text file (see Sources/QuillmerePipeline/Speakers/ModelFile.hpp) into
# a C++ source that compiles its tables into the program, so that nothing is read at run time:
#
#   cmake -DINPUT=model.txt -DOUTPUT=model.cpp -DACCESSOR=backgroundWide -P ModelTables.cmake
#
# A table whose count does not match its values, or a value that is not a number, stops the
# build with the file's line.
foreach(_var INPUT OUTPUT ACCESSOR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "ModelTables.cmake needs -D${_var}=…")
  endif()
endforeach()

file(STRINGS "${INPUT}" _lines)
set(_number "[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?")
set(_tables "")
set(_body "")
set(_entries "")
set(_index 0)
set(_wanted 0)
set(_have 0)
set(_name "")
set(_line 0)

macro(_close_table)
  if(NOT _name STREQUAL "")
    if(NOT _have EQUAL _wanted)
      message(FATAL_ERROR "${INPUT}: ${_name} has ${_have} of its ${_wanted} values")
    endif()
    string(APPEND _tables "constexpr float table${_index}[] = {${_body}\n};\n")
    string(APPEND _entries "        {\"${_name}\", table${_index}},\n")
    math(EXPR _index "${_index} + 1")
  endif()
endmacro()

foreach(_text IN LISTS _lines)
  math(EXPR _line "${_line} + 1")
  if(_text MATCHES "^#" OR _text MATCHES "^[ \t]*$")
    continue()
  endif()
  if(_text MATCHES "^[ \t]*([A-Za-z]+)[ \t]+([0-9]+)[ \t]*$")
    if(NOT _name STREQUAL "" AND NOT _have EQUAL _wanted)
      message(FATAL_ERROR "${INPUT}:${_line}: ${_name} has ${_have} of its ${_wanted} values")
    endif()
    _close_table()
    set(_name "${CMAKE_MATCH_1}")
    set(_wanted "${CMAKE_MATCH_2}")
    set(_have 0)
    set(_body "")
    continue()
  endif()
  if(_name STREQUAL "")
    message(FATAL_ERROR "${INPUT}:${_line}: values before the first table's name")
  endif()
  string(STRIP "${_text}" _text)
  string(REGEX REPLACE "[ \t]+" ";" _values "${_text}")
  set(_literals "")
  foreach(_value IN LISTS _values)
    if(NOT _value MATCHES "^${_number}$")
      message(FATAL_ERROR "${INPUT}:${_line}: not a number: ${_value}")
    endif()
    # A whole number needs a point to be a float literal.
    if(_value MATCHES "^[-+]?[0-9]+$")
      string(APPEND _value ".")
    endif()
    string(APPEND _literals " ${_value}f,")
  endforeach()
  list(LENGTH _values _count)
  math(EXPR _have "${_have} + ${_count}")
  if(_have GREATER _wanted)
    message(FATAL_ERROR "${INPUT}:${_line}: ${_name} has more than its ${_wanted} values")
  endif()
  string(APPEND _body "\n   ${_literals}")
endforeach()
_close_table()

get_filename_component(_source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.part"
"// Made at build time from ${_source}: do not edit.
#include \"QuillmerePipeline/Speakers/ModelData.hpp\"

namespace quillmere {

namespace {

${_tables}
}  // namespace

const ModelData& ModelData::${ACCESSOR}() {
    static const ModelData data({
${_entries}    });
    return data;
}

}  // namespace quillmere
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
