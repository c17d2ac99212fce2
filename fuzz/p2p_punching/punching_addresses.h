// The addresses of the punching target and its seeds: the device's characters and the
// senders a datagram may come from. Documentation ranges: nothing here is anyone's.
#pragma once

namespace punching {

constexpr const char *kAgent = "192.0.2.1:3478";       // the relay, the device's agent
constexpr const char *kOuter = "203.0.113.5:40000";    // the device's public mapping
constexpr const char *kInner = "192.168.77.20:40000";  // its LAN address
constexpr const char *kPeerOuter = "198.51.100.7:50000";
constexpr const char *kPeerInner = "10.9.0.7:50000";
constexpr const char *kPeerV6 = "[2001:db8::7]:50000";

}  // namespace punching
