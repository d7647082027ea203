# dalnik_nsis_installer(OUTPUT file VERSION v PROGRAM exe-target [NAME target]): builds the NSIS
# installer of installer/mirelon-dalnik.nsi around one program (installed as mirelon-dalnik.exe)
# and WebView2's loader DLL, with the program icon, with Debian's makensis. NAME: a target that
# makes it.
find_program(DALNIK_MAKENSIS makensis)
function(dalnik_nsis_installer)
  cmake_parse_arguments(I "" "OUTPUT;VERSION;PROGRAM;NAME" "" ${ARGN})
  if(NOT DALNIK_MAKENSIS)
    message(FATAL_ERROR "makensis not found (Debian package nsis, tools/apt/windows.txt)")
  endif()
  if(NOT DALNIK_WEBVIEW2_LOADER_DLL)
    message(FATAL_ERROR "the installer needs WebView2Loader.dll (DALNIK_WEBVIEW2_LOADER_DLL)")
  endif()
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${I_PROGRAM}-${I_VERSION}-files)
  set(script ${PROJECT_SOURCE_DIR}/installer/mirelon-dalnik.nsi)
  set(icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  add_custom_command(
    OUTPUT ${I_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${I_PROGRAM}> ${stage}/mirelon-dalnik.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${DALNIK_WEBVIEW2_LOADER_DLL} ${stage}/WebView2Loader.dll
    COMMAND ${DALNIK_MAKENSIS} -V2 -DVERSION=${I_VERSION} -DPROGRAM_DIR=${stage} -DICON=${icon} -DOUTFILE=${I_OUTPUT} ${script}
    DEPENDS ${I_PROGRAM} ${script} ${icon} ${DALNIK_WEBVIEW2_LOADER_DLL}
    COMMENT "Building the installer ${I_OUTPUT}"
    VERBATIM)
  if(I_NAME)
    add_custom_target(${I_NAME} ALL DEPENDS ${I_OUTPUT})
  endif()
endfunction()
