# The WebView2 SDK for the Windows build: the NuGet package Microsoft.Web.WebView2, restored once
# into the build folder at configure time through a throw-away project file (the dotnet SDK is
# used for the restore only; nothing of the package enters the source tree). Gives
#   DALNIK_WEBVIEW2_INCLUDE_DIR  the SDK's C++ headers (WebView2.h)
#   DALNIK_WEBVIEW2_LOADER_DLL   the x64 WebView2Loader.dll, to ship beside the executable
#   dalnik_webview2_sdk          an interface target with those headers, for mingw
set(DALNIK_WEBVIEW2_VERSION 1.0.4314.35 CACHE STRING "Version of the NuGet package Microsoft.Web.WebView2")

set(dalnik_wv2_root ${CMAKE_BINARY_DIR}/webview2)
set(dalnik_wv2_native ${dalnik_wv2_root}/packages/microsoft.web.webview2/${DALNIK_WEBVIEW2_VERSION}/build/native)
set(DALNIK_WEBVIEW2_INCLUDE_DIR ${dalnik_wv2_native}/include)
set(DALNIK_WEBVIEW2_LOADER_DLL ${dalnik_wv2_native}/x64/WebView2Loader.dll)

if(NOT EXISTS ${DALNIK_WEBVIEW2_INCLUDE_DIR}/WebView2.h OR NOT EXISTS ${DALNIK_WEBVIEW2_LOADER_DLL})
  find_program(DALNIK_DOTNET dotnet)
  if(NOT DALNIK_DOTNET)
    message(FATAL_ERROR "The WebView2 SDK is restored with the dotnet SDK, and no `dotnet` is on the PATH.")
  endif()
  file(MAKE_DIRECTORY ${dalnik_wv2_root}/restore)
  file(WRITE ${dalnik_wv2_root}/restore/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>net10.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"${DALNIK_WEBVIEW2_VERSION}\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${DALNIK_WEBVIEW2_VERSION}")
  # The HTTP cache stays in the build folder too; no telemetry, no first-run banner.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 NUGET_HTTP_CACHE_PATH=${dalnik_wv2_root}/http-cache
            ${DALNIK_DOTNET} restore ${dalnik_wv2_root}/restore/restore.csproj
            --packages ${dalnik_wv2_root}/packages
    RESULT_VARIABLE dalnik_wv2_result
    OUTPUT_VARIABLE dalnik_wv2_output
    ERROR_VARIABLE dalnik_wv2_output)
  if(NOT dalnik_wv2_result EQUAL 0 OR NOT EXISTS ${DALNIK_WEBVIEW2_INCLUDE_DIR}/WebView2.h
     OR NOT EXISTS ${DALNIK_WEBVIEW2_LOADER_DLL})
    message(FATAL_ERROR "Restoring Microsoft.Web.WebView2 ${DALNIK_WEBVIEW2_VERSION} failed "
                        "(dotnet restore exited with ${dalnik_wv2_result}):\n${dalnik_wv2_output}")
  endif()
endif()

# WebView2.h includes "EventToken.h"; mingw-w64 ships it as eventtoken.h, which a case-sensitive
# file system does not find under the other name.
set(dalnik_wv2_compat ${dalnik_wv2_root}/compat)
file(WRITE ${dalnik_wv2_compat}/EventToken.h.tmp "#pragma once\n#include <eventtoken.h>\n")
configure_file(${dalnik_wv2_compat}/EventToken.h.tmp ${dalnik_wv2_compat}/EventToken.h COPYONLY)

if(NOT TARGET dalnik_webview2_sdk)
  add_library(dalnik_webview2_sdk INTERFACE)
  # As system headers: the SDK's MSVC pragmas would otherwise warn in every file.
  target_include_directories(dalnik_webview2_sdk SYSTEM INTERFACE ${DALNIK_WEBVIEW2_INCLUDE_DIR} ${dalnik_wv2_compat})
endif()
