# dalnik_stripped_program(exe-target VAR): VAR names the program as it is shipped, mirelon-dalnik.exe
# without debug information, in this build folder. Its symbols stay beside it in
# mirelon-dalnik.exe.debug, which the shipped file names (GNU debuglink) for a debugger.
function(dalnik_stripped_program program var)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${program}-shipped)
  set(${var} ${folder}/mirelon-dalnik.exe PARENT_SCOPE)
  get_property(made DIRECTORY PROPERTY dalnik_stripped_${program})
  if(made)
    return()
  endif()
  set_property(DIRECTORY PROPERTY dalnik_stripped_${program} TRUE)
  # From inside the folder: the debuglink records the symbol file's name only.
  add_custom_command(
    OUTPUT ${folder}/mirelon-dalnik.exe ${folder}/mirelon-dalnik.exe.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${program}> mirelon-dalnik.exe.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=mirelon-dalnik.exe.debug $<TARGET_FILE:${program}>
            mirelon-dalnik.exe
    WORKING_DIRECTORY ${folder}
    DEPENDS ${program}
    COMMENT "Stripping ${program} into ${folder}"
    VERBATIM)
endfunction()

# dalnik_nsis_installer(OUTPUT file VERSION v PROGRAM exe-target [IDENTIFIER id] [NAME target]):
# builds the NSIS installer of installer/mirelon-dalnik.nsi around one program (installed,
# stripped, as mirelon-dalnik.exe) and WebView2's loader DLL, with the program icon, with Debian's
# makensis. IDENTIFIER: the application identifier the program was built with
# (DALNIK_APP_IDENTIFIER unless given). NAME: a target that makes it.
find_program(DALNIK_MAKENSIS makensis)
function(dalnik_nsis_installer)
  cmake_parse_arguments(I "" "OUTPUT;VERSION;PROGRAM;IDENTIFIER;NAME" "" ${ARGN})
  if(NOT I_IDENTIFIER)
    set(I_IDENTIFIER ${DALNIK_APP_IDENTIFIER})
  endif()
  if(NOT DALNIK_MAKENSIS)
    message(FATAL_ERROR "makensis not found (Debian package nsis, tools/apt/windows.txt)")
  endif()
  if(NOT DALNIK_WEBVIEW2_LOADER_DLL)
    message(FATAL_ERROR "the installer needs WebView2Loader.dll (DALNIK_WEBVIEW2_LOADER_DLL)")
  endif()
  get_filename_component(name ${I_OUTPUT} NAME_WLE)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${name}-files)
  dalnik_stripped_program(${I_PROGRAM} program)
  set(script ${PROJECT_SOURCE_DIR}/installer/mirelon-dalnik.nsi)
  set(icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  add_custom_command(
    OUTPUT ${I_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${program} ${stage}/mirelon-dalnik.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${DALNIK_WEBVIEW2_LOADER_DLL} ${stage}/WebView2Loader.dll
    COMMAND ${DALNIK_MAKENSIS} -V2 -DVERSION=${I_VERSION} -DIDENTIFIER=${I_IDENTIFIER} -DPROGRAM_DIR=${stage}
            -DICON=${icon} -DOUTFILE=${I_OUTPUT} ${script}
    DEPENDS ${program} ${script} ${icon} ${DALNIK_WEBVIEW2_LOADER_DLL}
    COMMENT "Building the installer ${I_OUTPUT}"
    VERBATIM)
  if(I_NAME)
    add_custom_target(${I_NAME} ALL DEPENDS ${I_OUTPUT})
  endif()
endfunction()
