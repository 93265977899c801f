# The LV2 and VST3 wrappers compiled from a copy of JUCE 7.0.5's plug-in client module with these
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
# controls. Later JUCE versions set the flag themselves. A list's plain values are its step
# numbers (0 to the step count) rather than the normalised value: hosts that offer a parameter's
# plain range showed Key as 0..1, and a plain 7 (G) set B.
#
# The VST3 edit controller's setComponentState asks the host to re-read the parameter values
# (restartComponent) once the call has returned, from the message loop, instead of from inside the
# call: a host may hold a lock across its state restore that its restartComponent takes as well,
# and then waits on itself for good.
#
# The LV2 wrapper (LV2/juce_LV2_Client.cpp) declares a parameter with named steps (discrete, not a
# switch) as a whole number (rdfs:range atom:Int), so that hosts step through Key and Scale instead
# of sweeping across them. Its values still go out as floats: hosts take those from a plug-in's
# messages (some read only paths and floats).
get_target_property(_lumora_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(_lumora_client ${CMAKE_BINARY_DIR}/juce-plugin-client)

file(COPY ${_lumora_juce_modules}/juce_audio_plugin_client DESTINATION ${_lumora_client}
     PATTERN juce_LinuxMessageThread.h EXCLUDE
     PATTERN juce_VST3_Wrapper.cpp EXCLUDE
     PATTERN juce_LV2_Client.cpp EXCLUDE)

# The module's FILE with FROM replaced by TO, on top of the earlier changes to it. Stops the
# configuration when FROM is not there: the framework changed at that place, and the change needs a
# look (MISSING says why). _lumora_write_client writes the changed files into the copy.
function(_lumora_patch_client file from to missing)
    string(MAKE_C_IDENTIFIER "${file}" key)
    get_property(known GLOBAL PROPERTY _lumora_client_${key} SET)
    if(known)
        get_property(text GLOBAL PROPERTY _lumora_client_${key})
    else()
        set(source ${_lumora_juce_modules}/juce_audio_plugin_client/${file})
        file(READ ${source} text)
        set_property(GLOBAL APPEND PROPERTY _lumora_client_files ${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    endif()
    string(REPLACE "${from}" "${to}" patched "${text}")
    if(patched STREQUAL text)
        message(FATAL_ERROR "LumoraPluginClient.cmake: ${file} ${missing}")
    endif()
    set_property(GLOBAL PROPERTY _lumora_client_${key} "${patched}")
endfunction()

# Each changed file written only when it differs from the copy's, so that configuring again
# rebuilds nothing.
function(_lumora_write_client)
    get_property(files GLOBAL PROPERTY _lumora_client_files)
    foreach(file IN LISTS files)
        string(MAKE_C_IDENTIFIER "${file}" key)
        get_property(patched GLOBAL PROPERTY _lumora_client_${key})
        set(target ${_lumora_client}/juce_audio_plugin_client/${file})
        set(current "")
        if(EXISTS ${target})
            file(READ ${target} current)
        endif()
        if(NOT current STREQUAL patched)
            file(WRITE ${target} "${patched}")
        endif()
    endforeach()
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

_lumora_patch_client(VST3/juce_VST3_Wrapper.cpp
    "        Vst::ParamValue toPlain (Vst::ParamValue v) const override       { return v; }
        Vst::ParamValue toNormalized (Vst::ParamValue v) const override  { return v; }
"
    "        // A list's plain values are its step numbers; everything else stays normalised.
        Vst::ParamValue toPlain (Vst::ParamValue v) const override
        {
            return isList() ? std::round (jlimit (0.0, 1.0, v) * info.stepCount) : v;
        }

        Vst::ParamValue toNormalized (Vst::ParamValue v) const override
        {
            return isList() ? jlimit (0.0, 1.0, v / info.stepCount) : v;
        }

        bool isList() const noexcept { return (info.flags & Vst::ParameterInfo::kIsList) != 0 && info.stepCount > 0; }
"
    "no longer maps a parameter's plain values where it did in JUCE 7.0.5; check whether lists have step numbers now")

_lumora_patch_client(VST3/juce_VST3_Wrapper.cpp
    "        if (auto* handler = getComponentHandler())
            handler->restartComponent (Vst::kParamValuesChanged);

        return Vst::EditController::setComponentState (stream);"
    "        // Asked once the host's call has returned: a host may hold a lock across its state
        // restore that its restartComponent takes as well.
        MessageManager::callAsync ([self = VSTComSmartPtr<JuceVST3EditController> { this }]
                                   {
                                       if (auto* handler = self->getComponentHandler())
                                           handler->restartComponent (Vst::kParamValuesChanged);
                                   });

        return Vst::EditController::setComponentState (stream);"
    "no longer restarts the component in setComponentState where it did in JUCE 7.0.5; check whether it still does so from inside the call")

_lumora_patch_client(LV2/juce_LV2_Client.cpp
    "            os << \"\\trdfs:range atom:Float ;\\n\";\n"
    "            // Named steps are whole numbers: hosts step through them.
            os << \"\\trdfs:range \" << (param.isDiscrete() && ! param.isBoolean() && param.getNumSteps() > 1 ? \"atom:Int\" : \"atom:Float\")
               << \" ;\\n\";\n"
    "no longer writes a parameter's range where it did in JUCE 7.0.5; check whether named steps are integers now")

_lumora_write_client()

foreach(_lumora_format VST3 LV2)
    set(_lumora_wrapper juce_audio_plugin_client_${_lumora_format})
    get_target_property(_lumora_sources ${_lumora_wrapper} INTERFACE_SOURCES)
    string(REPLACE "${_lumora_juce_modules}/juce_audio_plugin_client/" "${_lumora_client}/juce_audio_plugin_client/"
           _lumora_sources "${_lumora_sources}")
    set_target_properties(${_lumora_wrapper} PROPERTIES INTERFACE_SOURCES "${_lumora_sources}")
    # The LV2 client includes the thread by module path: the copy comes first.
    target_include_directories(Lumora_${_lumora_format} BEFORE PRIVATE ${_lumora_client})
endforeach()
