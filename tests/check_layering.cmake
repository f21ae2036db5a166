# Fails when a source file includes a header from a layer above its own: includes point down
# only (app -> job -> ui, convert -> scale -> picture -> base). tests/, bench/ and fuzz/ are
# outside the rule; app/window/ and app/cli/ include nothing of each other.
# Run as: cmake -DSOURCE_DIR=<repository> -P check_layering.cmake
set(allowed_base base)
set(allowed_picture picture base)
set(allowed_scale scale picture base)
set(allowed_convert convert scale picture base)
set(allowed_ui ui scale picture base)
set(allowed_job job ui convert scale picture base)
set(allowed_app app job ui convert scale picture base)
set(layers app job ui convert scale picture base)

set(violations "")
foreach(layer ${layers})
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
      list(FIND layers ${target} is_layer)
      list(FIND allowed_${layer} ${target} is_allowed)
      if(is_layer GREATER_EQUAL 0 AND is_allowed LESS 0)
        file(RELATIVE_PATH relative ${SOURCE_DIR} ${source})
        string(APPEND violations "  ${relative}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The two programs share only what lies below app/.
foreach(program window cli)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/app/${program}/*.h ${SOURCE_DIR}/app/${program}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"app/")
    foreach(line ${includes})
      if(NOT line MATCHES "\"app/${program}/")
        file(RELATIVE_PATH relative ${SOURCE_DIR} ${source})
        string(APPEND violations "  ${relative}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR
          "Includes that point up a layer or across to the other program:\n${violations}")
endif()
