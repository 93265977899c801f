# Run after JUCE's LV2 manifest helper: brings the generated Turtle in line with the LV2 schemas,
# so that sord_validate accepts the bundle. Usage: cmake -Dbundle=<dir.lv2> -P LumoraLv2Turtle.cmake
#
# What JUCE 7.0.5 writes and what changes:
# - the plug-in carries doap:maintainer and doap:release but is not typed doap:Project;
# - parameters (lv2:Parameter) carry lv2:portProperty, a property of ports only;
# - the UI lists ui:noUserResize (a feature) as extension data and opts:interface (extension
#   data) as an optional feature;
# - the program preset stores its index under a property that nothing defines.
if(NOT bundle OR NOT IS_DIRECTORY "${bundle}")
    message(FATAL_ERROR "LumoraLv2Turtle.cmake: no bundle directory given")
endif()

file(READ "${bundle}/dsp.ttl" dsp)
# Only the parameter blocks indent the property by one tab; ports indent by two.
string(REGEX REPLACE "\n\tlv2:portProperty [^\n]*;" "" dsp "${dsp}")
string(REGEX MATCH "\n<([^>\n]*)>\n\tui:ui" plugin_match "${dsp}")
set(plugin_uri "${CMAKE_MATCH_1}")
if(NOT plugin_uri)
    message(FATAL_ERROR "LumoraLv2Turtle.cmake: no plug-in subject in ${bundle}/dsp.ttl")
endif()
string(REPLACE "\n\ta lv2:Plugin ;" "\n\ta lv2:Plugin , doap:Project ;" dsp "${dsp}")
if(NOT dsp MATCHES "<${plugin_uri}:Program>")
    string(APPEND dsp "\n<${plugin_uri}:Program>\n\ta rdf:Property ;\n\trdfs:label \"Program\" ;\n"
                      "\trdfs:range xsd:int .\n")
endif()
file(WRITE "${bundle}/dsp.ttl" "${dsp}")

file(READ "${bundle}/ui.ttl" ui)
string(REPLACE "\t\tui:noUserResize ,\n" "" ui "${ui}")
string(REGEX REPLACE "(lv2:optionalFeature[^;]*)\t\topts:interface ,\n" "\\1" ui "${ui}")
file(WRITE "${bundle}/ui.ttl" "${ui}")
