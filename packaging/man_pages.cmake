# Writes man pages from the programs' own help texts: quillsong-cli.1 from `--help`,
# quillsong-cli-COMMAND.1 from `COMMAND --help` for every command that help lists, and
# quillsong-fake-gemini.1. Run at build time, so the pages say what the programs say.
#
#   cmake -DCLI=<quillsong-cli> -DFAKE=<quillsong-fake-gemini> -DOUT=<folder> -DVERSION=<version>
#         -P man_pages.cmake

# roff text of a help text's lines: backslashes kept, a leading dot or quote neutralised, every
# hyphen written as a minus so options can be searched for and copied.
function(roff_text text out_var)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(write_page name program command summary)
    execute_process(COMMAND ${program} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "${program} ${command} --help failed (${code})")
    endif()
    string(TOUPPER "${name}" title)
    roff_text("${help}" body)
    roff_text("${summary}" summary_roff)
    string(REPLACE "-" "\\-" name_roff "${name}")
    file(WRITE "${OUT}/${name}.1"
        ".TH ${title} 1 \"\" \"quillsong ${VERSION}\" \"User Commands\"\n"
        ".SH NAME\n${name_roff} \\- ${summary_roff}\n"
        ".SH DESCRIPTION\n.nf\n${body}.fi\n"
        ".SH SEE ALSO\n${SEE_ALSO}\n")
endfunction()

file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE top RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "${CLI} --help failed (${code})")
endif()

# "  name        summary" lines name the commands.
string(REGEX MATCHALL "\n  [a-z]+ +[^\n]*" lines "${top}")
set(commands)
set(SEE_ALSO ".BR quillsong (1)")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n  ([a-z]+) +(.*)$" "\\1" command "${line}")
    list(APPEND commands ${command})
    string(APPEND SEE_ALSO ",\n.BR quillsong\\-cli\\-${command} (1)")
endforeach()
write_page(quillsong-cli ${CLI} "" "the Quillsong narration studio on the command line")

set(SEE_ALSO ".BR quillsong\\-cli (1)")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n  ([a-z]+) +(.*)$" "\\1" command "${line}")
    string(REGEX REPLACE "^\n  ([a-z]+) +(.*)$" "\\2" summary "${line}")
    write_page(quillsong-cli-${command} ${CLI} ${command} "${summary}")
endforeach()

set(SEE_ALSO ".BR quillsong\\-cli (1)")
write_page(quillsong-fake-gemini ${FAKE} "" "a stand-in for the Gemini API on 127.0.0.1, for tests and demos")
