# Writes a C++ source that holds files as string views, so that the program reads nothing at
# run time: cmake -DOUTPUT=out.cpp -DHEADER=name.hpp -DNAMESPACE=ns "-DFILES=kName=path;..." -P
# embed_files.cmake
set(text "// Made by cmake/embed_files.cmake from the files named below; edit those instead.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  # Every byte as \xNN, 16 to a literal: adjacent literals join, and no escape runs on into the
  # next byte.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(................................................................)"
                       "\\1\"\n    \"" escaped "${escaped}")
  get_filename_component(file_name "${path}" NAME)
  string(APPEND text "\n// ${file_name}\nextern const std::string_view ${name}{\n    \"${escaped}\",\n    ${bytes}};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
