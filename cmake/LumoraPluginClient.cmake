# The LV2 and VST3 wrappers compiled from a copy of JUCE 7.0.5's plug-in client module in which the
# plug-in's message thread leaves the X display alone.
#
# That thread (utility/juce_LinuxMessageThread.h) opens the display as soon as it starts, that is
# as soon as a host loads the plug-in: a headless host or render farm sees connection attempts to
# :0 (its unix socket, then TCP port 6000) when DISPLAY is unset, and a DISPLAY naming a machine
# that does not answer holds the load up. Without that line the framework opens the display when
# it first needs it, for the first window, on the thread that is the message thread by then.
get_target_property(_lumora_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(_lumora_client ${CMAKE_BINARY_DIR}/juce-plugin-client)
set(_lumora_thread utility/juce_LinuxMessageThread.h)

file(COPY ${_lumora_juce_modules}/juce_audio_plugin_client DESTINATION ${_lumora_client}
     PATTERN juce_LinuxMessageThread.h EXCLUDE)
file(READ ${_lumora_juce_modules}/juce_audio_plugin_client/${_lumora_thread} _lumora_text)
string(REPLACE "        XWindowSystem::getInstance();\n" "" _lumora_patched "${_lumora_text}")
if(_lumora_patched STREQUAL _lumora_text)
    message(FATAL_ERROR "LumoraPluginClient.cmake: ${_lumora_thread} no longer opens the display"
                        " where it did in JUCE 7.0.5; check whether this copy is still needed")
endif()
# Written only when it changes, so that configuring again rebuilds nothing.
set(_lumora_target ${_lumora_client}/juce_audio_plugin_client/${_lumora_thread})
set(_lumora_current "")
if(EXISTS ${_lumora_target})
    file(READ ${_lumora_target} _lumora_current)
endif()
if(NOT _lumora_current STREQUAL _lumora_patched)
    file(WRITE ${_lumora_target} "${_lumora_patched}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_lumora_juce_modules}/juce_audio_plugin_client/${_lumora_thread})

foreach(_lumora_format VST3 LV2)
    set(_lumora_wrapper juce_audio_plugin_client_${_lumora_format})
    get_target_property(_lumora_sources ${_lumora_wrapper} INTERFACE_SOURCES)
    string(REPLACE "${_lumora_juce_modules}/juce_audio_plugin_client/" "${_lumora_client}/juce_audio_plugin_client/"
           _lumora_sources "${_lumora_sources}")
    set_target_properties(${_lumora_wrapper} PROPERTIES INTERFACE_SOURCES "${_lumora_sources}")
    # The LV2 client includes the thread by module path: the copy comes first.
    target_include_directories(Lumora_${_lumora_format} BEFORE PRIVATE ${_lumora_client})
endforeach()
