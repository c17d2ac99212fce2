# Every endpoint on loopback, every certificate from the test CA the build makes.
include(${CMAKE_CURRENT_LIST_DIR}/default.cmake)

ek_make_test_ca(${EK_TEST_CA_DIR})
set(EK_SET_ROOT_CA_FILE ${EK_TEST_CA_DIR}/ca.pem)

set(EK_SET_MQTT_DOMAIN_DEFAULT   "127.0.0.1")
set(EK_SET_MQTT_DOMAIN_US_EAST   "127.0.0.1")
set(EK_SET_MQTT_PORT_TLS         18883)
set(EK_SET_MQTT_PORT_TCP         11883)
set(EK_SET_MQTT_BACKUP_IPS       "[\"127.0.0.1\",\"127.0.0.2\"]")

# Region table of the device-cloud library.
set(EK_SET_MQTT_DOMAIN_AP_SINGAPORE "127.0.0.1")
set(EK_SET_DYN_REG_DOMAIN_DEFAULT   "127.0.0.1")
set(EK_SET_DYN_REG_DOMAIN_US_EAST   "127.0.0.1")
set(EK_SET_LOG_URL_DEFAULT          "http://127.0.0.1:18080/cgi-bin/report-log")
set(EK_SET_LOG_URL_US_EAST          "http://127.0.0.1:18080/cgi-bin/report-log")

set(EK_SET_P2P_REPORTER_HOST     "127.0.0.1:18092")
# P2P library: trace route target; a closed loopback port answers at once.
set(EK_SET_P2P_TRACE_TARGET    "127.0.0.1:9")

# P2P name resolver: methods (1 local resolver, 4 HTTP-DNS, 5 both), local time-out (ms),
# names cached, seconds a local answer is kept; HTTP-DNS service URL, account and DES key.
set(EK_SET_P2P_RESOLVER_METHODS   1)
set(EK_SET_P2P_RESOLVER_TIMEOUT_MS 5000)
set(EK_SET_P2P_RESOLVER_CACHE_MAX 128)
set(EK_SET_P2P_RESOLVER_TTL_S     60)
set(EK_SET_P2P_HTTPDNS_URL        "http://127.0.0.1:18093")
set(EK_SET_P2P_HTTPDNS_ACCOUNT    "100000")
set(EK_SET_P2P_HTTPDNS_KEY        "QwRtZpKm")
# P2P camera server: STUN on loopback (nothing answers unless a test starts a stand-in), and the
# local listener on loopback only.
set(EK_SET_P2P_STUN_HOST           "127.0.0.1")
set(EK_SET_P2P_STUN_FALLBACK       "127.0.0.1")
set(EK_SET_P2P_STUN_FALLBACK_TCP   "127.0.0.1")
set(EK_SET_P2P_CAMERA_VHOST        "monitor.zelp")
set(EK_SET_P2P_FEEDBACK_HOST       "viewer.zelp")
set(EK_SET_P2P_LISTEN_ADDRESS      "127.0.0.1")

# Voice-call stand-in: the name is one the test server certificate carries.
set(EK_SET_VOIP_API_HOST         "localhost")
set(EK_SET_VOIP_API_PORT         18443)

# Dynamic-registration stand-in over HTTPS: a name the test certificate carries
# (mbedtls matches DNS names only), a port of its own.
set(EK_SET_DYN_REG_DOMAIN_DEFAULT   "localhost:18444")
set(EK_SET_DYN_REG_DOMAIN_US_EAST   "localhost:18444")

# Gateway stand-in (tests/cloud/gateway.py): names the test certificate carries for HTTPS;
# the second China host and the second configuration host are the loopback address, which
# the certificate names only as an IP (mbedtls checks DNS names), so over HTTPS they fail.
set(EK_SET_GATEWAY_HOST_CHINA_1      "localhost")
set(EK_SET_GATEWAY_HOST_CHINA_2      "127.0.0.1")
set(EK_SET_GATEWAY_HOST_AP_SINGAPORE "localhost")
set(EK_SET_GATEWAY_HOST_US_EAST      "localhost")
set(EK_SET_GATEWAY_CFG_HOST_1        "localhost")
set(EK_SET_GATEWAY_CFG_HOST_2        "127.0.0.1")
set(EK_SET_GATEWAY_PORT_HTTPS        18446)
set(EK_SET_GATEWAY_PORT_HTTP         18086)
set(EK_SET_GATEWAY_CA_CHINA_FILE     ${EK_TEST_CA_DIR}/ca.pem)
set(EK_SET_GATEWAY_CA_OTHER_FILE     ${EK_TEST_CA_DIR}/ca.pem)

# Object-storage stand-in over HTTPS with the test certificate.
set(EK_SET_DURO_ROOT_CA_FILE ${EK_TEST_CA_DIR}/ca.pem)
set(EK_SET_DURO_HOST_FMT "%s.duro.%s.localhost")

# Root certificate the video SDK trusts for the voice-call service (the call glue).
set(EK_SET_VOIP_CA_FILE ${EK_TEST_CA_DIR}/ca.pem)
