# Run after JUCE's LV2 manifest helper: brings the generated Turtle in line with the LV2 schemas,
# so that sord_validate accepts the bundle. Usage: cmake -Dbundle=<dir.lv2> -P LumoraLv2Turtle.cmake
#
# What JUCE 7.0.5 writes and what changes:
# - the plug-in carries doap:maintainer and doap:release but is not typed doap:Project;
# - parameters (lv2:Parameter) carry lv2:portProperty, a property of ports only;
# - the UI lists ui:noUserResize (a feature) as extension data and opts:interface (extension
#   data) as an optional feature;
# - the program preset stores its index under a property that nothing defines;
# - a program without a name becomes a preset labelled "", a blank entry in hosts' preset menus
#   that does nothing; such presets go (the plug-in's one program has no name);
# - the maintainer's foaf:mbox is the bare address, which hosts resolve as a file in the bundle;
#   it becomes a mailto: URI;
# - scale points sit at i / (n - 1), the normalised place of the i-th of n steps, while hosts set
#   and read parameters in the plug-in's own range (lv2:minimum to lv2:maximum): a host offering
#   Key "B" would set 1, i.e. C sharp. They move to minimum + i × (maximum - minimum) / (n - 1).
cmake_policy(VERSION 3.22)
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
string(REGEX REPLACE "\tfoaf:mbox <([^:>]+)>" "\tfoaf:mbox <mailto:\\1>" dsp "${dsp}")
if(NOT dsp MATCHES "<${plugin_uri}:Program>")
    string(APPEND dsp "\n<${plugin_uri}:Program>\n\ta rdf:Property ;\n\trdfs:label \"Program\" ;\n"
                      "\trdfs:range xsd:int .\n")
endif()

# Scale points, block by block: each parameter's range precedes its points.
set(placed "")
set(rest "${dsp}")
while(TRUE)
    string(FIND "${rest}" "\tlv2:scalePoint " at)
    if(at EQUAL -1)
        break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} head)
    string(SUBSTRING "${rest}" ${at} -1 rest)
    if(NOT head MATCHES "lv2:minimum ([^ \n]+) ;\n\tlv2:maximum ([^ \t\n]+)[ \t;]*\n$")
        message(FATAL_ERROR "LumoraLv2Turtle.cmake: scale points without a range before them")
    endif()
    set(low "${CMAKE_MATCH_1}")
    set(high "${CMAKE_MATCH_2}")
    string(FIND "${rest}" " .\n" end)
    string(SUBSTRING "${rest}" 0 ${end} points)
    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(REGEX MATCHALL "rdf:value " values "${points}")
    list(LENGTH values count)
    math(EXPR last "${count} - 1")
    if(NOT low MATCHES "^-?[0-9]+$" OR NOT high MATCHES "^-?[0-9]+$" OR last LESS 1)
        message(FATAL_ERROR "LumoraLv2Turtle.cmake: scale points on the range ${low} to ${high}")
    endif()
    math(EXPR span "${high} - ${low}")
    math(EXPR uneven "${span} % ${last}")
    if(NOT uneven EQUAL 0)
        message(FATAL_ERROR "LumoraLv2Turtle.cmake: ${count} scale points do not divide ${low} to ${high}")
    endif()
    set(moved "")
    foreach(i RANGE ${last})
        string(FIND "${points}" "rdf:value " v)
        math(EXPR v "${v} + 10")
        string(SUBSTRING "${points}" 0 ${v} before)
        string(SUBSTRING "${points}" ${v} -1 points)
        string(FIND "${points}" " " number_end)
        string(SUBSTRING "${points}" ${number_end} -1 points)
        math(EXPR value "${low} + ${i} * ${span} / ${last}")
        string(APPEND moved "${before}${value}")
    endforeach()
    string(APPEND placed "${head}${moved}${points}")
endwhile()
set(dsp "${placed}${rest}")
file(WRITE "${bundle}/dsp.ttl" "${dsp}")

# Each preset block ends with its state's "] ." line.
file(READ "${bundle}/manifest.ttl" manifest)
string(REGEX REPLACE "<[^>\n]*>\n\ta pset:Preset ;\n[^\n]*\n\trdfs:label \"\" ;\n[^\n]*\\] \\.\n\n?" ""
       manifest "${manifest}")
file(WRITE "${bundle}/manifest.ttl" "${manifest}")

file(READ "${bundle}/ui.ttl" ui)
string(REPLACE "\t\tui:noUserResize ,\n" "" ui "${ui}")
string(REGEX REPLACE "(lv2:optionalFeature[^;]*)\t\topts:interface ,\n" "\\1" ui "${ui}")
file(WRITE "${bundle}/ui.ttl" "${ui}")
