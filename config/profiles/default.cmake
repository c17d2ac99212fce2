# Deployment values for a production build. Host names are the deployment's;
# the ones here are placeholders to be replaced by the operator of the cloud.

# Root certificate that signs the cloud's TLS endpoints (a public CA).
set(EK_SET_ROOT_CA_FILE /usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt)

# Device-cloud endpoints per region.
set(EK_SET_MQTT_DOMAIN_DEFAULT   "iotcloud.ekora.example")
set(EK_SET_MQTT_DOMAIN_US_EAST   "us-east.iotcloud.ekora.example")
set(EK_SET_MQTT_PORT_TLS         8883)
set(EK_SET_MQTT_PORT_TCP         1883)

# Backup broker addresses (two IPv4 texts): the operator's; documentation addresses here.
set(EK_SET_MQTT_BACKUP_IPS       "[\"192.0.2.10\",\"192.0.2.11\"]")

# Region table of the device-cloud library: MQTT domain of Asia-Pacific, dynamic
# registration hosts and log-report URLs (path /cgi-bin/report-log).
set(EK_SET_MQTT_DOMAIN_AP_SINGAPORE "ap-singapore.iotcloud.ekora.example")
set(EK_SET_DYN_REG_DOMAIN_DEFAULT   "gateway.iotcloud.ekora.example")
set(EK_SET_DYN_REG_DOMAIN_US_EAST   "us-east.gateway.iotcloud.ekora.example")
set(EK_SET_LOG_URL_DEFAULT          "http://devicelog.iotcloud.ekora.example/cgi-bin/report-log")
set(EK_SET_LOG_URL_US_EAST          "http://us-east.devicelog.iotcloud.ekora.example/cgi-bin/report-log")

# P2P library: host (and optional port) of the log-report endpoint.
set(EK_SET_P2P_REPORTER_HOST     "p2p-report.ekora.example")
# P2P library: target of the trace route (a public DNS resolver's UDP port).
set(EK_SET_P2P_TRACE_TARGET    "8.8.8.8:53")

# P2P name resolver: methods (1 local resolver, 4 HTTP-DNS, 5 both), local time-out (ms),
# names cached, seconds a local answer is kept; HTTP-DNS service URL, account and DES key.
set(EK_SET_P2P_RESOLVER_METHODS   1)
set(EK_SET_P2P_RESOLVER_TIMEOUT_MS 5000)
set(EK_SET_P2P_RESOLVER_CACHE_MAX 128)
set(EK_SET_P2P_RESOLVER_TTL_S     60)
set(EK_SET_P2P_HTTPDNS_URL        "http://p2p-httpdns.ekora.example")
set(EK_SET_P2P_HTTPDNS_ACCOUNT    "100000")
set(EK_SET_P2P_HTTPDNS_KEY        "QwRtZpKm")
# P2P camera server: STUN endpoint and its fallback IPv4 literals (the second one for the TCP
# record only), the camera server's virtual host, the pseudo-host of a viewer's feedback route
# (both need a dot) and the address its local TCP listener binds (every interface on a camera).
set(EK_SET_P2P_STUN_HOST           "p2p-stun.ekora.example")
set(EK_SET_P2P_STUN_FALLBACK       "203.0.113.20")
set(EK_SET_P2P_STUN_FALLBACK_TCP   "203.0.113.21")
set(EK_SET_P2P_CAMERA_VHOST        "monitor.zelp")
set(EK_SET_P2P_FEEDBACK_HOST       "viewer.zelp")
set(EK_SET_P2P_LISTEN_ADDRESS      "0.0.0.0")

# Messenger voice-call device API (HTTPS).
set(EK_SET_VOIP_API_HOST         "device-api.voip.example")
set(EK_SET_VOIP_API_PORT         443)

# Dynamic registration: fixed IV of the enciphered reply.
set(EK_SET_DYN_REG_AES_IV        "Hq4VnT7cWb2XrK9e")

# Video SDK gateway API: two China gateway hosts, one per other region, two configuration
# hosts (China only), the ports, the CA certificate per region and the fixed IV of the
# enciphered bodies over plain HTTP.
set(EK_SET_GATEWAY_HOST_CHINA_1      "gateway.video.ekora.example")
set(EK_SET_GATEWAY_HOST_CHINA_2      "gateway-bak.video.ekora.example")
set(EK_SET_GATEWAY_HOST_AP_SINGAPORE "ap-singapore.gateway.video.ekora.example")
set(EK_SET_GATEWAY_HOST_US_EAST      "us-east.gateway.video.ekora.example")
set(EK_SET_GATEWAY_CFG_HOST_1        "config.video.ekora.example")
set(EK_SET_GATEWAY_CFG_HOST_2        "config-bak.video.ekora.example")
set(EK_SET_GATEWAY_PORT_HTTPS        443)
set(EK_SET_GATEWAY_PORT_HTTP         80)
set(EK_SET_GATEWAY_CA_CHINA_FILE     /usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt)
set(EK_SET_GATEWAY_CA_OTHER_FILE     /usr/share/ca-certificates/mozilla/DigiCert_Global_Root_G2.crt)
set(EK_SET_GATEWAY_AES_IV            "Hq4VnT7cWb2XrK9e")

# Object storage of the recordings: root certificate of its TLS endpoints (a
# public CA), and whether plain http may carry its credentials (0: https only).
set(EK_SET_DURO_ROOT_CA_FILE /usr/share/ca-certificates/mozilla/GlobalSign_Root_CA.crt)
set(EK_SET_DURO_ALLOW_HTTP 0)
# Host of a bucket: bucket, then region.
set(EK_SET_DURO_HOST_FMT "%s.duro.%s.ekora.example")
# How long an orderly exit waits for the last segment and the final event reports (ms).
set(EK_SET_CS_EXIT_UPLOAD_WAIT_MS 10000)

# Root certificate the video SDK trusts for the voice-call service (the call glue).
set(EK_SET_VOIP_CA_FILE /usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt)
