# cmake -DMODULE_DIR=<cmake/> -P loopback_test.cmake
cmake_minimum_required(VERSION 3.24)
# Which built-in hosts count as loopback.
list(APPEND CMAKE_MODULE_PATH "${MODULE_DIR}")
include(QvxLoopback)

set(cases
    "http://127.0.0.1:18765/updater-images/client/|TRUE"
    "http://127.0.0.1:18765/qvx-client-2|TRUE"
    "http://127.9.8.7/|TRUE"
    "https://LOCALHOST/x|TRUE"
    "http://[::1]:8080/|TRUE"
    "localhost|TRUE"
    "127.0.0.2|TRUE"
    "::1|TRUE"
    "http://updates.example.com/client/|FALSE"
    "http://127.0.0.1.example.com/|FALSE"
    "http://localhost.example.com/|FALSE"
    "http://user@127.0.0.1/|FALSE"
    "http://127.0.0.1@updates.example.com/|FALSE"
    "http://128.0.0.1/|FALSE"
    "http://127.0.0.256/|FALSE"
    "http://10.0.0.1/|FALSE"
    "http://[::2]/|FALSE"
    "banner.example.com|FALSE"
    "|FALSE")

set(failures 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 text)
    list(GET fields 1 expected)
    qvx_is_loopback("${text}" actual)
    if(NOT actual STREQUAL expected)
        message(SEND_ERROR "qvx_is_loopback('${text}') gave ${actual}, expected ${expected}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
