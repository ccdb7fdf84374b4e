# qvx_is_loopback(TEXT OUT_VAR)
#
# TEXT is a URL ("scheme://host[:port]/...") or a bare host name. OUT_VAR is set
# to TRUE when its host is on loopback: "localhost", an address in 127.0.0.0/8,
# or "::1". Anything else, a malformed URL included, is FALSE: the test suite
# runs the real updater, and its built-in hosts must never be production ones.
function(qvx_is_loopback text out_var)
    set(host "${text}")
    if(host MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)")
        set(host "${CMAKE_MATCH_1}")
        if(host MATCHES "@")
            set(${out_var} FALSE PARENT_SCOPE)
            return()
        endif()
        if(host MATCHES "^\\[([^]]*)\\](:[0-9]*)?$")
            set(host "${CMAKE_MATCH_1}")
        elseif(host MATCHES "^([^:]*)(:[0-9]*)?$")
            set(host "${CMAKE_MATCH_1}")
        else()
            set(${out_var} FALSE PARENT_SCOPE)
            return()
        endif()
    endif()
    string(TOLOWER "${host}" host)
    set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
    if(host STREQUAL "localhost" OR host STREQUAL "::1" OR
       host MATCHES "^127\\.${octet}\\.${octet}\\.${octet}$")
        set(${out_var} TRUE PARENT_SCOPE)
    else()
        set(${out_var} FALSE PARENT_SCOPE)
    endif()
endfunction()
