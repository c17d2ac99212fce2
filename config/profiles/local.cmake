# Every endpoint on loopback, every certificate from the test CA the build makes.
include(${CMAKE_CURRENT_LIST_DIR}/default.cmake)

ek_make_test_ca(${EK_TEST_CA_DIR})
set(EK_SET_ROOT_CA_FILE ${EK_TEST_CA_DIR}/ca.pem)

set(EK_SET_MQTT_DOMAIN_DEFAULT   "127.0.0.1")
set(EK_SET_MQTT_DOMAIN_US_EAST   "127.0.0.1")
set(EK_SET_MQTT_PORT_TLS         18883)
set(EK_SET_MQTT_PORT_TCP         11883)
set(EK_SET_MQTT_BACKUP_IPS       "[\"127.0.0.1\",\"127.0.0.2\"]")

set(EK_SET_P2P_REPORTER_HOST     "127.0.0.1:18092")
