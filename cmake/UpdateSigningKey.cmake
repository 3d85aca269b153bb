# The public key that update packages must be signed with: a build setting naming a PEM
# file (an Ed25519 key). Left empty, the build makes a development key pair inside the
# build tree (never in the sources) and the development backend signs what it serves
# with its private half. The key goes into its own generated header, so that a fresh
# key recompiles only the files that read it.
set(KOVA_UPDATE_PUBLIC_KEY "" CACHE FILEPATH "PEM public key (Ed25519) that signs update packages")

if(KOVA_UPDATE_PUBLIC_KEY)
  set(_kova_update_key_pub "${KOVA_UPDATE_PUBLIC_KEY}")
  set(KOVA_DEV_UPDATE_SIGNING_KEY "")
else()
  set(_kova_key_dir "${CMAKE_BINARY_DIR}/dev-keys")
  set(KOVA_DEV_UPDATE_SIGNING_KEY "${_kova_key_dir}/update-signing-key.pem")
  set(_kova_update_key_pub "${_kova_key_dir}/update-signing-key.pub.pem")
  if(NOT EXISTS "${KOVA_DEV_UPDATE_SIGNING_KEY}" OR NOT EXISTS "${_kova_update_key_pub}")
    find_program(KOVA_OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY "${_kova_key_dir}")
    file(CHMOD "${_kova_key_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND "${KOVA_OPENSSL_PROGRAM}" genpkey -algorithm ED25519 -out "${KOVA_DEV_UPDATE_SIGNING_KEY}"
      RESULT_VARIABLE _kova_genpkey_result)
    if(NOT _kova_genpkey_result EQUAL 0)
      message(FATAL_ERROR "Could not generate the development update signing key")
    endif()
    file(CHMOD "${KOVA_DEV_UPDATE_SIGNING_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(
      COMMAND "${KOVA_OPENSSL_PROGRAM}" pkey -in "${KOVA_DEV_UPDATE_SIGNING_KEY}" -pubout
              -out "${_kova_update_key_pub}"
      RESULT_VARIABLE _kova_pubout_result)
    if(NOT _kova_pubout_result EQUAL 0)
      message(FATAL_ERROR "Could not write the development update public key")
    endif()
  endif()
endif()

if(NOT EXISTS "${_kova_update_key_pub}")
  message(FATAL_ERROR "KOVA_UPDATE_PUBLIC_KEY: ${_kova_update_key_pub} does not exist")
endif()
file(READ "${_kova_update_key_pub}" KOVA_UPDATE_PUBLIC_KEY_PEM)
string(STRIP "${KOVA_UPDATE_PUBLIC_KEY_PEM}" KOVA_UPDATE_PUBLIC_KEY_PEM)
configure_file(${CMAKE_CURRENT_LIST_DIR}/UpdateSigningKey.h.in
               ${CMAKE_BINARY_DIR}/generated/kova/UpdateSigningKey.h @ONLY)
