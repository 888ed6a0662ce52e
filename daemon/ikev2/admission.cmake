# ikev2_admission: the responder's admission of new IKE SAs (COOKIE, puzzles, half-open limit) and the RFC 7427
# signature AUTH data with the printers of the notifications it owns.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

vt_add_library(ikev2_admission STATIC
  SOURCES
    src/ike2_sig_auth.cpp
    src/ike2_cookie.cpp
    src/ike2_admission.cpp
    src/ike2_admission_engine.cpp
  PUBLIC_DEPS ikev2_payloads ike
  PRIVATE_DEPS derkit optstore OpenSSL::Crypto)

# The IKEv2 SA as the admission's responder SA.
vt_add_library(ikev2_admission_sa STATIC
  SOURCES src/ike2_admission_sa.cpp
  PUBLIC_DEPS ikev2_admission
  PRIVATE_DEPS ikev2)

vt_add_tests(ikev2_admission_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/vuzaro/zp/tests/zp_test_env.cpp
    tests/ike2_sig_auth_test.cpp
    tests/ike2_cookie_test.cpp
    tests/ike2_admission_test.cpp
  LIBS ikev2_admission_objects ike ike_service_doubles derkit optstore OpenSSL::Crypto GTest::gtest stdc++
  TIMEOUT 300 WHOLE)

# The admission on the engine, with the engine's own test SA.
vt_add_tests(ikev2_admission_engine_tests
  SOURCES
    tests/ike2_admission_engine_test.cpp
  LIBS ikev2_admission_objects ike ike_service_doubles derkit optstore OpenSSL::Crypto GTest::gtest stdc++
       ikev2_mob
  TIMEOUT 120 WHOLE)
if(VT_TESTS)
  target_include_directories(ikev2_admission_engine_tests PRIVATE ${CMAKE_SOURCE_DIR}/daemon/ike/tests)
endif()

# charon initiating to our admission between two network namespaces (root, charon, swanctl).
vt_add_tests(ikev2_admission_netns_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/vuzaro/zp/tests/zp_test_env.cpp
    tests/ike2_admission_charon_netns_test.cpp
  LIBS ikev2_admission_objects ike ike_service_doubles derkit optstore OpenSSL::Crypto GTest::gtest stdc++
  LABELS netns
  TIMEOUT 300 WHOLE)

# The IKEv2 SA made by admission, with the engine's own test helpers.
vt_add_tests(ikev2_admission_sa_tests
  SOURCES
    tests/ike2_admission_sa_test.cpp
  LIBS ikev2_admission_sa ikev2 ikev2_keys ike ike_service_doubles optstore GTest::gtest stdc++
  TIMEOUT 120 WHOLE)
if(VT_TESTS)
  target_include_directories(ikev2_admission_sa_tests PRIVATE ${CMAKE_SOURCE_DIR}/daemon/ike/tests)
endif()
