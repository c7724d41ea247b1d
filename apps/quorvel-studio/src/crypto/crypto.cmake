# libgcrypt for the crypto module: Debian's package on Linux, Debian's MinGW build (static, with
# libgpg-error, which needs winsock) for Windows. The system random source on Windows is CNG.
if(WIN32)
  find_path(QUORVEL_GCRYPT_INCLUDE gcrypt.h REQUIRED)
  find_library(QUORVEL_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(QUORVEL_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
  target_include_directories(quorvel-studio-base SYSTEM PRIVATE ${QUORVEL_GCRYPT_INCLUDE})
  target_link_libraries(quorvel-studio-base PRIVATE ${QUORVEL_GCRYPT_LIB} ${QUORVEL_GPG_ERROR_LIB}
                                                   ws2_32 bcrypt)
  # The tests sign with the library's curve operations and compare with its own signature check.
  if(TARGET quorvel-studio-tests)
    target_include_directories(quorvel-studio-tests SYSTEM PRIVATE ${QUORVEL_GCRYPT_INCLUDE})
    target_link_libraries(quorvel-studio-tests PRIVATE ${QUORVEL_GCRYPT_LIB} ${QUORVEL_GPG_ERROR_LIB}
                                                       ws2_32)
  endif()
else()
  pkg_check_modules(STUDIO_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  target_link_libraries(quorvel-studio-base PRIVATE PkgConfig::STUDIO_GCRYPT)
  # The tests check a long key derivation and their own signer against a second, independent
  # implementation, and sign with the library's curve operations.
  if(TARGET quorvel-studio-tests)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    target_link_libraries(quorvel-studio-tests PRIVATE OpenSSL::Crypto PkgConfig::STUDIO_GCRYPT)
  endif()
endif()
