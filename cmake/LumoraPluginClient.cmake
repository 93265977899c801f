# The LV2 and VST3 wrappers compiled from a copy of JUCE 7.0.5's plug-in client module with two
# changes.
#
# The plug-in's message thread leaves the X display alone. That thread
# (utility/juce_LinuxMessageThread.h) opens the display as soon as it starts, that is as soon as a
# host loads the plug-in: a headless host or render farm sees connection attempts to :0 (its unix
# socket, then TCP port 6000) when DISPLAY is unset, and a DISPLAY naming a machine that does not
# answer holds the load up. Without that line the framework opens the display when it first needs
# it, for the first window, on the thread that is the message thread by then.
#
# The VST3 wrapper (VST3/juce_VST3_Wrapper.cpp) marks a parameter with named steps (discrete, not
# a switch, more than one value text) as a list. It gives such a parameter its steps but not the
# list flag, and hosts that offer value names only for lists then show Key and Scale as plain 0..1
# controls. Later JUCE versions set the flag themselves.
get_target_property(_lumora_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(_lumora_client ${CMAKE_BINARY_DIR}/juce-plugin-client)

file(COPY ${_lumora_juce_modules}/juce_audio_plugin_client DESTINATION ${_lumora_client}
     PATTERN juce_LinuxMessageThread.h EXCLUDE
     PATTERN juce_VST3_Wrapper.cpp EXCLUDE)

# The module's FILE in the copy with FROM replaced by TO. Stops the configuration when FROM is not
# there: the framework changed at that place, and the change needs a look (MISSING says why).
function(_lumora_patch_client file from to missing)
    set(source ${_lumora_juce_modules}/juce_audio_plugin_client/${file})
    file(READ ${source} text)
    string(REPLACE "${from}" "${to}" patched "${text}")
    if(patched STREQUAL text)
        message(FATAL_ERROR "LumoraPluginClient.cmake: ${file} ${missing}")
    endif()
    # Written only when it changes, so that configuring again rebuilds nothing.
    set(target ${_lumora_client}/juce_audio_plugin_client/${file})
    set(current "")
    if(EXISTS ${target})
        file(READ ${target} current)
    endif()
    if(NOT current STREQUAL patched)
        file(WRITE ${target} "${patched}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

_lumora_patch_client(utility/juce_LinuxMessageThread.h
    "        XWindowSystem::getInstance();\n"
    ""
    "no longer opens the display where it did in JUCE 7.0.5; check whether this copy is still needed")

set(_lumora_bypass_flag "                info.flags |= Vst::ParameterInfo::kIsBypass;\n")
_lumora_patch_client(VST3/juce_VST3_Wrapper.cpp
    "${_lumora_bypass_flag}"
    "${_lumora_bypass_flag}
            // Named steps as a list: some hosts show value names for lists only.
            if (param.isDiscrete() && ! param.isBoolean() && param.getAllValueStrings().size() > 1)
                info.flags |= Vst::ParameterInfo::kIsList;\n"
    "no longer sets a parameter's flags where it did in JUCE 7.0.5; check whether it marks lists now")

foreach(_lumora_format VST3 LV2)
    set(_lumora_wrapper juce_audio_plugin_client_${_lumora_format})
    get_target_property(_lumora_sources ${_lumora_wrapper} INTERFACE_SOURCES)
    string(REPLACE "${_lumora_juce_modules}/juce_audio_plugin_client/" "${_lumora_client}/juce_audio_plugin_client/"
           _lumora_sources "${_lumora_sources}")
    set_target_properties(${_lumora_wrapper} PROPERTIES INTERFACE_SOURCES "${_lumora_sources}")
    # The LV2 client includes the thread by module path: the copy comes first.
    target_include_directories(Lumora_${_lumora_format} BEFORE PRIVATE ${_lumora_client})
endforeach()
