# Deployment settings: the production services' addresses and the identities the plug-in presents
# to them, fixed at build time. Override any of them on the cmake command line (-DLUMORA_...=...).
#
# The addresses default to empty: the cloud client refuses an empty address, so a build made with
# the defaults contacts no outside service at all (a mock cloud set by LUMORA_CLOUD_URL still
# works). The identities are placeholders of the right format.
set(LUMORA_PROD_CLOUD_URL "" CACHE STRING "Family cloud service base, https://host[/path] without a trailing /")
set(LUMORA_PROD_SECURE_TOKEN_URL "" CACHE STRING "Identity service: secure-token base")
set(LUMORA_PROD_INSTALLATIONS_URL "" CACHE STRING "Identity service: installations base")
set(LUMORA_PROD_REMOTE_CONFIG_URL "" CACHE STRING "Identity service: remote-configuration base")
set(LUMORA_PROD_ANALYTICS_URL "" CACHE STRING "Analytics ingestion base (events go to /track and /engage)")
set(LUMORA_PROD_UPDATE_URL "" CACHE STRING "Public storage base of the update document")

set(LUMORA_WEB_API_KEY "Lumora-placeholder-web-api-key-00000000" CACHE STRING
    "Identity service web API key: 39 letters, digits, - and _")
set(LUMORA_PROJECT_ID "tesmar-lumora-placeholder" CACHE STRING "Identity service project identifier")
set(LUMORA_APP_ID "1:000000000000:web:0000000000000000000000" CACHE STRING
    "Identity service app identifier: 1:<project number>:web:<22 lower-case hex digits>")
set(LUMORA_ANALYTICS_TOKEN "00000000000000000000000000000000" CACHE STRING
    "Analytics project token: 32 lower-case hex digits")

# Default web links (the window opens them; remote configuration may replace the last two).
set(LUMORA_WEBSITE_URL "https://tesmar.example/lumora" CACHE STRING "The product's web page")
set(LUMORA_BREVANT_URL "https://tesmar.example/brevant" CACHE STRING "The desktop application's web page")
set(LUMORA_APP_URL "https://tesmar.example/" CACHE STRING "The product family's web site")

function(lumora_check_deployment name regex)
    if(NOT "${${name}}" MATCHES "${regex}")
        message(FATAL_ERROR "${name} = \"${${name}}\" does not have the expected form (${regex})")
    endif()
endfunction()

# Addresses: empty, or https with a host and no trailing "/"; nothing that needs escaping in C++.
foreach(_url LUMORA_PROD_CLOUD_URL LUMORA_PROD_SECURE_TOKEN_URL LUMORA_PROD_INSTALLATIONS_URL
             LUMORA_PROD_REMOTE_CONFIG_URL LUMORA_PROD_ANALYTICS_URL LUMORA_PROD_UPDATE_URL)
    lumora_check_deployment(${_url} "^(https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%/-]*[A-Za-z0-9._~%-])?)?$")
endforeach()
foreach(_url LUMORA_WEBSITE_URL LUMORA_BREVANT_URL LUMORA_APP_URL)
    lumora_check_deployment(${_url} "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%/?=&#-]*)?$")
endforeach()
lumora_check_deployment(LUMORA_WEB_API_KEY "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]+$")
string(LENGTH "${LUMORA_WEB_API_KEY}" _key_length)
if(NOT _key_length EQUAL 39)
    message(FATAL_ERROR "LUMORA_WEB_API_KEY must be 39 characters long")
endif()
lumora_check_deployment(LUMORA_PROJECT_ID "^[a-z0-9-]+$")
lumora_check_deployment(LUMORA_APP_ID "^1:[0-9]+:web:[0-9a-f]+$")
string(REGEX REPLACE "^.*:web:" "" _app_hex "${LUMORA_APP_ID}")
string(LENGTH "${_app_hex}" _app_hex_length)
if(NOT _app_hex_length EQUAL 22)
    message(FATAL_ERROR "LUMORA_APP_ID must end in 22 hexadecimal digits")
endif()
lumora_check_deployment(LUMORA_ANALYTICS_TOKEN "^[0-9a-f]+$")
string(LENGTH "${LUMORA_ANALYTICS_TOKEN}" _token_length)
if(NOT _token_length EQUAL 32)
    message(FATAL_ERROR "LUMORA_ANALYTICS_TOKEN must be 32 hexadecimal digits")
endif()

set(LUMORA_DEPLOYMENT_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/services/LumoraDeployment.h.in
               ${LUMORA_DEPLOYMENT_DIR}/LumoraDeployment.h @ONLY)
